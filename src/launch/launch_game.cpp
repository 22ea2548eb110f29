#include "launch/launch_game.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "outside/settings.h"
#include "paths/paths.h"

namespace skarnwold {
namespace fs = std::filesystem;

Status launch_eq() {
  const fs::path wine = TRY(whisky_wine_bin());
  if (!path_exists(wine)) {
    return fail("Whisky's wine64 not found at " + path_text(wine) + ". Install Whisky from " +
                settings::whisky_download_url() + ".");
  }
  const fs::path prefix = TRY(data_dir()) / prefix_folder_name;
  if (!path_exists(prefix)) {
    return fail("Wine prefix missing at " + path_text(prefix) + ". Run setup first.");
  }
  const fs::path game_folder = TRY(eq_dir());
  if (!path_exists(game_folder / game_program_name)) {
    return fail("EQ client not installed at " + path_text(game_folder) + ". Run setup first.");
  }

  const fs::path log_path = TRY(data_dir()) / game_log_file_name;
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (log < 0) return fail("create log: " + system_error_text(errno));
  // The child gets the one log descriptor as both standard output and standard error, so the two
  // streams share a single write position and interleave in the order they were written.
  Result<int> started = start_detached({
      .program = wine,
      .arguments = {game_program_name, "patchme"},
      .environment =
          {
              {"WINEPREFIX", prefix.string()},
              {"WINEDEBUG", "-all"},
              {"WINEDLLOVERRIDES", "d3d9,d3d10core,d3d11,d3d12,dxgi=n,b"},
              {"WINEESYNC", "1"},
              {"WINEFSYNC", "1"},
              {"DXVK_ASYNC", "1"},
          },
      .working_folder = game_folder,
      .output = log,
  });
  ::close(log);
  if (!started) return fail("spawn wine64: " + started.error().message);
  return {};
}

}  // namespace skarnwold
