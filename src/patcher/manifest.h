#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "net/http.h"
#include "patcher/digest_cache.h"
#include "records/records.h"
#include "store/index.h"

// The patch manifest: the client files the server expects (path, size, SHA-256), the base address
// they are downloaded from and the files to remove.
namespace skarnwold {

// The largest manifest document read, in bytes: far above a real client's few thousand files, and
// small enough that reading and parsing it keeps memory bounded.
inline constexpr std::uint64_t manifest_size_limit = 64ull * 1024 * 1024;

// The largest file size a manifest may give: 2^50 bytes (1 PiB), beyond any file a game client
// holds or a player's disk stores, yet far below 2^64 - 1, which no file can have and which would
// otherwise be downloaded at every update and wanted again at every check.
inline constexpr std::uint64_t manifest_file_size_limit = 1ull << 50;

struct Manifest {
  std::string version;
  std::string patch_url_base;
  // In the order in which the files are checked and downloaded.
  std::vector<ManifestFile> files;
  std::vector<std::string> delete_paths;
};

// Reads a manifest document strictly: "version", "patch_url_base" and "files" are required, each
// file object needs "path" and "sha256" as strings and "size" as a non-negative integer written
// without fraction or exponent, at most manifest_file_size_limit; "delete", when present, is an
// array of strings (null is not allowed). A member given twice, a missing member or a wrong type
// makes the whole document unreadable; members of other names are ignored. The error says what is
// wrong.
Result<Manifest> parse_manifest(std::string_view text);

// Fetches the manifest from the patch host (PATCH_BASE_URL + "patch/manifest.json") within 15
// seconds. Fails with "client: ", "manifest fetch: " or "manifest parse: " and the HTTP client's or
// the reader's text, or with "manifest server returned " and the status ("404 Not Found"). A body
// over manifest_size_limit is refused while it streams, with "manifest parse: the manifest is
// larger than 64 MiB". With a `share`, the connection stays open in it for the requests that
// follow.
Result<Manifest> fetch_manifest(http::Share* share = nullptr);

// Whether a path from the manifest may be used under the game folder: it must be relative, have no
// ".." component and hold no NUL byte. Other paths are neither checked, downloaded nor deleted.
bool is_usable_manifest_path(std::string_view path);

// The digest of a file's content as 64 lower-case hexadecimal digits, read in fixed-size blocks.
// Fails with "read " + path + ": " + the system's text.
Result<std::string> sha256_of(const std::filesystem::path& path);

// True when two digest texts have the same length and are equal with ASCII letters compared
// without regard to case.
bool digests_match(std::string_view computed, std::string_view expected);

// True when the file must be downloaded: it cannot be opened (links followed) or is not a regular
// file, its size differs from the manifest's (no digest is computed then), it cannot be read, or
// its digest differs. The file is opened once, and its size and content read from that one open.
bool needs_update(const std::filesystem::path& game_folder, const ManifestFile& file);

// The files of the signed store's index as the manifest lists them (path, digest, size).
std::vector<ManifestFile> listed_files(const store::Index& index);

// Copies of the files that need an update, in manifest order, leaving out files whose path is not
// usable. Several files are hashed at once, on as many threads as the machine has cores; the
// result is the same as judging the files one by one (a file listed twice is judged twice).
std::vector<ManifestFile> select_out_of_date(const std::filesystem::path& game_folder,
                                             const std::vector<ManifestFile>& files);

// How a check uses the digest cache: trusting a recorded digest while the file's identity is
// unchanged, or reading every file whatever the cache holds (the cache is refreshed either way).
enum class DigestUse { trust_cache, read_all };

// The same judgement, reading a file only when the cache holds no digest for its present
// identity. Every digest read is recorded; files that cannot be examined, are of another size or
// cannot be read are forgotten, as is every path the manifest does not list. The result is the same
// as select_out_of_date's for every change made through the file system. When `cancel` is set
// while files are read, the reading stops, nothing is recorded or forgotten, and the answer is
// empty: the caller, which looks at the flag, must not take it for a judgement.
std::vector<ManifestFile> select_out_of_date(const std::filesystem::path& game_folder,
                                             const std::vector<ManifestFile>& files,
                                             DigestCache& digests, DigestUse use,
                                             const CancelFlag* cancel = nullptr);

}  // namespace skarnwold
