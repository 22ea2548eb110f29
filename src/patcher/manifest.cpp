#include "patcher/manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>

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
  if (!digest) return fail("read " + path_text(path) + ": " + digest.error().message);
  return digest;
}

bool digests_match(std::string_view computed, std::string_view expected) {
  if (computed.size() != expected.size()) return false;
  auto lower = [](char letter) {
    return letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
  };
  for (std::size_t index = 0; index < computed.size(); ++index) {
    if (lower(computed[index]) != lower(expected[index])) return false;
  }
  return true;
}

bool needs_update(const fs::path& game_folder, const ManifestFile& file) {
  const fs::path local = game_folder / file.path;
  struct stat status;
  if (::stat(local.c_str(), &status) != 0) return true;
  if (static_cast<std::uint64_t>(status.st_size) != file.size) return true;
  Result<std::string> digest = sha256_of(local);
  if (!digest) return true;
  return !digests_match(*digest, file.sha256);
}

std::vector<ManifestFile> select_out_of_date(const fs::path& game_folder,
                                             const std::vector<ManifestFile>& files) {
  std::vector<std::size_t> order;
  for (std::size_t index = 0; index < files.size(); ++index) {
    if (is_usable_manifest_path(files[index].path)) order.push_back(index);
  }
  // Largest first, so that a big file does not start last and leave the other threads idle.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
    return files[left].size > files[right].size;
  });

  // One flag per file, each written by exactly one thread (a vector<bool> would share bytes).
  std::vector<unsigned char> outdated(files.size(), 0);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t taken = next++; taken < order.size(); taken = next++) {
      const std::size_t index = order[taken];
      outdated[index] = needs_update(game_folder, files[index]) ? 1 : 0;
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

  std::vector<ManifestFile> selected;
  for (std::size_t index = 0; index < files.size(); ++index) {
    if (outdated[index] != 0) selected.push_back(files[index]);
  }
  return selected;
}

fs::path temporary_file_path(const fs::path& target) {
  static constexpr std::string_view temporary_extension = "skarnwold-tmp";
  const std::string name = target.filename().string();
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  // A stem near the file system's name limit gets a shortened name, so that every legal name can
  // be patched.
  return target.parent_path() /
         temporary_name_for(stem, "", "." + std::string(temporary_extension));
}

}  // namespace skarnwold
