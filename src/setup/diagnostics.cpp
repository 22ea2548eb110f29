#include "setup/diagnostics.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <string_view>

#include "base/file_descriptor.h"
#include "base/log_file.h"
#include "base/process.h"
#include "base/text.h"
#include "net/download.h"
#include "outside/version.h"
#include "paths/paths.h"
#include "setup/wine_check.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// How many failures are reported, and how much of each log's end is read to find them: enough
// for a session's worth of commands, never the whole file.
constexpr std::size_t reported_failures = 5;
constexpr std::uint64_t log_tail_bytes = 64 * 1024;

std::string platform_text() {
  utsname names{};
  if (::uname(&names) != 0) return {};
  return std::string(names.sysname) + " " + names.release + " " + names.machine;
}

// The lines of the launcher's log (the older file first) that end a command with a failure.
std::vector<std::string> last_failures(const fs::path& data) {
  std::deque<std::string> failures;
  const fs::path log = data / launcher_log_file_name;
  for (const fs::path& path : {fs::path(log.string() + ".1"), log}) {
    const std::string tail = read_log_tail(path, log_tail_bytes);
    std::string_view rest = tail;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.find(" failed: ") == std::string_view::npos) continue;
      failures.emplace_back(line);
      if (failures.size() > reported_failures) failures.pop_front();
    }
  }
  return {failures.begin(), failures.end()};
}

}  // namespace

Result<Diagnostics> get_diagnostics() {
  const fs::path data = TRY(data_dir());
  const WineProgram wine = TRY(wine_program());
  Diagnostics report;
  report.version = settings::version;
  report.platform = platform_text();
  report.data_folder = path_text(data);
  report.prefix_folder = path_text(data / prefix_folder_name);
  report.data_folder_free = free_space(data);
  if (Result<fs::path> game = eq_dir()) {
    report.game_folder = path_text(*game);
    report.game_folder_free = free_space(*game);
  }
  report.wine_path = path_text(wine.path);
  report.wine_found = !wine.path.empty() && ::access(wine.path.c_str(), X_OK) == 0;
  if (report.wine_found) {
    report.wine_version = version_line(wine.path, wine_version_time_limit).value_or("");
  }
  // The log lives in the logs folder; without one there is nothing to report from it.
  if (Result<fs::path> logs = state_dir()) {
    report.logs_folder = path_text(*logs);
    report.last_errors = last_failures(*logs);
  }
  return report;
}

}  // namespace skarnwold
