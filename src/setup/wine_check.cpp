#include "setup/wine_check.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/file_descriptor.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "outside/settings.h"
#include "setup/wine_prefix.h"

namespace skarnwold {
namespace fs = std::filesystem;

Result<std::string> version_line(const fs::path& program, std::chrono::milliseconds limit) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> output(std::tmpfile(), &std::fclose);
  if (!output) return fail("no temporary file for the output");
  const ProcessExit exit = TRY(run_and_wait_within(
      {.program = program, .arguments = {"--version"}, .output = ::fileno(output.get())}, limit));
  if (exit.code != 0) return fail("exit " + exit_code_text(exit.code));
  std::string text(256, '\0');
  SystemResult<std::size_t> read = read_some_at(::fileno(output.get()), text, 0);
  if (!read) return fail(system_error_text(read.error()));
  text.resize(*read);
  text.resize(std::min(text.size(), text.find('\n')));
  return std::string(trim_unicode_whitespace(lossy_utf8(text)));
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
  if (version) {
    check.installed = true;
    check.version = std::move(*version);
  } else {
    check.problem = path_text(check.program.path) + " --version: " + version.error().message;
  }
  return check;
}

}  // namespace skarnwold
