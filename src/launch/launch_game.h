#pragma once

#include "base/result.h"

namespace skarnwold {

// Command: starts the flavour's Wine (see wine_program) with "eqgame.exe" "patchme" in the game
// folder, with the Wine prefix and the game's Wine settings in its environment and both its output
// streams in "eqgame.log" in the logs folder (emptied first), and returns as soon as it runs. The
// game is never awaited or stopped; its exit is collected in the background. Fails with the text
// of a path function, or with "NAME not found at ...", "Wine prefix missing at ...", "EQ client not
// installed at ...", "create log: ..." or "spawn PROGRAM: ...", checked in that order (on macOS
// "Whisky's wine64 not found at ... Install Whisky from ADDRESS." and "spawn wine64: ...").
Status launch_eq();

}  // namespace skarnwold
