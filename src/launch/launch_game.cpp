#include "launch/launch_game.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "base/files.h"
#include "base/log_file.h"
#include "base/process.h"
#include "base/text.h"
#include "launch/game_session.h"
#include "outside/settings.h"
#include "paths/paths.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// How much of the game's log a failure carries: its last lines, and never more than a few
// kilobytes of them, since the text goes to the page and into the launcher's log.
constexpr std::size_t reported_log_lines = 20;
constexpr std::uint64_t reported_log_bytes = 4096;

// The last lines of the game's log as UTF-8 text without Windows' carriage returns; empty when
// the log is empty or cannot be read.
std::string last_log_lines(const fs::path& log_path) {
  std::string text = lossy_utf8(read_log_tail(log_path, reported_log_bytes));
  std::erase(text, '\r');
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::size_t start = text.size();
  for (std::size_t lines = 0; lines < reported_log_lines && start != std::string::npos; ++lines) {
    start = start == 0 ? std::string::npos : text.rfind('\n', start - 1);
  }
  return start == std::string::npos ? text : text.substr(start + 1);
}

// The failure of a game that ended while it was still being watched: the player's sentences, then
// how Wine ended and what the game last wrote.
std::string early_exit_text(const std::string& program, const ProcessExit& exit,
                            const fs::path& log_path) {
  const std::string lines = last_log_lines(log_path);
  std::string text = "The game closed right after it started. ";
  if (!lines.empty()) text += "Its last lines are under Details. ";
  text +=
      "Press Retry to try again; if it keeps closing, press Copy diagnostics and send the text "
      "to the helpers.\n\nDetails: " +
      program + " " + std::string(game_program_name) + " ended with " + process_exit_text(exit);
  if (lines.empty()) return text + "; " + path_text(log_path) + " is empty.";
  return text + "; the last lines of " + path_text(log_path) + ":\n" + lines;
}

// Starts the game and watches it (see launch_eq); `started` tells whether it was started, after
// which the thread that collects its exit ends the game's session.
Status start_game(bool& started) {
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
  if (log < 0) return fail_system("create log: ", errno);
  // The child gets the one log descriptor as both standard output and standard error, so the two
  // streams share a single write position and interleave in the order they were written. A game
  // that cannot start (a missing DLL, a broken prefix) ends within moments; it is watched for that
  // long so that the player hears of it, and is left running (and collected) after that.
  std::map<std::string, std::string> environment{
      {"WINEPREFIX", prefix.string()},
      {"WINEDEBUG", "-all"},
      {"WINEDLLOVERRIDES", "d3d9,d3d10core,d3d11,d3d12,dxgi=n,b"},
      {"WINEESYNC", "1"},
      {"WINEFSYNC", "1"},
      {"DXVK_ASYNC", "1"},
  };
  environment.insert(wine.environment.begin(), wine.environment.end());
  const ProcessSpec game{
      .program = wine.path,
      .arguments = {game_program_name, "patchme"},
      .environment = std::move(environment),
      .working_folder = game_folder,
      .output = log,
  };
  Result<std::optional<ProcessExit>> ended =
      run_and_wait_at_most(game, settings::game_early_exit_time(),
                           [](const Result<ProcessExit>&) { end_game_session(); });
  started = ended.has_value();
  ::close(log);
  const std::string program = path_text(wine.path.filename());
  if (!ended) return fail("spawn " + program + ": ", ended.error());
  if (*ended) return fail(early_exit_text(program, **ended, log_path));
  return {};
}

}  // namespace

Status launch_eq() {
  if (!claim_game_start()) return fail(std::string(game_already_running_text));
  bool started = false;
  Status launched = start_game(started);
  if (!started) end_game_session();
  return launched;
}

}  // namespace skarnwold
