#pragma once

#include <string_view>

#include "base/result.h"

namespace skarnwold {

// Command: starts the flavour's Wine (see wine_program) with "eqgame.exe" "patchme" in the game
// folder, with the Wine prefix and the game's Wine settings in its environment and both its output
// streams in "eqgame.log" in the logs folder (emptied first), and watches it for
// settings::game_early_exit_time() (5 s). When it still runs then, succeeds and leaves it running:
// it is never stopped, and its exit is collected in the background. Fails with the text of a path
// function, or with "NAME not found at ...", "Wine prefix missing at ...", "EQ client not installed
// at ...", "create log: ..." or "spawn PROGRAM: ...", checked in that order (on macOS "Whisky's
// wine64 not found at ... Install Whisky from ADDRESS." and "spawn wine64: ..."); and, when Wine
// ended within the watch whatever its status, with "The game closed right after it started. ..."
// and Details holding how it ended ("exit status 1", "signal 9 (SIGKILL)") and the last 20 lines
// of eqgame.log (at most 4 KiB). While a game it started still runs (see game_running), fails at
// once with game_already_running_text, before anything else is looked at.
Status launch_eq();

// What the player reads when the game is started while it runs.
inline constexpr std::string_view game_already_running_text =
    "The game is already running. Close it before you start it again.";

}  // namespace skarnwold
