#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"

// The one way the launcher downloads to a file: request, stream, SHA-256, progress, file, flush,
// rename, with resume, retries and a free-space check. The patch files, the mod packs and the
// client archive all come through here; each command words the outcome in its own texts.
//
// Resume: when the server names a version of the body (ETag, else Last-Modified), that validator
// is kept beside the file in a small file (resume_file_for) while the body arrives. A later
// attempt, in the same call or another, asks for the rest with "Range: bytes=N-" and "If-Range".
// A 206 that continues at N extends the file (the digest is rebuilt by reading the kept part); a
// 200 starts over; a 416 saying the body is exactly N bytes long means the file is already
// complete; any other answer to the range starts over. Without a validator nothing is resumed.
namespace skarnwold {

struct RetryPolicy {
  // Give up after this many attempts in a row that added nothing to the file.
  int attempts_without_progress = 5;
  // After an attempt that added to the file the next one starts at once. After one that did not,
  // the wait starts at `first_delay` and doubles with each further such attempt (with a quarter of
  // random jitter either way) up to `longest_delay`, which also caps Retry-After.
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds longest_delay{60000};
};

struct DownloadRequest {
  std::string url;
  // When not empty, a folder above `file` and `target` that every file and folder operation of
  // the download stays beneath, whatever links are on disk (see BeneathFolder); the folder itself
  // is made when missing.
  std::filesystem::path root;
  // Where the body is written. A link at this name is removed, never written through.
  std::filesystem::path file;
  // When not empty, `file` is renamed over this path once every check has passed.
  std::filesystem::path target;
  // When set, the body's SHA-256 must be this digest (hexadecimal, either case).
  std::optional<std::string> sha256;
  // Create the missing folders above `file` once the answer is known to be good, and remove those
  // that are still empty when the download fails.
  bool make_folders = false;
  // After a failed write, go on reading and hashing the body, so that a failed read, an error
  // status or a digest mismatch is reported before the trouble on disk. Otherwise the transfer
  // ends at the first failed write.
  bool read_past_disk_errors = false;
  // Keep the file and its validator when the download fails or ends without a target, so that the
  // next call resumes it or finds it complete; the caller removes both with discard_download once
  // it is done with the file. Otherwise a failure removes what arrived (a digest mismatch always
  // does).
  bool keep_for_next_call = false;
  // Called as the body arrives with the bytes so far and the whole length (0 when unknown), each
  // time more than `progress_step` bytes arrived since the last call. The count never goes back,
  // across retries too, and never passes a known length.
  std::function<void(std::uint64_t received, std::uint64_t total)> on_progress;
  std::uint64_t progress_step = 0;
  RetryPolicy retry;
};

// What a finished download was.
struct Downloaded {
  std::uint64_t size = 0;       // bytes in the file
  std::uint64_t announced = 0;  // the whole length the server gave, 0 when none
  std::string sha256;           // the body's digest; empty when no digest was asked for
};

// Where a download failed. The checks come in this order: request and body, status, digest, and
// only then the disk (with read_past_disk_errors) or the disk first (without).
enum class DownloadFailure {
  request,   // before the final answer's head: message is libcurl's text
  body,      // while the body was read: message is libcurl's text (or that it stalled)
  status,    // an answer that is not 2xx: `status` holds it
  digest,    // the body's digest is not the expected one: `sha256` holds what came
  no_space,  // the file system cannot hold the body: message says where, what is needed and
             // what is free, such as "not enough free space in /games: 301 MB needed, 64 MB free"
  make_folder,  // a folder above the file could not be made: message is the system's text
  open_file,    // the file could not be created
  write_file,   // a write to it or its close failed
  rename,       // the rename over `target` failed; the complete file stays at `file`
  cancelled,    // the client's cancel flag was set; what arrived stays for the next call
};

struct DownloadError {
  DownloadFailure failure = DownloadFailure::request;
  std::string message;
  long status = 0;
  std::string sha256;
  // For make_folder: the folder that could not be made.
  std::filesystem::path folder;
};

// What the player reads after stopping a download of the client or a pack.
inline constexpr std::string_view download_cancelled_text =
    "Download cancelled. What has arrived is kept; Retry continues from there.";

// How an archive download words its failures: a prefix for each kind, the text after it. A
// request failure reads "REQUEST_PREFIX" + libcurl's text, a status STATUS_PREFIX + "404 Not
// Found", a failed create OPEN_PREFIX + the system's text, and every other disk trouble (space
// included) WRITE_PREFIX + its text.
struct DownloadWording {
  std::string_view request = "download: ";
  std::string_view body = "stream: ";
  std::string_view status;
  std::string_view open_file;
  std::string_view write_file;
  // The whole text of a cancelled download.
  std::string_view cancelled = download_cancelled_text;
};
std::string download_error_text(const DownloadError& error, const DownloadWording& wording);

// Downloads `request.url` with `client` into `request.file`, retrying transient failures (see
// http::RequestError::transient, and the statuses 408, 429, 500, 502, 503 and 504) with resume and
// backoff. After a failed rename the complete file stays for the next attempt to replace.
//
// When the client's cancel flag (http::ClientOptions::cancel) is set, the transfer, or the wait
// before the next attempt, ends at once with DownloadFailure::cancelled. What arrived stays with
// its validator whatever keep_for_next_call says, so that the next call resumes it; a part that
// cannot be resumed (the server named no validator) is treated as after any other failure. The
// part never takes the target's name: only a later download that checks it whole renames it.
std::expected<Downloaded, DownloadError> download_to_file(http::Client& client,
                                                          const DownloadRequest& request);

// How many transfers download_many keeps in flight.
struct ParallelLimits {
  // Connections to one host, each carrying one transfer at a time (HTTP/1.1).
  long connections = 8;
  // Transfers at once when the host turns out to offer HTTP/2: streams of one connection.
  long streams = 32;
};

// Where download_many stopped: the first request, in the order given, that failed, and how.
struct ManyDownloadsError {
  std::size_t index = 0;
  DownloadError error;
};

// Makes the request of one index just before it starts, or fails for it (a bad address).
using RequestMaker =
    std::function<std::expected<DownloadRequest, DownloadError>(std::size_t index)>;

// Downloads `count` requests, each exactly as download_to_file would (resume, retries, checks,
// rename), several at once over connections shared by Clients made with `options`, every body
// streamed to its file. Requests are made one by one through `request_for` as they start, so
// memory holds only those started and not yet finished. Downloads are finished in index order:
// each is renamed over its target and then `on_finished(index, ...)` is called, only once every
// earlier one succeeded. The call ends at the first request in that order that fails, with its
// error: every request before it is finished and in place, and those after it are stopped and
// tidied away as a failed request is (nothing of them is put in place). Requests that write the
// same file run one after the other. When the options' cancel flag is set, every transfer stops
// and the call ends with DownloadFailure::cancelled for the first request not yet in place; what
// each stopped request received stays for the next call as download_to_file keeps it.
std::expected<void, ManyDownloadsError> download_many(
    const http::ClientOptions& options, std::size_t count, const RequestMaker& request_for,
    const std::function<void(std::size_t index, const Downloaded& downloaded)>& on_finished,
    ParallelLimits limits = {});

// The small file beside a download that holds its validator.
// Its name fits the file system's limit even beside a file whose own name is at the limit.
std::filesystem::path resume_file_for(const std::filesystem::path& file);

// Removes a download's file and its validator; beneath `root` when it is not empty.
void discard_download(const std::filesystem::path& file, const std::filesystem::path& root = {});

// A file about to be written over whatever is at `path` now.
struct PlannedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// The most that writing these files adds to the disk at any moment, when each new file is
// written beside the one it replaces and then renamed over it: every file that grows grows, and
// the largest replaced file stands beside its new content until the rename.
std::uint64_t space_needed(const std::vector<PlannedFile>& files);

// "301 MB", "8.40 GB": a size as a person reads it (decimal units).
std::string readable_size(std::uint64_t bytes);

// The bytes free for an ordinary user on the file system that holds `path` (or its nearest
// existing parent); nothing when it cannot be told.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

// Nothing when `needed` bytes fit on the file system of `folder`, otherwise the text
// "not enough free space in FOLDER: NEEDED needed, FREE free".
std::optional<std::string> check_free_space(const std::filesystem::path& folder,
                                            std::uint64_t needed);

}  // namespace skarnwold
