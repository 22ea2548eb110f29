#include <unistd.h>

#include <cerrno>

#include "base/process.h"
#include "base/text.h"
#include "shell/platform.h"

namespace skarnwold {

std::filesystem::path running_executable() {
  // Read once: after an update has replaced the file, /proc/self/exe names the old, deleted one.
  static const std::filesystem::path path = [] {
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : target;
  }();
  return path;
}

Status start_launcher(const std::filesystem::path& executable) {
  if (executable.empty()) return fail("relaunch: the launcher's own path is unknown");
  TRY(start_detached(ProcessSpec{.program = executable}));
  return {};
}

}  // namespace skarnwold
