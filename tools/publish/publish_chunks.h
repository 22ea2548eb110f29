#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/minisign.h"
#include "base/result.h"
#include "store/release.h"

// Publishing the signed chunk store: the client's files cut into chunks, each stored once under
// its digest, an index naming them, and the signed release document naming the index, written in
// that order so that a host never names an object it does not have yet.
namespace skarnwold::publish {

// The zstd levels a chunk may be written at. Every level reads back the same way, and a chunk's
// name is the digest of its bytes before compression, so chunks of several levels mix freely in
// one store.
inline constexpr int lowest_chunk_level = 1;
inline constexpr int highest_chunk_level = 19;
// The level new chunks are written at unless the operator chooses one. On game-like files (raw
// textures, sounds, programs, tables) level 15 stores about a tenth fewer bytes than level 3, and
// nearly as few as 19 in half of 19's time; a player's launcher unpacks every level as fast. The
// cost falls on the first publish of a whole client (about 10 MB/s on two cores); a patch day
// compresses only its new chunks.
inline constexpr int default_chunk_level = 15;

struct StoreOptions {
  std::filesystem::path client;  // the client folder to publish
  std::filesystem::path output;  // the host's root, as for the manifest
  std::vector<std::string> deletions;
  // Mod packs published beside the client: each pack's key and its folder. A pack the last release
  // named and not given here keeps its last published index.
  std::vector<std::pair<std::string, std::filesystem::path>> packs;
  // The chunks of this many latest releases stay on the host (the new one included), so that a
  // player who fetched an older release document can finish patching from it.
  unsigned keep_releases = 3;
  std::int64_t lifetime_seconds = store::default_release_lifetime_seconds;
  std::int64_t now = 0;  // Unix seconds: the publishing time
  unsigned threads = 0;  // threads that hash and compress chunks; 0 = one per core
  // The zstd level of the chunks written now (lowest_chunk_level to highest_chunk_level). Chunks
  // already on the host keep the level they were written at.
  int level = default_chunk_level;
};

struct StoreReport {
  std::uint64_t version = 0;
  std::size_t files = 0;
  std::size_t files_added = 0;
  std::size_t files_changed = 0;
  std::size_t files_removed = 0;
  std::size_t chunks = 0;  // distinct chunks of the release
  std::size_t new_chunks = 0;
  std::uint64_t new_bytes = 0;         // their bytes
  std::uint64_t new_stored_bytes = 0;  // what they take on the host, compressed
  std::uint64_t index_size = 0;
  std::size_t packs_published = 0;
  std::size_t packs_kept = 0;  // named again as the last release named them
  std::size_t removed_chunks = 0;
  std::size_t removed_releases = 0;
};

// Publishes the client folder as the next release under options.output: numbers it one above the
// release document already there (1 when there is none), writes the chunks the host does not have
// yet (the client's and the given packs' share them: a chunk held by both is stored once), the
// client's index and each given pack's, a copy of the release document under its version, and then
// the release document itself. Then removes the release copies beyond keep_releases and every index
// and chunk that no kept release names. Fails on a level outside lowest_chunk_level to
// highest_chunk_level, a pack key the launcher cannot name or given
// twice, an unreadable client or pack file, a deletion outside the game folder, a release document
// or kept index already there that cannot be read, or a failed write
// ("write PATH: …"); a failure before the release document leaves the host serving the previous
// release.
Result<StoreReport> publish_store(const StoreOptions& options, const minisign::SecretKey& key);

// Reads a minisign secret key file, asking for its password at the terminal or reading it as the
// first line of standard input; an unprotected key (`minisign -G -W`) needs no password line.
Result<minisign::SecretKey> open_signing_key(const std::filesystem::path& file);

// The report as lines for the operator: the release, the files that changed, the new chunks and
// their compressed bytes, and what was removed.
std::string describe(const StoreReport& report);

}  // namespace skarnwold::publish
