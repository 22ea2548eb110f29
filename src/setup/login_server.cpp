#include "setup/login_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/text.h"
#include "outside/settings.h"
#include "paths/paths.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// Writes the file in place, so that a file the player has made read-only stays unwritten and the
// call fails instead.
Status write_whole_file(const fs::path& path, std::string_view content) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (descriptor < 0) return fail(system_error_text(errno));
  while (!content.empty()) {
    const ssize_t written = ::write(descriptor, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      const int error_number = errno;
      ::close(descriptor);
      return fail(system_error_text(error_number));
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(descriptor) != 0) return fail(system_error_text(errno));
  return {};
}

}  // namespace

std::string login_server_file_content() {
  return "[LoginServer]\r\nHost=" + settings::login_server() + "\r\n";
}

Status setup_eqhost() {
  const fs::path game_folder = TRY(eq_dir());
  if (Status created = create_folders(game_folder); !created) {
    return fail("create eq dir: " + created.error().message);
  }
  if (Status written =
          write_whole_file(game_folder / login_server_file_name, login_server_file_content());
      !written) {
    return fail("write eqhost: " + written.error().message);
  }
  return {};
}

}  // namespace skarnwold
