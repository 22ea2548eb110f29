#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/http.h"

// The one way the launcher downloads to a file: request, stream, SHA-256, progress, file, flush,
// rename. The patch files, the mod packs and the client archive all come through here; each
// command words the outcome in its own texts.
namespace skarnwold {

struct DownloadRequest {
  std::string url;
  // Where the body is written. Whatever has this name is replaced, never written through: a link
  // at this name is removed, not followed.
  std::filesystem::path file;
  // When not empty, `file` is renamed over this path once every check has passed.
  std::filesystem::path target;
  // When set, the body's SHA-256 must be this digest (lower-case hexadecimal).
  std::optional<std::string> sha256;
  // Create the missing folders above `file` once the answer is known to be good, and remove those
  // that are still empty when the download fails.
  bool make_folders = false;
  // After a failed write, go on reading and hashing the body, so that a failed read, an error
  // status or a digest mismatch is reported before the trouble on disk. Otherwise the transfer
  // ends at the first failed write.
  bool read_past_disk_errors = false;
  // Leave what was written in place when the download fails (the caller removes or reuses it).
  bool keep_file_on_failure = false;
  // Called as the body arrives with the bytes so far and the announced length (0 when unknown),
  // each time more than `progress_step` bytes arrived since the last call.
  std::function<void(std::uint64_t received, std::uint64_t total)> on_progress;
  std::uint64_t progress_step = 0;
};

// What a finished download was.
struct Downloaded {
  std::uint64_t size = 0;       // bytes in the file
  std::uint64_t announced = 0;  // the announced length, 0 when none
  std::string sha256;           // the body's digest
};

// Where a download failed. The checks come in this order: request and body, status, digest, and
// only then the disk (with read_past_disk_errors) or the disk first (without).
enum class DownloadFailure {
  request,      // before the final answer's head: message is libcurl's text
  body,         // while the body was read: message is libcurl's text
  status,       // an answer that is not 2xx: `status` holds it
  digest,       // the body's digest is not the expected one: `sha256` holds what came
  make_folder,  // a folder above the file could not be made: message is the system's text
  open_file,    // the file could not be created
  write_file,   // a write to it or its close failed
  rename,       // the rename over `target` failed; the complete file stays at `file`
};

struct DownloadError {
  DownloadFailure failure = DownloadFailure::request;
  std::string message;
  long status = 0;
  std::string sha256;
  // For make_folder: the folder that could not be made.
  std::filesystem::path folder;
};

// Downloads `request.url` with `client` into `request.file`. On failure the file is removed unless
// the request keeps it, and after a failed rename (the complete file stays for the next attempt to
// replace).
std::expected<Downloaded, DownloadError> download_to_file(http::Client& client,
                                                          const DownloadRequest& request);

}  // namespace skarnwold
