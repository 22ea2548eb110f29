#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/beneath.h"
#include "base/cancel.h"
#include "base/sha256.h"
#include "store/index.h"

// What the game folder already holds of the files a patch writes: each file's old version cut into
// chunks the way the publishing tool cuts, and the part of its temporary file that a stopped patch
// wrote for it. The patch takes these chunks from disk instead of fetching them.
namespace skarnwold::store {

struct FileOnDisk {
  // The file holds the new bytes already.
  bool in_place = false;
  // The old version's chunks in file order: digest and offset.
  std::vector<std::pair<std::string, std::uint64_t>> old_chunks;
  // The leading chunks of the new file that its temporary file holds already (each read and
  // checked), counted only when the record beside the part names the file's digest.
  std::size_t kept_chunks = 0;
};

// Looks at every file beneath `game`, on as many threads as there are cores; the answer is in the
// order of `files`. Nothing when `cancel` was set meanwhile. A file that cannot be read counts as
// holding nothing.
std::optional<std::vector<FileOnDisk>> look_at_files(const BeneathFolder& game,
                                                     const std::vector<IndexFile>& files,
                                                     const CancelFlag* cancel);

}  // namespace skarnwold::store
