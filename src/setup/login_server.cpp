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

std::string login_server_file_content() {
  return "[LoginServer]\r\nHost=" + settings::login_server() + "\r\n";
}

Status setup_eqhost() {
  const fs::path game_folder = TRY(eq_dir());
  if (Status created = create_folders(game_folder); !created) {
    return fail("create eq dir: " + created.error().message);
  }
  // In place, not by rename: a file the player has made read-only stays unwritten and the call
  // fails instead.
  if (Status written =
          write_whole_file(game_folder / login_server_file_name, login_server_file_content());
      !written) {
    return fail("write eqhost: " + written.error().message);
  }
  return {};
}

}  // namespace skarnwold
