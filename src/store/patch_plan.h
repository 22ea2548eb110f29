#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "store/chunks_on_disk.h"
#include "store/index.h"

// Where every chunk of a patch comes from, decided before a byte is written: from the index and
// what a look at the disk found, with no disk or network of its own, so that every choice can be
// tried with a table.
namespace skarnwold::store {

enum class ChunkSource {
  // The file's own old version, at the same name.
  old_version,
  // Another file: its old version (still there when this file is written), or its new version
  // written earlier in the call or found in place.
  other_file,
  // The file's temporary part, kept by an earlier call that stopped.
  kept_part,
  // A chunk object that an earlier call fetched and kept in the staging folder.
  kept_chunk,
  // Fetched from the host in this call.
  network,
};

struct ChunkOrigin {
  ChunkSource source = ChunkSource::network;
  // For old_version and other_file: the file (an index into the call's files) and the offset where
  // the chunk's bytes lie.
  std::size_t file = 0;
  std::uint64_t offset = 0;
  // For kept_chunk and network: the fetch (an index into PatchPlan::fetches).
  std::size_t fetch = 0;

  bool operator==(const ChunkOrigin&) const = default;
};

struct FilePlan {
  // The file holds the new bytes already: nothing is written.
  bool in_place = false;
  // The leading chunks that its kept temporary part holds, and their length.
  std::size_t kept_chunks = 0;
  std::uint64_t kept_bytes = 0;
  // One per chunk of the file, in file order (empty for a file in place).
  std::vector<ChunkOrigin> chunks;
};

// A distinct chunk the call takes from the host or from the staging folder.
struct PlannedFetch {
  ChunkReference chunk;
  // Found in the staging folder: nothing travels.
  bool kept = false;
  // How many places take it; a fetched chunk taken more than once waits in the staging folder
  // for the places after the first.
  std::size_t uses = 0;
  // The last file that takes it: once that file is in place its staged object can go.
  std::size_t last_use = 0;
};

struct PatchPlan {
  std::vector<FilePlan> files;
  std::vector<PlannedFetch> fetches;
  // The fetches that travel (those not kept), in the order the files first take them.
  std::vector<std::size_t> to_fetch;
  // Chunks taken from disk rather than the network: every place of old_version, other_file and
  // kept_part, and each kept fetch once.
  std::size_t chunks_reused = 0;
};

// Decides, for `files` written in the order given, where each chunk comes from. `disk` is what
// the look found for each file (in the same order); `staged` the digests of the chunk objects
// proven in the staging folder. The file's own old version is preferred, then a file already in
// place by the time it is written, then the old version of a file written after it (which is still
// there); otherwise the chunk is one fetch, shared by every place that takes it, kept when staged.
PatchPlan plan_patch(const std::vector<IndexFile>& files, const std::vector<FileOnDisk>& disk,
                     const std::set<std::string>& staged);

}  // namespace skarnwold::store
