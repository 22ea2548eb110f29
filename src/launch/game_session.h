#pragma once

// Whether a game this launcher started still runs. One game at a time: a second start while the
// first runs would put two clients on one account and one prefix.
namespace skarnwold {

// Claims the one game's place before a start. False when a game is starting or running already.
bool claim_game_start();

// Gives the place back: the game ended (or could not start).
void end_game_session();

// True from a successful claim until end_game_session.
bool game_running();

}  // namespace skarnwold
