#include "setup/wine_check.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <memory>

#include "base/file_descriptor.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "outside/settings.h"
#include "setup/wine_prefix.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// Why a program gave no version line: the text, and whether it is how the program ended.
struct NoVersion {
  std::string text;
  bool ended = false;
};

std::expected<std::string, NoVersion> version_answer(const fs::path& program,
                                                     std::chrono::milliseconds limit) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> output(std::tmpfile(), &std::fclose);
  if (!output) return std::unexpected(NoVersion{"no temporary file for the output"});
  const Result<ProcessExit> exit = run_and_wait_within(
      {.program = program, .arguments = {"--version"}, .output = ::fileno(output.get())}, limit);
  if (!exit) return std::unexpected(NoVersion{exit.error().message});
  if (exit->code != 0) return std::unexpected(NoVersion{process_exit_text(*exit), true});
  std::string text(256, '\0');
  SystemResult<std::size_t> read = read_some_at(::fileno(output.get()), text, 0);
  if (!read) return std::unexpected(NoVersion{system_error_text(read.error())});
  text.resize(*read);
  text.resize(std::min(text.size(), text.find('\n')));
  return std::string(trim_unicode_whitespace(lossy_utf8(text)));
}

}  // namespace

Result<std::string> version_line(const fs::path& program, std::chrono::milliseconds limit) {
  std::expected<std::string, NoVersion> answer = version_answer(program, limit);
  if (!answer) return fail(std::move(answer.error().text));
  return *std::move(answer);
}

bool is_wine_version(std::string_view line) {
  constexpr std::string_view prefix = "wine-";
  return line.starts_with(prefix) && line.size() > prefix.size() && line[prefix.size()] >= '0' &&
         line[prefix.size()] <= '9';
}

namespace {

// What a program said when asked for its version, for "PROGRAM is not Wine: asked for its
// version, it ...": nothing when it answered as Wine does.
std::optional<std::string> not_wine_answer(const std::expected<std::string, NoVersion>& version) {
  if (!version) {
    if (version.error().ended) return "ended with " + version.error().text;
    return "gave no answer (" + version.error().text + ")";
  }
  if (is_wine_version(*version)) return std::nullopt;
  if (version->empty()) return std::string("answered nothing");
  return "answered \"" + *version + "\"";
}

}  // namespace

Result<std::string> choose_wine_program(std::string_view path) {
  const std::string_view trimmed = trim_unicode_whitespace(path);
  // An empty path forgets the choice, and what is not a program is refused, as set_wine_program
  // words it; only a program is asked for its version.
  if (!trimmed.empty() && is_program(fs::path(trimmed))) {
    const fs::path program(trimmed);
    if (std::optional<std::string> answer =
            not_wine_answer(version_answer(program, wine_version_time_limit))) {
      return fail(path_text(program) + " is not Wine: asked for its version, it " + *answer +
                  ". Choose the wine or wine64 program of a Wine installation.");
    }
  }
  return set_wine_program(path);
}

Result<WineCheck> check_wine() {
  WineCheck check;
  if (settings::platform() == settings::Platform::macos) {
    // Whisky counts only with its application in place, as the player installed it; its Wine is
    // looked for only then.
    if (!path_exists(settings::whisky_app_path())) return check;
    check.program = TRY(wine_program());
    check.installed = check.program.found;
    return check;
  }
  check.program = TRY(wine_program());
  if (!check.program.found) {
    check.package = wine_package_command(settings::os_release_file());
    return check;
  }
  Result<std::string> version = version_line(check.program.path, wine_version_time_limit);
  if (!version) {
    check.problem = path_text(check.program.path) + " --version: " + version.error().message;
  } else if (!is_wine_version(*version)) {
    // A program chosen before such answers were refused, or one on PATH that only bears the name.
    check.problem =
        path_text(check.program.path) + " is not Wine: asked for its version, it " +
        (version->empty() ? std::string("answered nothing") : "answered \"" + *version + "\"");
  } else {
    check.installed = true;
    check.version = std::move(*version);
  }
  return check;
}

}  // namespace skarnwold
