#include "setup/login_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/beneath.h"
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
    return fail("create eq dir: ", created.error());
  }
  const FolderLock lock = TRY(lock_game_folder());
  // In place, not by rename: a file the player has made read-only stays unwritten and the call
  // fails instead. Resolved beneath the game folder, so that no link carries the write elsewhere.
  SystemResult<BeneathFolder> folder = BeneathFolder::open(game_folder);
  SystemResult<FileDescriptor> file =
      folder ? folder->open(login_server_file_name, O_WRONLY | O_CREAT | O_TRUNC)
             : std::unexpected(folder.error());
  SystemResult<void> written =
      file ? file->write_all(login_server_file_content()) : std::unexpected(file.error());
  if (written) written = file->close();
  if (!written) return fail_system("write eqhost: ", written.error());
  return {};
}

}  // namespace skarnwold
