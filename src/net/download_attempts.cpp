#include "net/download_attempts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "net/download_headers.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// A body smaller than this gets its resume record only when an attempt ends without it.
constexpr std::uint64_t resume_record_body_size = 1024 * 1024;

// Progress is told at most this often, and at least this often while bytes arrive.
constexpr std::chrono::milliseconds progress_shortest_gap{100};
constexpr std::chrono::milliseconds progress_longest_gap{500};

std::string lower_case(std::string text) {
  for (char& letter : text) {
    if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
  }
  return text;
}

}  // namespace

Download::Download(DownloadRequest request, DownloadDisk disk, DownloadTiming& timing)
    : request_(std::move(request)),
      disk_(std::move(disk)),
      timing_(timing),
      retries_(request_.retry, request_.mirrors, timing),
      started_at_(timing.now()),
      record_may_exist_(!request_.in_memory) {}

std::vector<std::string> Download::begin_attempt() {
  attempt_ = Attempt{};
  ++attempts_;
  Kept kept = kept_part();
  retries_.begin(kept.length);
  if (kept.length == 0) return {};
  attempt_.kept = kept.length;
  attempt_.record = std::move(kept.record);
  return {"Range: bytes=" + std::to_string(attempt_.kept) + "-",
          "If-Range: " + attempt_.record->validator};
}

http::HeadHandler Download::head_handler() {
  return [this](const http::Response& head) { return prepare(head); };
}

http::ChunkHandler Download::chunk_handler() {
  return [this](std::string_view chunk) { return receive(chunk); };
}

NextStep Download::end_attempt(http::HttpResult<http::Response> response) {
  const AttemptEnd end = judge(std::move(response));
  if (!attempt_.succeeded) write_unwritten_record();
  if (end == AttemptEnd::finished) {
    if (!attempt_.succeeded && move_to_next_address()) return {};
    error_ = retries_.final_error(std::move(error_), request_.url);
    return {.finished = true};
  }
  if (end == AttemptEnd::start_over) discard();
  retries_.count_attempt(kept_length(), error_);
  if (retries_.without_progress() && move_to_next_address()) return {};
  if (retries_.given_up()) {
    error_ = retries_.final_error(retries_.streak_error(), request_.url);
    return {.finished = true};
  }
  const std::chrono::milliseconds delay = retries_.wait(attempt_.retry_after);
  if (delay.count() > 0 && request_.on_retry_wait) {
    request_.on_retry_wait(RetryWait{.wait = delay, .attempt = attempts_ + 1, .cause = error_});
  }
  return {.wait = delay};
}

Download::Kept Download::kept_part() {
  if (request_.in_memory) return {};
  FoundResumeRecord found = read_resume_record(disk_, request_.file);
  // Anything at the name but no usable record (a link, a folder, an old record) is in the way.
  record_may_exist_ = found.something_there;
  if (!found.record || found.record->url != request_.url || found.record->validator.empty() ||
      found.record->total == 0) {
    return {};
  }
  // A record made for another expected body describes other bytes.
  if (request_.sha256 && found.record->sha256 &&
      !same_sha256_hex(*request_.sha256, *found.record->sha256)) {
    return {};
  }
  if (request_.expected_size && found.record->total != *request_.expected_size) return {};
  const std::uint64_t length = disk_.regular_file_size(request_.file);
  if (length > found.record->total) return {};
  return {length, std::move(found.record)};
}

Download::AttemptEnd Download::judge(http::HttpResult<http::Response> response) {
  Attempt& attempt = attempt_;
  if (attempt.start_over) {
    error_ = {.failure = DownloadFailure::request,
              .message = "the answer did not continue the part kept from before"};
    return AttemptEnd::start_over;
  }
  if (attempt.too_long) {
    // Nothing of the body was read when its announced length was already too long; otherwise the
    // digest is that of the bytes read, one more than expected.
    attempt.mismatch = true;
    if (request_.sha256 && attempt.received > 0) attempt.digest = attempt.hash.finish_hex();
    return end_with({.failure = DownloadFailure::digest,
                     .message = attempt.body_error->message,
                     .sha256 = attempt.digest});
  }
  if (attempt.body_error) return end_with(*std::move(attempt.body_error));
  if (attempt.no_space) return end_with(*std::move(attempt.no_space));
  if (attempt.disk_error && !request_.read_past_disk_errors) {
    return end_with(*std::move(attempt.disk_error));
  }
  if (!response && response.error().cancelled) {
    error_ = {.failure = DownloadFailure::cancelled, .message = response.error().message};
    return AttemptEnd::finished;
  }
  if (!response) {
    const bool during_body = response.error().at == http::FailedAt::body;
    error_ = {.failure = during_body ? DownloadFailure::body : DownloadFailure::request,
              .message = response.error().message,
              .request_kind = response.error().kind};
    return response.error().transient && !attempt.disk_error ? AttemptEnd::retry
                                                             : AttemptEnd::finished;
  }
  if (!attempt.complete_already && !http::is_success(response->status)) {
    error_ = {.failure = DownloadFailure::status, .status = response->status};
    attempt.retry_after = retry_after(response->retry_after);
    return is_transient_status(response->status) ? AttemptEnd::retry : AttemptEnd::finished;
  }
  if (attempt.complete_already) {
    if (std::optional<DownloadError> failure = take_complete_file()) {
      return end_with(*std::move(failure));
    }
  }
  attempt.result_size = attempt.complete_already ? attempt.kept : attempt.received;
  if (request_.sha256) {
    attempt.digest = attempt.hash.finish_hex();
    if (!same_sha256_hex(attempt.digest, *request_.sha256)) {
      attempt.mismatch = true;
      return end_with({.failure = DownloadFailure::digest, .sha256 = attempt.digest});
    }
  }
  if (attempt.in_memory_ready && request_.decode) {
    std::expected<std::string, std::string> decoded = request_.decode(attempt.memory);
    if (!decoded) {
      attempt.mismatch = true;
      return end_with({.failure = DownloadFailure::digest, .message = std::move(decoded.error())});
    }
    attempt.decoded = *std::move(decoded);
  }
  if (attempt.disk_error) return end_with(*std::move(attempt.disk_error));
  if (!attempt.file.is_open() && !attempt.complete_already && !attempt.in_memory_ready) {
    // Every 2xx answer passes through the head handler; should one not, nothing was written.
    return end_with(
        {.failure = DownloadFailure::request, .message = "the answer came without its head"});
  }
  if (attempt.file.is_open()) {
    if (auto closed = attempt.file.close(); !closed) {
      return end_with({.failure = DownloadFailure::write_file,
                       .message = system_error_text(closed.error()),
                       .disk_kind = failure_kind_of_system_error(closed.error())});
    }
  }
  attempt.succeeded = true;
  report(attempt.result_size, true);
  return AttemptEnd::finished;
}

Download::AttemptEnd Download::end_with(DownloadError error) {
  error_ = std::move(error);
  return AttemptEnd::finished;
}

// The file is already whole (a 416 to our range said so): its digest comes from the disk.
std::optional<DownloadError> Download::take_complete_file() {
  attempt_.total = attempt_.kept;
  if (!request_.sha256) return std::nullopt;
  if (!hash_kept_part()) {
    const int error_number = errno;
    return DownloadError{.failure = DownloadFailure::open_file,
                         .message = system_error_text(error_number),
                         .disk_kind = failure_kind_of_system_error(error_number)};
  }
  return std::nullopt;
}

// Feeds the first `kept` bytes of the file to the digest.
bool Download::hash_kept_part() {
  SystemResult<FileDescriptor> input = disk_.open(request_.file, O_RDONLY | O_NOFOLLOW);
  if (!input) {
    errno = input.error();
    return false;
  }
  std::vector<char> block(sha256_file_block_size);
  std::uint64_t remaining = attempt_.kept;
  while (remaining > 0) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, block.size()));
    SystemResult<std::size_t> count = input->read_some(std::span(block.data(), wanted));
    if (!count || *count == 0) {
      errno = count ? EIO : count.error();
      return false;
    }
    attempt_.hash.update(std::string_view(block.data(), *count));
    remaining -= *count;
  }
  return true;
}

// Called with the final answer's head. Decides whether the kept part continues, starts over or
// is already whole, checks the length and the free space, and opens the file.
bool Download::prepare(const http::Response& head) {
  Attempt& attempt = attempt_;
  if (attempt.kept > 0 && head.status == 416) {
    const std::optional<ContentRange> range = parse_content_range(head.content_range);
    if (range && !range->first && range->length == attempt.kept &&
        attempt.kept == attempt.record->total) {
      attempt.complete_already = true;
    } else {
      attempt.start_over = true;
    }
    return false;
  }
  if (!http::is_success(head.status)) return false;
  std::uint64_t start = 0;
  if (head.status == 206) {
    // Only the same bytes may continue the kept part: the same version of the body (its
    // validator), from where the part ends, of the same whole length. A range nobody asked for
    // continues nothing.
    const std::optional<ContentRange> range = parse_content_range(head.content_range);
    if (attempt.kept == 0 || !range || range->first != attempt.kept ||
        range->length != attempt.record->total ||
        !carries_validator(head, attempt.record->validator)) {
      attempt.start_over = true;
      return false;
    }
    start = attempt.kept;
    attempt.total = *range->length;
  } else {
    attempt.total = head.content_length.value_or(0);
  }
  attempt.received = start;

  // A body announced longer than the request knows it to be is not read at all.
  if (request_.expected_size && attempt.total > *request_.expected_size) {
    attempt.too_long = true;
    attempt.body_error = DownloadError{
        .failure = DownloadFailure::digest,
        .message = "the server announced " + std::to_string(attempt.total) + " bytes where " +
                   std::to_string(*request_.expected_size) + " were expected"};
    return false;
  }

  if (request_.in_memory) {
    attempt.memory.clear();
    attempt.memory.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(attempt.total, request_.expected_size.value_or(attempt.total))));
    attempt.in_memory_ready = true;
    return true;
  }

  // Nothing is written when the body cannot fit; a part that is about to be replaced counts as
  // free.
  const std::uint64_t replaced = start == 0 ? disk_.regular_file_size(request_.file) : 0;
  if (attempt.total > start) {
    const std::uint64_t needed = attempt.total - start;
    if (std::optional<std::string> shortfall = check_free_space(
            request_.file.parent_path(), needed > replaced ? needed - replaced : 0)) {
      attempt.no_space = DownloadError{.failure = DownloadFailure::no_space, .message = *shortfall};
      return false;
    }
  }

  const fs::path parent = request_.file.parent_path();
  if (request_.make_folders && !parent.empty()) {
    std::vector<fs::path> missing = missing_folders(parent);
    created_folders_.insert(created_folders_.end(), missing.begin(), missing.end());
    if (Status made = disk_.make_folders(parent); !made) {
      attempt.disk_error = DownloadError{.failure = DownloadFailure::make_folder,
                                         .message = made.error().message,
                                         .disk_kind = made.error().kind,
                                         .folder = parent};
      return request_.read_past_disk_errors;
    }
  }

  if (start > 0) {
    if (request_.sha256 && !hash_kept_part()) {
      attempt.start_over = true;
      return false;
    }
    SystemResult<FileDescriptor> opened = disk_.open(request_.file, O_WRONLY | O_NOFOLLOW);
    if (opened && ::lseek(opened->get(), static_cast<off_t>(start), SEEK_SET) < 0) {
      opened = std::unexpected(errno);
    }
    if (!opened) {
      attempt.start_over = true;
      return false;
    }
    attempt.file = std::move(*opened);
  } else {
    // A fresh file: whatever had this name before (a stale file, or a link that would make us
    // write elsewhere) is replaced rather than written through.
    disk_.unlink(request_.file);
    SystemResult<FileDescriptor> opened =
        disk_.open(request_.file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    if (!opened) {
      attempt.disk_error = DownloadError{.failure = DownloadFailure::open_file,
                                         .message = system_error_text(opened.error()),
                                         .disk_kind = failure_kind_of_system_error(opened.error())};
      return request_.read_past_disk_errors;
    }
    attempt.file = std::move(*opened);
  }
  created_file_ = true;
  remember_record(strong_validator_of(head), start);
  return true;
}

// Keeps the answer's validator and length beside the file, so that a later attempt can ask for
// the rest; without both, any earlier record goes. A continued part keeps the record it was asked
// with: only an answer that carries the same validator continues it. A body of less than
// resume_record_body_size is written down only if its attempt ends without it
// (write_unwritten_record): if the program dies first, asking for it whole again costs little,
// and a patch of many small files is spared a record made and removed for each.
void Download::remember_record(const std::string& validator, std::uint64_t start) {
  if (start > 0) return;
  remove_record();
  if (validator.empty() || attempt_.total == 0) return;
  ResumeRecord record{.url = request_.url, .validator = validator, .total = attempt_.total};
  if (request_.sha256) record.sha256 = lower_case(*request_.sha256);
  if (attempt_.total < resume_record_body_size) {
    attempt_.unwritten_record = std::move(record);
    return;
  }
  write_record(record);
}

void Download::write_record(const ResumeRecord& record) {
  record_may_exist_ = true;
  // Without the record the download still works; it only cannot resume.
  (void)write_resume_record(disk_, request_.file, record);
}

// The attempt ends short of a whole file: what it wrote can be continued.
void Download::write_unwritten_record() {
  if (!attempt_.unwritten_record) return;
  write_record(*attempt_.unwritten_record);
  attempt_.unwritten_record.reset();
}

// After an attempt that failed, the next mirror when the retry policy gives one: the part kept
// from the last address goes, as another host's validator would not continue it.
bool Download::move_to_next_address() {
  std::optional<std::string> next = retries_.next_address(error_, request_.url);
  if (!next) return false;
  discard();
  request_.url = *std::move(next);
  return true;
}

void Download::discard() {
  attempt_.memory.clear();
  if (request_.in_memory) return;
  disk_.unlink(request_.file);
  remove_record();
}

// Removes the resume record, unless the download knows there is none.
void Download::remove_record() {
  if (!record_may_exist_) return;
  disk_.unlink(resume_file_for(request_.file));
  record_may_exist_ = false;
}

bool Download::receive(std::string_view chunk) {
  Attempt& attempt = attempt_;
  // A body longer than the request knows it to be, or than its own announced length, is read only
  // one byte past that length: enough to prove it wrong, and never a disk filled with it.
  std::optional<std::uint64_t> bound = request_.expected_size;
  if (!bound && attempt.total > 0) bound = attempt.total;
  if (bound && attempt.received + chunk.size() > *bound) {
    chunk = chunk.substr(0, static_cast<std::size_t>(*bound + 1 - attempt.received));
    if (request_.expected_size) {
      attempt.too_long = true;
      attempt.body_error = DownloadError{
          .failure = DownloadFailure::digest,
          .message = "the body is longer than the " + std::to_string(*bound) + " bytes expected"};
    } else {
      attempt.body_error =
          DownloadError{.failure = DownloadFailure::body,
                        .message = "the body is longer than the " + std::to_string(*bound) +
                                   " bytes the server announced"};
    }
  }
  const bool cut = attempt.body_error.has_value();
  if (request_.sha256) attempt.hash.update(chunk);
  attempt.received += chunk.size();
  if (attempt.in_memory_ready) attempt.memory.append(chunk);
  if (attempt.file.is_open()) {
    if (auto written = attempt.file.write_all(chunk); !written) {
      attempt.disk_error =
          DownloadError{.failure = DownloadFailure::write_file,
                        .message = system_error_text(written.error()),
                        .disk_kind = failure_kind_of_system_error(written.error())};
      attempt.file = FileDescriptor();
      if (!request_.read_past_disk_errors) return false;
    }
  }
  if (cut) return false;
  report(attempt.received, false);
  return true;
}

// Progress never goes back (a retry that starts over counts again from zero underneath), never
// passes a known total, and is paced by the download's clock.
void Download::report(std::uint64_t received, bool last) {
  if (!request_.on_progress) return;
  if (attempt_.total > 0) received = std::min(received, attempt_.total);
  if (received <= reported_) return;
  const DownloadTiming::TimePoint now = timing_.now();
  if (!last) {
    if (reported_at_ && now - *reported_at_ < progress_shortest_gap) return;
    const bool step_reached = received - reported_ >= request_.progress_step;
    const bool long_silent = now - reported_at_.value_or(started_at_) >= progress_longest_gap;
    if (!step_reached && !long_silent) return;
  }
  request_.on_progress(received, attempt_.total);
  reported_ = received;
  reported_at_ = now;
}

std::expected<Downloaded, DownloadError> Download::finish(std::vector<fs::path>* leftover_folders) {
  Attempt& attempt = attempt_;
  attempt.file = FileDescriptor();
  if (attempt.succeeded && request_.in_memory) {
    return Downloaded{.size = attempt.result_size,
                      .announced = attempt.total,
                      .sha256 = attempt.digest,
                      .body = std::move(attempt.memory),
                      .decoded = std::move(attempt.decoded),
                      .url = request_.url};
  }
  if (attempt.succeeded) {
    if (!request_.target.empty()) {
      if (SystemResult<void> renamed = disk_.rename(request_.file, request_.target); !renamed) {
        // The complete file stays, and the next attempt replaces it.
        remove_record();
        return std::unexpected(
            DownloadError{.failure = DownloadFailure::rename,
                          .message = system_error_text(renamed.error()),
                          .disk_kind = failure_kind_of_system_error(renamed.error())});
      }
      remove_record();
    } else if (!request_.keep_for_next_call) {
      remove_record();
    } else {
      // The whole file stays for the caller's next call, which finds it complete.
      write_unwritten_record();
    }
    return Downloaded{.size = attempt.result_size,
                      .announced = attempt.total,
                      .sha256 = attempt.digest,
                      .url = request_.url};
  }
  const bool request_failed =
      error_.failure == DownloadFailure::request || error_.failure == DownloadFailure::body ||
      error_.failure == DownloadFailure::status || error_.failure == DownloadFailure::cancelled;
  // A cancel keeps a part that the next call can resume, whatever the request says for other
  // failures: the player asked to stop, not to throw away what arrived.
  const bool resumable = error_.failure == DownloadFailure::cancelled && kept_length() > 0;
  if (attempt.mismatch || !(request_.keep_for_next_call || resumable)) {
    if (created_file_ || attempt.mismatch) discard();
    // The folders made for the file go when the file was never good: a failed request or a
    // digest that differs.
    if (request_failed || attempt.mismatch) {
      for (const fs::path& folder : created_folders_) {
        if (leftover_folders != nullptr) {
          leftover_folders->push_back(folder);
        } else {
          disk_.remove_folder(folder);
        }
      }
    }
  }
  return std::unexpected(error_);
}

void Download::abandon(std::vector<fs::path>& leftover_folders) {
  attempt_.file = FileDescriptor();
  write_unwritten_record();
  attempt_.succeeded = false;
  attempt_.mismatch = false;
  error_ = {.failure = DownloadFailure::request, .message = "stopped"};
  (void)finish(&leftover_folders);
}

std::expected<Downloaded, DownloadError> Download::cancel(std::vector<fs::path>* leftover_folders) {
  attempt_.file = FileDescriptor();
  write_unwritten_record();
  attempt_.succeeded = false;
  attempt_.mismatch = false;
  error_ = {.failure = DownloadFailure::cancelled, .message = "cancelled"};
  return finish(leftover_folders);
}

std::expected<Downloaded, DownloadError> download_with(DownloadTransport& transport,
                                                       DownloadTiming& timing,
                                                       const CancelFlag* cancel,
                                                       const DownloadRequest& request) {
  Download download(request, DownloadDisk(request.root), timing);
  for (;;) {
    if (is_cancelled(cancel)) return download.cancel();
    const std::vector<std::string> headers = download.begin_attempt();
    const NextStep next = download.end_attempt(transport.get(
        download.request().url, headers, download.head_handler(), download.chunk_handler()));
    if (next.finished) return download.finish();
    // The wait before the next attempt ends at once when the player cancels.
    if (timing.wait(next.wait, cancel)) return download.cancel();
  }
}

std::expected<Downloaded, DownloadError> download_to_file(http::Client& client,
                                                          const DownloadRequest& request) {
  ClientTransport transport(client);
  return download_with(transport, system_download_timing(), client.cancel_flag(), request);
}

}  // namespace skarnwold
