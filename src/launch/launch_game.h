#pragma once

#include "base/result.h"

namespace skarnwold {

// Command: starts Whisky's wine64 with "eqgame.exe" "patchme" in the game folder, with the Wine
// prefix and the game's Wine settings in its environment and both its output streams in
// "eqgame.log" (emptied first), and returns as soon as it runs. The game is never awaited or
// stopped; its exit is collected in the background. Fails with the text of a path function, or
// with "Whisky's wine64 not found at ...", "Wine prefix missing at ...", "EQ client not installed
// at ...", "create log: ..." or "spawn wine64: ...", checked in that order.
Status launch_eq();

}  // namespace skarnwold
