/*
 * Remembers the SHA-256 of game files between runs, so that a file whose identity on disk is the
 * same need not be read again. A cache is loaded from one checksummed file, answers look-ups by
 * path and identity, takes in new digests, and is written back by its destructor if something
 * changed and a save path is set. Whether an entry can be relied on rests on times: a file stamped
 * in the same clock step as the reading could change again unseen, so recording, saving and
 * loading all apply the same comparison. The object holds no lock; threads may share it only while
 * nobody modifies it.
 */
#include "patcher/digest_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_descriptor.h"
#include "base/files.h"
#include "base/sha256.h"
#include "paths/paths.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// The file begins with this, then the format version; a file of another version is not read.
constexpr std::string_view magic = "SKWDIGST";
// Must change whenever save writes its fields differently, since load reads them back by position
// alone.
constexpr std::uint32_t format_version = 2;
// Far more than any client holds; a count beyond it marks a damaged file.
constexpr std::uint32_t entry_limit = 10'000'000;

constexpr std::int64_t second_ns = 1'000'000'000;

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * second_ns + time.tv_nsec;
}

// True when both of the file's times are older than the clock reading as the file system would
// have stamped it: then any change after the reading shows in the identity.
bool older_than(const FileIdentity& identity, std::int64_t reading, std::int64_t granularity_ns) {
  const std::int64_t limit = truncate_to_granularity(reading, granularity_ns);
  // Equality fails on purpose. With a reading of 5.7 s and one-second steps the limit is 5 s: a
  // file stamped 5 s may still change at 5.9 s and keep that stamp, while one stamped 4 s would
  // show it.
  return identity.modified_ns < limit && identity.changed_ns < limit;
}

int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

std::optional<DigestCache::Digest> digest_from_hex(std::string_view text) {
  DigestCache::Digest digest;
  // The length check keeps the indexing below in range: 32 bytes need exactly 64 digits.
  if (text.size() != 2 * digest.size()) return std::nullopt;
  for (std::size_t index = 0; index < digest.size(); ++index) {
    const int high = hex_value(text[2 * index]);
    const int low = hex_value(text[2 * index + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "a7", high is 10 and low is 7, giving 167.
    digest[index] = static_cast<unsigned char>(high * 16 + low);
  }
  return digest;
}

template <typename Number>
void put(std::string& out, Number value) {
  char bytes[sizeof(Number)];
  // Bytes go out in the machine's own order and width, and Reader::take copies them back the same
  // way, so fields need fixed-width types.
  std::memcpy(bytes, &value, sizeof(Number));
  out.append(bytes, sizeof(Number));
}

// Reads the file's fields in order; any read past the end leaves it failed for good.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  template <typename Number>
  Number take() {
    // A failed read yields zero, so a caller may take several fields in a row and check ok() once
    // before using them.
    Number value{};
    if (!ok_ || data_.size() < sizeof(Number)) {
      ok_ = false;
      return value;
    }
    std::memcpy(&value, data_.data(), sizeof(Number));
    data_.remove_prefix(sizeof(Number));
    return value;
  }

  std::string_view take_bytes(std::size_t count) {
    if (!ok_ || data_.size() < count) {
      ok_ = false;
      return {};
    }
    // The view points into the data given to the reader, so it must not outlive that buffer.
    const std::string_view bytes = data_.substr(0, count);
    data_.remove_prefix(count);
    return bytes;
  }

  bool ok() const { return ok_; }
  bool at_end() const { return data_.empty(); }

 private:
  std::string_view data_;
  bool ok_ = true;
};

// The SHA-256 of the rest of the file, kept at its end: a damaged cache is refused as a whole
// rather than answering with a wrong digest.
std::string checksum_of(std::string_view content) {
  return sha256_hex(content);
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& status) {
  return FileIdentity{.device = static_cast<std::uint64_t>(status.st_dev),
                      .inode = static_cast<std::uint64_t>(status.st_ino),
                      .size = static_cast<std::uint64_t>(status.st_size),
                      .modified_ns = nanoseconds(status.st_mtim),
                      .changed_ns = nanoseconds(status.st_ctim)};
}

std::int64_t time_granularity_ns(const FileIdentity& identity) {
  const auto sub_second = [](std::int64_t time) {
    // The remainder of a negative time is negative in C++; adding a second brings it into range,
    // so -300,000,000 becomes 700,000,000.
    return (time % second_ns + second_ns) % second_ns;
  };
  const std::int64_t modified = sub_second(identity.modified_ns);
  const std::int64_t changed = sub_second(identity.changed_ns);
  std::int64_t granularity = second_ns;
  // With sub-second parts of 120,000,000 and 500,000,000, one second and 100 ms fail on the first,
  // and 10 ms divides both. When both parts are zero the loop never runs and one second stands.
  while (granularity > 1 && (modified % granularity != 0 || changed % granularity != 0)) {
    granularity /= 10;
  }
  return granularity;
}

std::int64_t time_granularity_ns(int descriptor, const FileIdentity& identity) {
  const std::int64_t granularity = time_granularity_ns(identity);
  return has_two_second_times(descriptor) ? std::max(granularity, 2 * second_ns) : granularity;
}

std::int64_t truncate_to_granularity(std::int64_t time_ns, std::int64_t granularity_ns) {
  // Steps of one nanosecond leave nothing to cut, and a zero must not reach the division below.
  if (granularity_ns <= 1) return time_ns;
  // Rounded down for times before 1970 too, which division alone would round up.
  const std::int64_t remainder = (time_ns % granularity_ns + granularity_ns) % granularity_ns;
  // With one-second steps, -300,000,000 has a remainder of 700,000,000 and becomes -1,000,000,000.
  return time_ns - remainder;
}

std::int64_t file_system_clock_ns() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return nanoseconds(now);
}

// Clearing the source's save path and flag keeps its destructor from overwriting the cache file
// with an empty cache.
DigestCache::DigestCache(DigestCache&& other) noexcept
    : game_folder_(std::move(other.game_folder_)),
      save_to_(std::exchange(other.save_to_, {})),
      changed_(std::exchange(other.changed_, false)),
      entries_(std::exchange(other.entries_, {})) {}

// Pending changes of the overwritten cache are saved first, as its destructor would have done,
// because its entries and save path are about to be replaced.
DigestCache& DigestCache::operator=(DigestCache&& other) noexcept {
  if (this != &other) {
    if (changed_ && !save_to_.empty()) (void)save(save_to_);
    game_folder_ = std::move(other.game_folder_);
    save_to_ = std::exchange(other.save_to_, {});
    changed_ = std::exchange(other.changed_, false);
    entries_ = std::exchange(other.entries_, {});
  }
  return *this;
}

DigestCache::~DigestCache() {
  // The cache only saves work: a failure to write it leaves the next check reading more files.
  if (changed_ && !save_to_.empty()) (void)save(save_to_);
}

DigestCache DigestCache::load(const fs::path& file, const fs::path& game_folder) {
  DigestCache cache;
  cache.game_folder_ = game_folder;
  Result<std::string> content = read_file(file);
  // The last 64 bytes are the checksum's hexadecimal digits; a shorter file would make the
  // subtraction below wrap around.
  if (!content || content->size() < 64) return cache;
  const std::string_view body = std::string_view(*content).substr(0, content->size() - 64);
  if (checksum_of(body) != std::string_view(*content).substr(body.size())) return cache;

  Reader reader(body);
  if (reader.take_bytes(magic.size()) != magic) return cache;
  if (reader.take<std::uint32_t>() != format_version) return cache;
  const auto written_at = reader.take<std::int64_t>();
  const auto folder_length = reader.take<std::uint32_t>();
  if (reader.take_bytes(folder_length) != game_folder.native()) return cache;
  const auto count = reader.take<std::uint32_t>();
  // A length that ran past the end shows up here, and the count is bounded before it decides how
  // much memory to reserve.
  if (!reader.ok() || count > entry_limit) return cache;
  std::unordered_map<std::string, Entry> entries;
  entries.reserve(count);
  for (std::uint32_t index = 0; index < count && reader.ok(); ++index) {
    const auto path_length = reader.take<std::uint32_t>();
    std::string path(reader.take_bytes(path_length));
    Entry entry{};
    entry.identity.device = reader.take<std::uint64_t>();
    entry.identity.inode = reader.take<std::uint64_t>();
    entry.identity.size = reader.take<std::uint64_t>();
    entry.identity.modified_ns = reader.take<std::int64_t>();
    entry.identity.changed_ns = reader.take<std::int64_t>();
    entry.granularity_ns = reader.take<std::int64_t>();
    const std::string_view digest = reader.take_bytes(entry.digest.size());
    if (!reader.ok()) break;
    // time_granularity_ns gives values from 1 ns to two seconds, so anything else refuses the
    // whole file.
    if (entry.granularity_ns < 1 || entry.granularity_ns > 2 * second_ns) return cache;
    std::memcpy(entry.digest.data(), digest.data(), digest.size());
    // An entry's own clock reading is not stored. Save kept it only if it was older than both that
    // reading and the moment of writing, so the latter serves as its bound from now on.
    entry.trusted_before = written_at;
    // Saving leaves such entries out; one found here was written by a clock since set back.
    if (!older_than(entry.identity, written_at, entry.granularity_ns)) continue;
    entries.insert_or_assign(std::move(path), entry);
  }
  // Entries reach the cache only once the body has been consumed exactly; a short read or leftover
  // bytes give an empty cache.
  if (!reader.ok() || !reader.at_end()) return cache;
  cache.entries_ = std::move(entries);
  return cache;
}

DigestCache DigestCache::open(const fs::path& game_folder) {
  Result<fs::path> cache_folder = cache_dir();
  if (!cache_folder) return DigestCache{};
  const fs::path file = *cache_folder / digest_cache_file_name;
  DigestCache cache = load(file, game_folder);
  // Set even when load came back empty, so that a refused file is replaced once something is
  // recorded.
  cache.save_to_ = file;
  return cache;
}

// The result points into the map and is good only until that entry is changed or erased. A
// difference in any identity field counts as unknown.
const DigestCache::Digest* DigestCache::find(const std::string& path,
                                             const FileIdentity& identity) const {
  const auto found = entries_.find(path);
  if (found == entries_.end() || !(found->second.identity == identity)) return nullptr;
  return &found->second.digest;
}

void DigestCache::record(const std::string& path, const FileIdentity& identity,
                         std::string_view digest_hex, std::int64_t trusted_before,
                         std::int64_t granularity_ns) {
  const std::optional<Digest> digest = digest_from_hex(digest_hex);
  granularity_ns = std::max<std::int64_t>(granularity_ns, 1);
  // A rejected digest also removes the path's earlier entry, which described a state the file may
  // no longer have.
  if (!digest || !older_than(identity, trusted_before, granularity_ns)) {
    forget(path);
    return;
  }
  entries_.insert_or_assign(path, Entry{identity, *digest, trusted_before, granularity_ns});
  changed_ = true;
}

bool DigestCache::unchanged(std::size_t count) const {
  if (entries_.size() != count || game_folder_.empty()) return false;
  const SystemResult<FileDescriptor> folder =
      FileDescriptor::open(game_folder_, O_RDONLY | O_DIRECTORY);
  if (!folder) return false;
  // Pointers to the map's elements give the threads an index to divide by; the map must stay
  // untouched until they are joined.
  std::vector<const std::pair<const std::string, Entry>*> all;
  all.reserve(entries_.size());
  for (const auto& entry : entries_) all.push_back(&entry);
  // The look-ups are the kernel's work, path by path: as many threads as cores share them.
  std::atomic<bool> same{true};
  const auto walk = [&](std::size_t begin, std::size_t end) {
    // The flag only ends the work early here, so a relaxed read is enough; the joins make its
    // final value visible.
    for (std::size_t index = begin; index < end && same.load(std::memory_order_relaxed); ++index) {
      struct stat status {};
      if (::fstatat(folder->get(), all[index]->first.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(status.st_mode) || !(FileIdentity::of(status) == all[index]->second.identity)) {
        same = false;
      }
    }
  };
  // hardware_concurrency may report 0 when it cannot tell, hence the lower bound.
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  // Rounded up so that no entry is left over: 10 entries on 4 threads give slices of 3, 3, 3 and
  // 1, the first walked by the calling thread. With no entries the slice is 0 and no worker
  // starts.
  const std::size_t slice = (all.size() + threads - 1) / threads;
  std::vector<std::thread> workers;
  for (std::size_t begin = slice; begin < all.size(); begin += slice) {
    workers.emplace_back(walk, begin, std::min(begin + slice, all.size()));
  }
  walk(0, std::min(slice, all.size()));
  for (std::thread& worker : workers) worker.join();
  return same;
}

void DigestCache::forget(const std::string& path) {
  if (entries_.erase(path) != 0) changed_ = true;
}

void DigestCache::keep_only(const std::unordered_set<std::string>& paths) {
  const std::size_t erased =
      std::erase_if(entries_, [&](const auto& item) { return !paths.contains(item.first); });
  if (erased != 0) changed_ = true;
}

void DigestCache::record_in_place(const std::string& path, int descriptor,
                                  std::string_view digest_hex) {
  struct stat status;
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    forget(path);
    return;
  }
  // The content was fixed before the rename, so any later change stamps a time no earlier than the
  // rename's; only the moment of saving bounds which entries are trusted.
  const FileIdentity identity = FileIdentity::of(status);
  // The largest possible reading lets the entry pass record's time check and be used at once in
  // memory. Save then compares it with the moment of writing alone, and leaves it out if the file
  // was stamped in that same step.
  record(path, identity, digest_hex, std::numeric_limits<std::int64_t>::max(),
         time_granularity_ns(descriptor, identity));
}

Status DigestCache::save(const fs::path& file) {
  return save(file, file_system_clock_ns());
}

Status DigestCache::save(const fs::path& file, std::int64_t written_at) {
  std::string content(magic);
  put(content, format_version);
  put(content, written_at);
  put(content, static_cast<std::uint32_t>(game_folder_.native().size()));
  content += game_folder_.native();
  // Kept as an offset, since the string may move its buffer while it grows.
  const std::size_t count_at = content.size();
  put(content, std::uint32_t{0});
  std::uint32_t count = 0;
  for (const auto& [path, entry] : entries_) {
    // The earlier moment decides: written at 9 s with a reading of 7.4 s and one-second steps, the
    // limit is 7 s, so a file stamped 7 s is skipped and one stamped 6 s is kept.
    if (!older_than(entry.identity, std::min(written_at, entry.trusted_before),
                    entry.granularity_ns)) {
      continue;
    }
    put(content, static_cast<std::uint32_t>(path.size()));
    content += path;
    put(content, entry.identity.device);
    put(content, entry.identity.inode);
    put(content, entry.identity.size);
    put(content, entry.identity.modified_ns);
    put(content, entry.identity.changed_ns);
    put(content, entry.granularity_ns);
    content.append(reinterpret_cast<const char*>(entry.digest.data()), entry.digest.size());
    ++count;
  }
  // The number of entries actually written is known only now, and must be in place before the
  // checksum covers it.
  std::memcpy(content.data() + count_at, &count, sizeof(count));
  content += checksum_of(content);
  // A failed write returns here with the changed flag still set, so a later save can try again.
  TRY_STATUS(write_file_atomically(file, content));
  changed_ = false;
  return {};
}

}  // namespace skarnwold
