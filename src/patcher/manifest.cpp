#include "patcher/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/beneath.h"
#include "base/json.h"
#include "base/relative_path.h"
#include "base/sha256.h"
#include "base/text.h"
#include "patcher/patcher.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

std::string type_error(std::string_view member, const Json& value, std::string_view expected) {
  return "invalid type for `" + std::string(member) + "`: " + std::string(value.type_name()) +
         ", expected " + std::string(expected);
}

Result<const Json*> required_member(const Json& object, std::string_view name) {
  const Json* member = find_member(object, name);
  if (member == nullptr) return fail("missing field `" + std::string(name) + "`");
  return member;
}

Result<std::string> required_string(const Json& object, std::string_view name) {
  const Json* member = TRY(required_member(object, name));
  if (!member->is_string()) return fail(type_error(name, *member, "a string"));
  return member->get<std::string>();
}

// The JSON reader keeps a number written without sign, fraction or exponent as an unsigned
// integer; everything else ("-1", "1.5", "1e3", or past 2^64 - 1) is of another kind.
Result<std::uint64_t> required_size(const Json& object) {
  const Json* member = TRY(required_member(object, "size"));
  if (!member->is_number_unsigned()) {
    return fail(type_error("size", *member, "an integer from 0 to 18446744073709551615"));
  }
  const std::uint64_t size = member->get<std::uint64_t>();
  if (size > manifest_file_size_limit) {
    return fail("`size` " + std::to_string(size) + " is larger than any real file (at most " +
                std::to_string(manifest_file_size_limit) + " bytes)");
  }
  return size;
}

Result<ManifestFile> read_file_object(const Json& value, std::size_t index) {
  const std::string where = "files[" + std::to_string(index) + "]";
  if (!value.is_object()) return fail(type_error(where, value, "a file object"));
  ManifestFile file;
  auto within = [&](Error error) { return fail(where + ": " + error.message); };
  Result<std::string> path = required_string(value, "path");
  if (!path) return within(path.error());
  Result<std::string> sha256 = required_string(value, "sha256");
  if (!sha256) return within(sha256.error());
  Result<std::uint64_t> size = required_size(value);
  if (!size) return within(size.error());
  return ManifestFile{std::move(*path), std::move(*sha256), *size};
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  const Json document = TRY(parse_json_unique_members(text));
  if (!document.is_object()) return fail(type_error("manifest", document, "an object"));
  Manifest manifest;
  manifest.version = TRY(required_string(document, "version"));
  manifest.patch_url_base = TRY(required_string(document, "patch_url_base"));
  const Json* files = TRY(required_member(document, "files"));
  if (!files->is_array()) return fail(type_error("files", *files, "an array"));
  for (std::size_t index = 0; index < files->size(); ++index) {
    manifest.files.push_back(TRY(read_file_object((*files)[index], index)));
  }
  // "delete" may be left out, but when present it must be an array: null is not an empty list.
  if (const Json* deletions = find_member(document, "delete")) {
    if (!deletions->is_array()) return fail(type_error("delete", *deletions, "an array"));
    for (std::size_t index = 0; index < deletions->size(); ++index) {
      const Json& entry = (*deletions)[index];
      if (!entry.is_string()) {
        return fail(type_error("delete[" + std::to_string(index) + "]", entry, "a string"));
      }
      manifest.delete_paths.push_back(entry.get<std::string>());
    }
  }
  return manifest;
}

bool is_usable_manifest_path(std::string_view path) {
  return is_safe_relative_path(path);
}

Result<std::string> sha256_of(const fs::path& path) {
  Result<std::string> digest = sha256_file(path);
  if (!digest) return fail("read " + path_text(path) + ": ", digest.error());
  return digest;
}

bool digests_match(std::string_view computed, std::string_view expected) {
  return same_sha256_hex(computed, expected);
}

namespace {

// One file's judgement, and what the digest cache learns from it.
struct Judgement {
  bool outdated = true;
  // The digest came from the cache.
  bool from_cache = false;
  // Set when the file was read: its identity before the read, its digest, the clock reading
  // taken before the identity and how coarsely its file system stamps times.
  std::optional<FileIdentity> identity;
  std::string digest;
  std::int64_t trusted_before = 0;
  std::int64_t granularity_ns = 1;
};

// needs_update's steps, with the digest taken from the cache when it holds one for the file's
// present identity (and `digests` is given).
Judgement judge(const fs::path& game_folder, const ManifestFile& file, const DigestCache* digests) {
  const fs::path local = game_folder / file.path;
  // Read before the identity: a change after it stamps the file with a time no earlier.
  const std::int64_t trusted_before = file_system_clock_ns();
  // One open (links followed) for the identity and the content alike, so that both describe the
  // same file whatever happens to the path meanwhile. Not blocking, so that a pipe at the name
  // cannot hold the check; only a regular file can be read as the manifest means it.
  const SystemResult<FileDescriptor> opened = FileDescriptor::open(local, O_RDONLY | O_NONBLOCK);
  if (!opened) return {};
  struct stat status;
  if (::fstat(opened->get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  if (static_cast<std::uint64_t>(status.st_size) != file.size) return {};
  const FileIdentity identity = FileIdentity::of(status);
  if (digests != nullptr) {
    if (const DigestCache::Digest* known = digests->find(file.path, identity)) {
      static constexpr char hex[] = "0123456789abcdef";
      std::string text;
      for (const unsigned char byte : *known) {
        text += hex[byte >> 4];
        text += hex[byte & 15];
      }
      return Judgement{.outdated = !digests_match(text, file.sha256), .from_cache = true};
    }
  }
  Result<std::string> digest = sha256_file(*opened);
  if (!digest) return {};
  return Judgement{.outdated = !digests_match(*digest, file.sha256),
                   .identity = identity,
                   .digest = std::move(*digest),
                   .trusted_before = trusted_before,
                   .granularity_ns = time_granularity_ns(opened->get(), identity)};
}

std::vector<Judgement> judge_all(const fs::path& game_folder,
                                 const std::vector<ManifestFile>& files, const DigestCache* digests,
                                 const CancelFlag* cancel = nullptr) {
  std::vector<std::size_t> order;
  for (std::size_t index = 0; index < files.size(); ++index) {
    if (is_usable_manifest_path(files[index].path)) order.push_back(index);
  }
  // Largest first, so that a big file does not start last and leave the other threads idle.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
    return files[left].size > files[right].size;
  });

  // One judgement per file, each written by exactly one thread; unusable paths stay up to date.
  std::vector<Judgement> judgements(files.size(), Judgement{.outdated = false});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t taken = next++; taken < order.size() && !is_cancelled(cancel);
         taken = next++) {
      const std::size_t index = order[taken];
      judgements[index] = judge(game_folder, files[index], digests);
    }
  };
  const std::size_t thread_count =
      std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), order.size());
  if (thread_count <= 1) {
    work();
  } else {
    // Plain threads joined by hand: the libc++ of the fuzzing build has no std::jthread.
    std::vector<std::thread> threads;
    for (std::size_t count = 0; count < thread_count; ++count) threads.emplace_back(work);
    for (std::thread& thread : threads) thread.join();
  }
  return judgements;
}

std::vector<ManifestFile> outdated_files(const std::vector<ManifestFile>& files,
                                         const std::vector<Judgement>& judgements) {
  std::vector<ManifestFile> selected;
  for (std::size_t index = 0; index < files.size(); ++index) {
    if (judgements[index].outdated) selected.push_back(files[index]);
  }
  return selected;
}

}  // namespace

bool needs_update(const fs::path& game_folder, const ManifestFile& file) {
  return judge(game_folder, file, nullptr).outdated;
}

std::vector<ManifestFile> select_out_of_date(const fs::path& game_folder,
                                             const std::vector<ManifestFile>& files) {
  return outdated_files(files, judge_all(game_folder, files, nullptr));
}

std::vector<ManifestFile> select_out_of_date(const fs::path& game_folder,
                                             const std::vector<ManifestFile>& files,
                                             DigestCache& digests, DigestUse use,
                                             const CancelFlag* cancel) {
  const std::vector<Judgement> judgements =
      judge_all(game_folder, files, use == DigestUse::trust_cache ? &digests : nullptr, cancel);
  // Files left unread hold no judgement: neither they nor the cache may be taken from it.
  if (is_cancelled(cancel)) return {};
  std::unordered_set<std::string> listed;
  for (std::size_t index = 0; index < files.size(); ++index) {
    const ManifestFile& file = files[index];
    if (!is_usable_manifest_path(file.path)) continue;
    listed.insert(file.path);
    const Judgement& judgement = judgements[index];
    if (judgement.identity) {
      digests.record(file.path, *judgement.identity, judgement.digest, judgement.trusted_before,
                     judgement.granularity_ns);
    } else if (!judgement.from_cache) {
      // Missing, of another size or unreadable: nothing is known of its content.
      digests.forget(file.path);
    }
  }
  digests.keep_only(listed);
  return outdated_files(files, judgements);
}

std::vector<ManifestFile> listed_files(const store::Index& index) {
  std::vector<ManifestFile> files;
  files.reserve(index.files.size());
  for (const store::IndexFile& file : index.files) {
    files.push_back({.path = file.path, .sha256 = file.sha256, .size = file.size});
  }
  return files;
}

}  // namespace skarnwold
