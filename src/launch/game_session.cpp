#include "launch/game_session.h"

#include <atomic>

namespace skarnwold {
namespace {

// Set by the start, cleared by the thread that collects the game's exit: no polling, and nothing
// to clean up when the launcher ends first.
std::atomic<bool>& running() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

bool claim_game_start() {
  return !running().exchange(true);
}

void end_game_session() {
  running().store(false);
}

bool game_running() {
  return running().load();
}

}  // namespace skarnwold
