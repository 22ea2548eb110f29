#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

// What the last launch check from the signed store found: the game folder up to date with the
// index of this digest, which lists this many files. The next launch check whose release names the
// same index takes that for granted while no listed file changed on disk, and neither fetches nor
// reads the index. Kept in the cache folder ("patch-clean.txt") beside the digest cache.
//
// Whatever writes the game folder drops the stamp first: every writer takes the game folder's lock
// (lock_game_folder), and taking it drops the stamp, so no writer can leave one standing that
// vouches for files it is about to change.
namespace skarnwold {

struct CleanStamp {
  std::string index;
  std::size_t files = 0;

  bool operator==(const CleanStamp&) const = default;
};

// The stamp, when there is one for this game folder; nothing when there is none, it names another
// folder, or it cannot be read.
std::optional<CleanStamp> read_clean_stamp(const std::filesystem::path& game_folder);

// Writes the stamp for this game folder (atomically). A failure costs only the next check's
// reading of the index, and is not reported.
void write_clean_stamp(const std::filesystem::path& game_folder, const CleanStamp& stamp);

// Removes the stamp. Fails with "drop the launch check's stamp: " and the system's text when it is
// there and stays (the caller must not write the game folder then); no stamp is no failure.
Status drop_clean_stamp();

}  // namespace skarnwold
