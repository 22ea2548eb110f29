#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/result.h"
#include "paths/paths.h"

// What each game file's SHA-256 was when it was last read or put in place, together with what
// identifies the file's state on disk, so that the launch check reads only files that changed.
namespace skarnwold {

// What changes whenever a file's content is changed through the file system: the change time
// cannot be set back by any program, and a file replaced by another has another inode (or device).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  static FileIdentity of(const struct stat& status);
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The file system's clock as it stamps files: the coarse real-time clock, which may lag the fine
// one by a tick. A file changed after this reading gets a time no earlier than it, once both are
// cut down to the file system's granularity.
std::int64_t file_system_clock_ns();

// How coarsely the file system stamps a file's times, in nanoseconds, told from the times
// themselves: the largest power of ten up to one second that divides the sub-second parts of both.
// Times with no sub-second part (ext4 with small inodes, HFS+, many network shares) give one
// second. A stamped time is always a multiple of the real granularity, so the answer is never
// finer than it; on a fine file system it is at worst a little coarser, which only costs a read.
std::int64_t time_granularity_ns(const FileIdentity& identity);
// The same for an open file, which also asks its file system: FAT counts modification times in
// two-second steps, which the times alone cannot show.
std::int64_t time_granularity_ns(int descriptor, const FileIdentity& identity);

// The clock reading as the file system would stamp it: cut down to a multiple of the granularity.
std::int64_t truncate_to_granularity(std::int64_t time_ns, std::int64_t granularity_ns);

class DigestCache {
 public:
  using Digest = std::array<unsigned char, 32>;

  // An empty cache that is never saved.
  DigestCache() = default;
  // The cache of `game_folder` kept in `file`. A file that is missing, unreadable, damaged, of
  // another format version or written for another game folder gives an empty cache; it is replaced
  // at the next save.
  static DigestCache load(const std::filesystem::path& file,
                          const std::filesystem::path& game_folder);
  // The same for the cache file in the cache folder (see cache_dir); without one, an empty cache
  // that is never saved. Saved on destruction when anything was recorded or forgotten.
  static DigestCache open(const std::filesystem::path& game_folder);

  // A moved-from cache is empty and never saved.
  DigestCache(DigestCache&& other) noexcept;
  DigestCache& operator=(DigestCache&& other) noexcept;
  ~DigestCache();

  // The digest recorded for the manifest path while the file had exactly this identity.
  const Digest* find(const std::string& path, const FileIdentity& identity) const;

  // Records the digest of `path`'s content while it had `identity`, on a file system that stamps
  // times in steps of `granularity_ns`. `trusted_before` is a reading of file_system_clock_ns()
  // taken before the identity was. The file's times are compared with that reading cut down to
  // the granularity, as the file system would have stamped it: a file whose modification or
  // change time is not older may have changed again within the same step without its identity
  // showing it, so it is not kept. A digest that is not 64 hexadecimal digits is not kept either
  // (the entry is forgotten).
  void record(const std::string& path, const FileIdentity& identity, std::string_view digest_hex,
              std::int64_t trusted_before, std::int64_t granularity_ns);
  void forget(const std::string& path);
  // Forgets every path not in `paths`, so that the cache holds no more than the manifest lists.
  void keep_only(const std::unordered_set<std::string>& paths);

  // Records a file just put in place with the manifest's digest, from a descriptor open on the
  // very file that was checked (fstat, never a second lookup of the path, which another program
  // could have pointed elsewhere meanwhile); forgets it when the descriptor cannot be examined.
  void record_in_place(const std::string& path, int descriptor, std::string_view digest_hex);

  // Writes the cache atomically. Entries whose times are not older than the moment of writing,
  // cut down to their file system's granularity, are left out, as are those not older than their
  // own clock reading. The error is the system's text.
  Status save(const std::filesystem::path& file);
  // The same with the moment of writing given, for tests that keep the clock out.
  Status save(const std::filesystem::path& file, std::int64_t written_at);

  std::size_t size() const { return entries_.size(); }

  // True when the cache holds exactly `count` paths and each is still the very file it recorded
  // (the same identity, looked up beneath the game folder without following a final link): then no
  // file it knows changed since. Only times are read, never a file's content.
  bool unchanged(std::size_t count) const;

 private:
  struct Entry {
    FileIdentity identity;
    Digest digest;
    std::int64_t trusted_before;
    std::int64_t granularity_ns;
  };

  std::filesystem::path game_folder_;
  // Where the cache is saved on destruction; empty: never.
  std::filesystem::path save_to_;
  bool changed_ = false;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace skarnwold
