#include "launch/launch_game.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "paths/paths.h"

namespace skarnwold {
namespace fs = std::filesystem;

Status launch_eq() {
  const WineProgram wine = TRY(wine_program());
  if (!wine.found) {
    const std::string where = wine.path.empty() ? "" : " at " + path_text(wine.path);
    return fail(wine.name + " not found" + where + ". " + wine.advice + ".");
  }
  const fs::path prefix = TRY(data_dir()) / prefix_folder_name;
  if (!path_exists(prefix)) {
    return fail("Wine prefix missing at " + path_text(prefix) + ". Run setup first.");
  }
  const fs::path game_folder = TRY(eq_dir());
  if (!path_exists(game_folder / game_program_name)) {
    return fail("EQ client not installed at " + path_text(game_folder) + ". Run setup first.");
  }

  const fs::path log_path = TRY(state_dir()) / game_log_file_name;
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (log < 0) return fail("create log: " + system_error_text(errno));
  // The child gets the one log descriptor as both standard output and standard error, so the two
  // streams share a single write position and interleave in the order they were written.
  std::map<std::string, std::string> environment{
      {"WINEPREFIX", prefix.string()},
      {"WINEDEBUG", "-all"},
      {"WINEDLLOVERRIDES", "d3d9,d3d10core,d3d11,d3d12,dxgi=n,b"},
      {"WINEESYNC", "1"},
      {"WINEFSYNC", "1"},
      {"DXVK_ASYNC", "1"},
  };
  environment.insert(wine.environment.begin(), wine.environment.end());
  Result<int> started = start_detached({
      .program = wine.path,
      .arguments = {game_program_name, "patchme"},
      .environment = std::move(environment),
      .working_folder = game_folder,
      .output = log,
  });
  ::close(log);
  if (!started) {
    return fail("spawn " + path_text(wine.path.filename()) + ": " + started.error().message);
  }
  return {};
}

}  // namespace skarnwold
