#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/disk_space.h"
#include "base/failure_kind.h"
#include "net/http.h"

// The one way the launcher downloads to a file: request, stream, SHA-256, progress, file, flush,
// rename, with resume, retries and a free-space check. The patch files, the mod packs and the
// client archive all come through here; each command words the outcome in its own texts.
//
// Resume: when the server names a version of the body that HTTP calls strong (a strong ETag, else
// a Last-Modified at least a second older than the answer's Date) and its whole length, both are
// kept beside the file in a small file (resume_file_for) while the body arrives, with the expected
// digest when the request names one. A later attempt, in the same call or another, asks for the
// rest with "Range: bytes=N-" and "If-Range". Only a 206 that carries the same validator, starts
// at N and gives the same whole length extends the file (the digest is rebuilt by reading the kept
// part); a 200 starts over; a 416 saying the body is exactly the recorded N bytes long means the
// file is already complete. Any other answer to the range, and a 206 to a request that asked for
// no range, drops the kept part and counts as an attempt without progress, with its wait. Without
// a validator and a length nothing is resumed.
//
// The parts of this path live in their own files: the disk adapter (download_disk.h), the reading
// of answers' heads (download_headers.h), the resume record (resume_record.h), the attempts
// (download_attempts.h), what comes between them: the next address, the wait and when to give up
// (download_retries.h), the clock and the waits (download_timing.h), the parallel scheduler
// (download_many.cpp) and the free-space sums (disk_space.h).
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

// Where a download failed. The checks come in this order: request and body, status, digest, and
// only then the disk (with read_past_disk_errors) or the disk first (without).
enum class DownloadFailure {
  request,   // before the final answer's head: message is libcurl's text
  body,      // while the body was read: message is libcurl's text (or that it stalled)
  status,    // an answer that is not 2xx: `status` holds it
  digest,    // the body's digest is not the expected one: `sha256` holds what came; or the body
             // is longer than the request's expected_size: `sha256` holds the digest of its first
             // expected_size + 1 bytes, or is empty (with a message) when the announced length
             // was already too long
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
  // For request and body: what kind of trouble the HTTP client met.
  http::RequestErrorKind request_kind = http::RequestErrorKind::other;
  // For make_folder, open_file, write_file and rename: the kind of the system's error (a full
  // disk, a busy file), set from its errno where it happened.
  FailureKind disk_kind = FailureKind::unknown;
  long status = 0;
  std::string sha256;
  // For make_folder: the folder that could not be made.
  std::filesystem::path folder;
  // When the request has mirrors: the address that failed. When every address failed for a
  // reason on the host's side, the error is the first address's and these are the later ones', in
  // the order they were asked.
  std::string url;
  std::vector<DownloadError> later_addresses;
};

// What on_retry_wait hears before a wait between two attempts.
struct RetryWait {
  std::chrono::milliseconds wait{0};
  // The attempt that comes after the wait: 2 for the first retry.
  int attempt = 0;
  // What ended the last attempt.
  DownloadError cause;
};

struct DownloadRequest {
  std::string url;
  // Other addresses of the same body (mirrors), tried in order after `url`: an attempt that ends
  // without adding to the file for a reason on the host's side (no answer, a cut, an error status,
  // a digest mismatch) moves on to the next address at once, with nothing kept from the last one.
  // The last address gets the whole retry policy.
  std::vector<std::string> mirrors;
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
  // When set, the body's length. A longer body is read only up to this size and one byte more
  // and fails as a digest mismatch; an announced length above it fails so at once, with nothing
  // read.
  std::optional<std::uint64_t> expected_size;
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
  // Keep the body in memory (Downloaded::body) instead of writing it to a file: for small objects
  // that the caller checks and uses at once. No file, folder or record is touched (`root`, `file`,
  // `target` and the disk options are not used), and nothing is resumed.
  bool in_memory = false;
  // For a body kept in memory, once it passed the checks above: what the caller makes of it
  // (Downloaded::decoded, such as an object unpacked and proven against its digest), or why it is
  // not the body asked for. A refused body fails as a digest mismatch at its address, so the next
  // address is asked at once.
  std::function<std::expected<std::string, std::string>(std::string_view body)> decode;
  // Called as the body arrives with the bytes so far and the whole length (0 when unknown): when
  // `progress_step` bytes arrived since the last call, or at least 500 ms passed since it while
  // bytes arrive, and never sooner than 100 ms after it, apart from a last call when the body is
  // complete. The count never goes back, across retries too, and never passes a known length.
  std::function<void(std::uint64_t received, std::uint64_t total)> on_progress;
  std::uint64_t progress_step = 0;
  // Called just before each wait between two attempts (not when the next starts at once).
  std::function<void(const RetryWait&)> on_retry_wait;
  RetryPolicy retry;
};

// What a finished download was.
struct Downloaded {
  std::uint64_t size = 0;       // bytes in the file
  std::uint64_t announced = 0;  // the whole length the server gave, 0 when none
  std::string sha256;           // the body's digest; empty when no digest was asked for
  std::string body;             // the body, for a request kept in memory
  std::string decoded;          // what the request's decode made of it
  // The address that served the body: the request's, or the mirror it moved on to.
  std::string url;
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
// After a failure at every address of a request with mirrors, the later addresses' follow the
// first one's, each as "; ADDRESS: " and its text.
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
  // The most requests started and not yet put in place (in flight, waiting between attempts, or
  // complete and waiting for an earlier one): twice the most in flight. While this many are
  // started no new one starts, so that a slow first file cannot make the call hold a file and a
  // descriptor for every other one.
  std::size_t window() const { return window_for(std::max(connections, streams)); }
  // When not 0, the most requests started and not yet put in place, in place of twice the most in
  // flight: for bodies kept in memory, whose waiting ones hold memory.
  std::size_t most_started = 0;
  std::size_t window_for(long in_flight) const {
    return most_started != 0
               ? std::max<std::size_t>(most_started, static_cast<std::size_t>(in_flight))
               : 2 * static_cast<std::size_t>(in_flight);
  }
};

// Where download_many stopped: the first request, in the order given, that failed, and how.
struct ManyDownloadsError {
  std::size_t index = 0;
  DownloadError error;
};

// Makes the request of one index just before it starts, or fails for it (a bad address).
using RequestMaker =
    std::function<std::expected<DownloadRequest, DownloadError>(std::size_t index)>;

// Called for each download once it is in place, in index order. An error ends download_many as if
// that download had failed with it (what it put in place stays; the caller tidies it if need be).
// It may take the body of a download kept in memory.
using FinishedHandler =
    std::function<std::optional<DownloadError>(std::size_t index, Downloaded& downloaded)>;

// Downloads `count` requests, each exactly as download_to_file would (resume, retries, checks,
// rename, each request's own callbacks), several at once over connections shared by Clients made
// with `options`, every body streamed to its file. Requests are made one by one through
// `request_for` as they start, so memory holds only those started and not yet finished, at most
// limits.window() of them; the requests beneath one root folder share its descriptor. Downloads are
// finished in index order: each is renamed over its target and then `on_finished(index, ...)` is
// called, only once every earlier one succeeded. The call ends at the first request in that order
// that fails, with its error: every request before it is finished and in place, and those after it
// are stopped and tidied away as a failed request is (nothing of them is put in place). Requests
// that write the same file run one after the other. When the options' cancel flag is set, every
// transfer stops and the call ends with DownloadFailure::cancelled for the first request not yet in
// place; what each stopped request received stays for the next call as download_to_file keeps it.
std::expected<void, ManyDownloadsError> download_many(const http::ClientOptions& options,
                                                      std::size_t count,
                                                      const RequestMaker& request_for,
                                                      const FinishedHandler& on_finished,
                                                      ParallelLimits limits = {});

// The temporary file a download is written to before it is renamed over `target`: the whole file
// name with ".skarnwold-tmp" appended ("zone.s3d.skarnwold-tmp"). It belongs to that one name: two
// names of one folder differ in their temporary names too, since appending the same suffix keeps
// them apart, and a name near the file system's limit is shortened with a digest of the whole
// name (temporary_name_for). An earlier form replaced the extension, so that "zone.s3d" and
// "zone.eqg" shared one; the cleanup of stale temporary files still finds those by the extension.
std::filesystem::path temporary_file_path(const std::filesystem::path& target);

// The small file beside a download that holds its validator.
// Its name fits the file system's limit even beside a file whose own name is at the limit.
std::filesystem::path resume_file_for(const std::filesystem::path& file);

// Removes a download's file and its validator; beneath `root` when it is not empty.
void discard_download(const std::filesystem::path& file, const std::filesystem::path& root = {});

}  // namespace skarnwold
