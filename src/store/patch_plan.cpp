/*
 * Chooses a source for each chunk of the files about to be written, working only on the lists it
 * is handed. A first pass over the files indexes the chunks of the old versions and of the files
 * already in place. A second pass plans the remaining files in write order, trying the kept part,
 * then the disk, then a shared fetch. After each file its new chunks join the index, so later
 * files can copy from it. `disk` must have an entry for each file, in the same order.
 */
#include "store/patch_plan.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace skarnwold::store {

namespace {

struct Place {
  std::size_t file = 0;
  std::uint64_t offset = 0;
};

}  // namespace

PatchPlan plan_patch(const std::vector<IndexFile>& files, const std::vector<FileOnDisk>& disk,
                     const std::set<std::string>& staged) {
  PatchPlan plan;
  plan.files.resize(files.size());
  // Each chunk of the old versions, by digest, and each chunk of the new versions: the first file
  // and offset that holds it.
  std::unordered_map<std::string, std::vector<Place>> old_chunks;
  std::unordered_map<std::string, Place> new_chunks;
  const auto add_new_chunks = [&](std::size_t index) {
    std::uint64_t offset = 0;
    for (const ChunkReference& chunk : files[index].chunks) {
      // try_emplace keeps the first place of a repeated digest. Chunks of 100, 50 and 70 bytes get
      // offsets 0, 100 and 150.
      new_chunks.try_emplace(chunk.sha256, Place{index, offset});
      offset += chunk.size;
    }
  };
  for (std::size_t index = 0; index < files.size(); ++index) {
    plan.files[index].in_place = disk[index].in_place;
    for (const auto& [digest, offset] : disk[index].old_chunks) {
      old_chunks[digest].push_back({index, offset});
    }
    if (disk[index].in_place) add_new_chunks(index);
  }
  std::unordered_map<std::string, std::size_t> fetch_of;
  for (std::size_t index = 0; index < files.size(); ++index) {
    FilePlan& planned = plan.files[index];
    if (planned.in_place) continue;
    const IndexFile& file = files[index];
    const auto on_disk = [&](const std::string& digest) -> std::optional<ChunkOrigin> {
      std::optional<Place> later;
      if (const auto old = old_chunks.find(digest); old != old_chunks.end()) {
        for (const Place& place : old->second) {
          if (place.file == index) {
            return ChunkOrigin{
                .source = ChunkSource::old_version, .file = place.file, .offset = place.offset};
          }
          // An old version that comes earlier in the order has been replaced by now, so only files
          // after this one, or left as they are, still hold these bytes.
          if (place.file > index || plan.files[place.file].in_place) {
            later = later.value_or(place);
          }
        }
      }
      if (const auto written = new_chunks.find(digest);
          written != new_chunks.end() &&
          (written->second.file < index || plan.files[written->second.file].in_place)) {
        later = written->second;
      }
      if (!later) return std::nullopt;
      return ChunkOrigin{
          .source = ChunkSource::other_file, .file = later->file, .offset = later->offset};
    };
    planned.kept_chunks = std::min(disk[index].kept_chunks, file.chunks.size());
    std::uint64_t offset = 0;
    for (std::size_t chunk = 0; chunk < file.chunks.size(); ++chunk) {
      const ChunkReference& reference = file.chunks[chunk];
      // The kept part is a run from the file's start, so its chunks are settled by position alone,
      // before any lookup by digest.
      if (chunk < planned.kept_chunks) {
        planned.chunks.push_back(
            {.source = ChunkSource::kept_part, .file = index, .offset = offset});
        planned.kept_bytes += reference.size;
        ++plan.chunks_reused;
      } else if (std::optional<ChunkOrigin> origin = on_disk(reference.sha256)) {
        planned.chunks.push_back(*origin);
        ++plan.chunks_reused;
      } else {
        // The fetch's number is taken before the push below, so it is the index the new entry will
        // have.
        const auto [found, added] = fetch_of.try_emplace(reference.sha256, plan.fetches.size());
        if (added) {
          const bool kept = staged.contains(reference.sha256);
          plan.fetches.push_back({.chunk = reference, .kept = kept});
          if (kept) {
            ++plan.chunks_reused;
          } else {
            plan.to_fetch.push_back(found->second);
          }
        }
        // Looked up after the push, which may move the vector's elements. A file with chunks A, B,
        // A and none on disk gets two fetches, and A's has two uses.
        PlannedFetch& fetch = plan.fetches[found->second];
        fetch.last_use = index;
        ++fetch.uses;
        planned.chunks.push_back(
            {.source = fetch.kept ? ChunkSource::kept_chunk : ChunkSource::network,
             .fetch = found->second});
      }
      offset += reference.size;
    }
    // Added only once the whole file is planned, so a chunk repeated within it never names the
    // file itself as its source.
    add_new_chunks(index);
  }
  return plan;
}

}  // namespace skarnwold::store
