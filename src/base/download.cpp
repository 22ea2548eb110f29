#include "base/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "base/beneath.h"
#include "base/cancel.h"
#include "base/file_descriptor.h"
#include "base/files.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// A body smaller than this gets its resume record only when an attempt ends without it.
constexpr std::uint64_t resume_record_body_size = 1024 * 1024;

// The folders on the way to `folder` that do not exist yet, deepest first.
std::vector<fs::path> missing_folders(fs::path folder) {
  std::vector<fs::path> missing;
  struct stat status;
  while (!folder.empty() && folder != folder.parent_path() &&
         ::lstat(folder.c_str(), &status) != 0 && errno == ENOENT) {
    missing.push_back(folder);
    folder = folder.parent_path();
  }
  return missing;
}

// One generator for each thread, seeded once: making a std::random_device costs more than the rest
// of a small file's download does.
std::mt19937& random_generator() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return generator;
}

// Where a download touches the disk: plain paths, or, when the request names a root folder,
// every open, folder, rename and removal resolved beneath that folder so that no link on disk can
// carry it elsewhere. Paths stay absolute for the callers' texts; they are made relative here.
class Disk {
 public:
  explicit Disk(fs::path root) : root_(std::move(root)) {}

  SystemResult<FileDescriptor> open(const fs::path& path, int flags, mode_t mode = 0666) {
    if (root_.empty()) return FileDescriptor::open(path, flags, mode);
    const BeneathFolder* folder = TRY(opened_pointer());
    return folder->open(relative(path), flags, mode);
  }

  void unlink(const fs::path& path) {
    if (root_.empty()) {
      ::unlink(path.c_str());
    } else if (SystemResult<const BeneathFolder*> folder = opened_pointer(); folder) {
      (void)(*folder)->unlink(relative(path));
    }
  }

  std::optional<struct stat> status(const fs::path& path) {
    struct stat result;
    if (root_.empty()) {
      if (::lstat(path.c_str(), &result) != 0) return std::nullopt;
      return result;
    }
    SystemResult<const BeneathFolder*> folder = opened_pointer();
    if (!folder) return std::nullopt;
    SystemResult<struct stat> found = (*folder)->status(relative(path));
    if (!found) return std::nullopt;
    return *found;
  }

  // Creates `folder` and the folders above it; the root itself is made the ordinary way.
  Status make_folders(const fs::path& folder) {
    if (root_.empty() || !is_below_root(folder)) return create_folders(folder);
    TRY_STATUS(create_folders(root_));
    SystemResult<const BeneathFolder*> beneath = opened_pointer();
    if (!beneath) return fail(system_error_text(beneath.error()));
    if (SystemResult<void> made = (*beneath)->make_folders(relative(folder)); !made) {
      return fail(system_error_text(made.error()));
    }
    return {};
  }

  void remove_folder(const fs::path& folder) {
    if (root_.empty() || !is_below_root(folder)) {
      ::rmdir(folder.c_str());
    } else if (SystemResult<const BeneathFolder*> beneath = opened_pointer(); beneath) {
      (void)(*beneath)->remove_folder(relative(folder));
    }
  }

  SystemResult<void> rename(const fs::path& from, const fs::path& to) {
    if (root_.empty()) {
      if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
      return {};
    }
    const BeneathFolder* folder = TRY(opened_pointer());
    return folder->rename(relative(from), relative(to));
  }

  // Writes a small file whole, by a temporary name and a rename, so that it is the old or the new
  // content.
  bool write_small_file(const fs::path& path, std::string_view content) {
    if (root_.empty()) return static_cast<bool>(write_file_atomically(path, content));
    const fs::path temporary =
        path.parent_path() /
        temporary_name_for(path.filename().string(), ".",
                           "." + std::to_string(random_generator()()) + ".tmp");
    SystemResult<FileDescriptor> file = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    if (!file) return false;
    SystemResult<void> written = file->write_all(content);
    if (written) written = file->close();
    if (written) written = rename(temporary, path);
    if (!written) unlink(temporary);
    return static_cast<bool>(written);
  }

 private:
  bool is_below_root(const fs::path& path) const {
    const fs::path inside = relative(path);
    return !inside.empty() && inside != "." && *inside.begin() != "..";
  }
  fs::path relative(const fs::path& path) const { return path.lexically_relative(root_); }

  SystemResult<const BeneathFolder*> opened_pointer() {
    if (!folder_) {
      SystemResult<BeneathFolder> opened = BeneathFolder::open(root_);
      if (!opened) return std::unexpected(opened.error());
      folder_ = std::move(*opened);
    }
    return &*folder_;
  }

  fs::path root_;
  std::optional<BeneathFolder> folder_;
};

// Digests as hexadecimal text, in either case.
bool same_digest(std::string_view computed, std::string_view expected) {
  auto lower = [](char letter) {
    return letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
  };
  return std::equal(computed.begin(), computed.end(), expected.begin(), expected.end(),
                    [&](char a, char b) { return lower(a) == lower(b); });
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A Content-Range value: "bytes FIRST-LAST/LENGTH" (LENGTH may be "*"), or "bytes */LENGTH" for a
// range that cannot be served.
struct ContentRange {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> length;
};

std::optional<ContentRange> parse_content_range(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ContentRange range;
  const std::string_view span = text.substr(0, slash);
  const std::string_view length = text.substr(slash + 1);
  if (length != "*") {
    range.length = parse_number(length);
    if (!range.length) return std::nullopt;
  }
  if (span != "*") {
    const std::size_t dash = span.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    range.first = parse_number(span.substr(0, dash));
    if (!range.first || !parse_number(span.substr(dash + 1))) return std::nullopt;
  }
  return range;
}

// The validator of an answer for If-Range: a strong ETag, else Last-Modified; empty when the
// answer has neither (a weak ETag cannot be used for a range).
std::string validator_of(const http::Response& head) {
  if (!head.etag.empty()) return head.etag.starts_with("W/") ? std::string() : head.etag;
  return head.last_modified;
}

bool is_transient_status(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

// Retry-After in seconds; the date form is not used (the backoff applies).
std::optional<std::chrono::milliseconds> retry_after(std::string_view text) {
  const std::optional<std::uint64_t> seconds = parse_number(text);
  if (!seconds) return std::nullopt;
  return std::chrono::milliseconds(std::min<std::uint64_t>(*seconds, 86400) * 1000);
}

// What the file beside a download records: the address and the validator its bytes came with.
struct ResumeRecord {
  std::string url;
  std::string validator;
};

// How one attempt ended, when it did not end in a final outcome.
enum class AttemptEnd {
  finished,    // `result` holds the outcome (success or a failure that is not retried)
  retry,       // a transient failure: try again after a wait
  start_over,  // the kept part cannot be continued: drop it and ask again at once
};

// What follows an attempt: the download is over (finish() tells how), or another attempt comes
// after a wait.
struct NextStep {
  bool finished = false;
  std::chrono::milliseconds wait{0};
};

// One download as a series of attempts, each one request. Whoever runs the request (a Client on
// its own, or a Multi beside others) asks begin_attempt() for its header lines, passes the answer
// through on_head() and on_chunk(), hands its outcome to end_attempt(), and calls finish() once
// that says the download is over. Every check, the resume, the retry policy and the tidying up
// live here, so that a download behaves the same however it is driven.
class Download {
 public:
  explicit Download(DownloadRequest request) : request_(std::move(request)), disk_(request_.root) {}
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  const DownloadRequest& request() const { return request_; }

  // Starts an attempt and returns its header lines: a range for the part kept from before, if any.
  std::vector<std::string> begin_attempt() {
    reset_attempt();
    Kept kept = kept_part();
    if (!begun_) {
      best_ = kept.length;
      begun_ = true;
    }
    if (kept.length > 0) {
      kept_ = kept.length;
      validator_ = std::move(kept.validator);
      return {"Range: bytes=" + std::to_string(kept_) + "-", "If-Range: " + validator_};
    }
    return {};
  }

  http::HeadHandler head_handler() {
    return [this](const http::Response& head) { return prepare(head); };
  }
  http::ChunkHandler chunk_handler() {
    return [this](std::string_view chunk) { return receive(chunk); };
  }

  // Judges the attempt that ended with `response`. A transient failure is retried after a wait,
  // a kept part that cannot be continued is dropped and asked for again at once.
  NextStep end_attempt(http::HttpResult<http::Response> response) {
    const AttemptEnd end = judge(std::move(response));
    if (!succeeded_) write_unwritten_record();
    if (end == AttemptEnd::finished) return {.finished = true};
    if (end == AttemptEnd::start_over) {
      discard(request_.file);
      return {};
    }
    const std::uint64_t length = kept_length();
    if (length > best_) {
      best_ = length;
      misses_ = 0;
    } else {
      ++misses_;
    }
    // A run of attempts without progress ends with the error that began it: a later try that
    // cannot even connect says less about the trouble than the cut that started it.
    if (misses_ <= 1) streak_error_ = error_;
    if (misses_ >= request_.retry.attempts_without_progress) {
      error_ = streak_error_;
      return {.finished = true};
    }
    // An attempt that added to the file is followed at once: the link was working. After one
    // that did not, the wait grows from the first delay, with jitter; the server's Retry-After
    // comes first.
    std::chrono::milliseconds delay{0};
    if (misses_ > 0) delay = request_.retry.first_delay * (1LL << std::min(misses_ - 1, 20));
    delay = std::min(delay, request_.retry.longest_delay);
    std::uniform_real_distribution<double> jitter(0.75, 1.25);
    delay = std::chrono::milliseconds(
        static_cast<std::int64_t>(static_cast<double>(delay.count()) * jitter(random_generator())));
    if (retry_after_) delay = std::min(*retry_after_, request_.retry.longest_delay);
    return {.wait = delay};
  }

  // Once end_attempt() said the download is over: whether it failed.
  bool failed() const { return !succeeded_; }

 private:
  // The length of a regular file at `path` (a link or anything else counts as nothing).
  std::uint64_t regular_file_size(const fs::path& path) {
    const std::optional<struct stat> status = disk_.status(path);
    if (!status || !S_ISREG(status->st_mode)) return 0;
    return static_cast<std::uint64_t>(status->st_size);
  }

  std::optional<ResumeRecord> read_resume_record(const fs::path& file) {
    SystemResult<FileDescriptor> input = disk_.open(resume_file_for(file), O_RDONLY | O_NOFOLLOW);
    // Anything at the name but nothing at all (a link, a folder) is in the way of a record.
    record_may_exist_ = input || input.error() != ENOENT;
    if (!input) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
      SystemResult<std::size_t> count = input->read_some(buffer);
      if (!count) return std::nullopt;
      if (*count == 0) break;
      text.append(buffer, *count);
      // The record is a few hundred bytes; anything far larger is not one of ours.
      if (text.size() > 64 * 1024) return std::nullopt;
    }
    Result<Json> json = parse_json(text);
    if (!json || !json->is_object()) return std::nullopt;
    const auto url = json->find("url");
    const auto validator = json->find("validator");
    if (url == json->end() || validator == json->end() || !url->is_string() ||
        !validator->is_string()) {
      return std::nullopt;
    }
    return ResumeRecord{url->get<std::string>(), validator->get<std::string>()};
  }

  void discard(const fs::path& file) {
    disk_.unlink(file);
    remove_record();
  }

  // Removes the resume record, unless the download knows there is none.
  void remove_record() {
    if (!record_may_exist_) return;
    disk_.unlink(resume_file_for(request_.file));
    record_may_exist_ = false;
  }

  // What the file holds that a range request may continue, and the validator to ask with: nothing
  // without a record of the same address with a validator.
  struct Kept {
    std::uint64_t length = 0;
    std::string validator;
  };
  Kept kept_part() {
    const std::optional<ResumeRecord> record = read_resume_record(request_.file);
    if (!record || record->url != request_.url || record->validator.empty()) return {};
    return {regular_file_size(request_.file), record->validator};
  }
  std::uint64_t kept_length() { return kept_part().length; }

  // How the attempt that ended with `response` went.
  AttemptEnd judge(http::HttpResult<http::Response> response) {
    if (start_over_) return AttemptEnd::start_over;
    if (no_space_) return end_with(*std::move(no_space_));
    if (disk_error_ && !request_.read_past_disk_errors) return end_with(*std::move(disk_error_));
    if (!response && response.error().cancelled) {
      error_ = {.failure = DownloadFailure::cancelled, .message = response.error().message};
      return AttemptEnd::finished;
    }
    if (!response) {
      const bool during_body = response.error().at == http::FailedAt::body;
      error_ = {.failure = during_body ? DownloadFailure::body : DownloadFailure::request,
                .message = response.error().message};
      return response.error().transient && !disk_error_ ? AttemptEnd::retry : AttemptEnd::finished;
    }
    if (!complete_already_ && !http::is_success(response->status)) {
      error_ = {.failure = DownloadFailure::status, .status = response->status};
      retry_after_ = retry_after(response->retry_after);
      return is_transient_status(response->status) ? AttemptEnd::retry : AttemptEnd::finished;
    }
    if (complete_already_) {
      if (std::optional<DownloadError> failure = take_complete_file()) {
        return end_with(*std::move(failure));
      }
    }
    result_size_ = complete_already_ ? kept_ : received_;
    if (request_.sha256) {
      digest_ = hash_.finish_hex();
      if (!same_digest(digest_, *request_.sha256)) {
        mismatch_ = true;
        return end_with({.failure = DownloadFailure::digest, .sha256 = digest_});
      }
    }
    if (disk_error_) return end_with(*std::move(disk_error_));
    if (!file_.is_open() && !complete_already_) {
      // Every 2xx answer passes through the head handler; should one not, nothing was written.
      return end_with(
          {.failure = DownloadFailure::request, .message = "the answer came without its head"});
    }
    if (file_.is_open()) {
      if (auto closed = file_.close(); !closed) {
        return end_with(
            {.failure = DownloadFailure::write_file, .message = system_error_text(closed.error())});
      }
    }
    succeeded_ = true;
    return AttemptEnd::finished;
  }

  void reset_attempt() {
    file_ = FileDescriptor();
    hash_ = Sha256();
    kept_ = 0;
    validator_.clear();
    received_ = 0;
    total_ = 0;
    start_over_ = false;
    complete_already_ = false;
    no_space_.reset();
    disk_error_.reset();
    retry_after_.reset();
    unwritten_validator_.clear();
    succeeded_ = false;
    mismatch_ = false;
  }

  AttemptEnd end_with(DownloadError error) {
    error_ = std::move(error);
    return AttemptEnd::finished;
  }

  // The file is already whole (a 416 to our range said so): its digest comes from the disk.
  std::optional<DownloadError> take_complete_file() {
    total_ = kept_;
    if (!request_.sha256) return std::nullopt;
    if (!hash_kept_part()) {
      return DownloadError{.failure = DownloadFailure::open_file,
                           .message = system_error_text(errno)};
    }
    return std::nullopt;
  }

  // Feeds the first kept_ bytes of the file to the digest.
  bool hash_kept_part() {
    SystemResult<FileDescriptor> input = disk_.open(request_.file, O_RDONLY | O_NOFOLLOW);
    if (!input) {
      errno = input.error();
      return false;
    }
    std::vector<char> block(sha256_file_block_size);
    std::uint64_t remaining = kept_;
    while (remaining > 0) {
      const std::size_t wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining, block.size()));
      SystemResult<std::size_t> count = input->read_some(std::span(block.data(), wanted));
      if (!count || *count == 0) {
        errno = count ? EIO : count.error();
        return false;
      }
      hash_.update(std::string_view(block.data(), *count));
      remaining -= *count;
    }
    return true;
  }

  // Called with the final answer's head. Decides whether the kept part continues, starts over or
  // is already whole, checks the free space, and opens the file.
  bool prepare(const http::Response& head) {
    if (kept_ > 0 && head.status == 416) {
      const std::optional<ContentRange> range = parse_content_range(head.content_range);
      if (range && range->length == kept_) {
        complete_already_ = true;
      } else {
        start_over_ = true;
      }
      return false;
    }
    if (!http::is_success(head.status)) return false;
    std::uint64_t start = 0;
    if (head.status == 206) {
      const std::optional<ContentRange> range = parse_content_range(head.content_range);
      if (kept_ == 0 || !range || range->first != kept_) {
        start_over_ = true;
        return false;
      }
      start = kept_;
      total_ = range->length.value_or(kept_ + head.content_length.value_or(0));
    } else {
      total_ = head.content_length.value_or(0);
    }
    received_ = start;

    // Nothing is written when the body cannot fit; a part that is about to be replaced counts as
    // free.
    const std::uint64_t replaced = start == 0 ? regular_file_size(request_.file) : 0;
    if (total_ > start) {
      const std::uint64_t needed = total_ - start;
      if (std::optional<std::string> shortfall = check_free_space(
              request_.file.parent_path(), needed > replaced ? needed - replaced : 0)) {
        no_space_ = DownloadError{.failure = DownloadFailure::no_space, .message = *shortfall};
        return false;
      }
    }

    const fs::path parent = request_.file.parent_path();
    if (request_.make_folders && !parent.empty()) {
      std::vector<fs::path> missing = missing_folders(parent);
      created_folders_.insert(created_folders_.end(), missing.begin(), missing.end());
      if (Status made = disk_.make_folders(parent); !made) {
        disk_error_ = DownloadError{.failure = DownloadFailure::make_folder,
                                    .message = made.error().message,
                                    .folder = parent};
        return request_.read_past_disk_errors;
      }
    }

    if (start > 0) {
      if (request_.sha256 && !hash_kept_part()) {
        start_over_ = true;
        return false;
      }
      SystemResult<FileDescriptor> opened = disk_.open(request_.file, O_WRONLY | O_NOFOLLOW);
      if (opened && ::lseek(opened->get(), static_cast<off_t>(start), SEEK_SET) < 0) {
        opened = std::unexpected(errno);
      }
      if (!opened) {
        start_over_ = true;
        return false;
      }
      file_ = std::move(*opened);
    } else {
      // A fresh file: whatever had this name before (a stale file, or a link that would make us
      // write elsewhere) is replaced rather than written through.
      disk_.unlink(request_.file);
      SystemResult<FileDescriptor> opened =
          disk_.open(request_.file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
      if (!opened) {
        disk_error_ = DownloadError{.failure = DownloadFailure::open_file,
                                    .message = system_error_text(opened.error())};
        return request_.read_past_disk_errors;
      }
      file_ = std::move(*opened);
    }
    created_file_ = true;
    remember_validator(validator_of(head), start);
    return true;
  }

  // Keeps the answer's validator beside the file, so that a later attempt can ask for the rest;
  // without one, any earlier record goes. A body of less than resume_record_body_size is written
  // down only if its attempt ends without it (write_unwritten_record): if the program dies first,
  // asking for it whole again costs little, and a patch of many small files is spared a record
  // made and removed for each.
  void remember_validator(const std::string& validator, std::uint64_t start) {
    if (validator.empty()) {
      remove_record();
      return;
    }
    if (start > 0 && validator == validator_) return;
    remove_record();
    if (total_ > start && total_ - start < resume_record_body_size) {
      unwritten_validator_ = validator;
      return;
    }
    write_record(validator);
  }

  void write_record(const std::string& validator) {
    record_may_exist_ = true;
    const Json record = {{"url", request_.url}, {"validator", validator}};
    // Without the record the download still works; it only cannot resume.
    (void)disk_.write_small_file(resume_file_for(request_.file), record.dump());
  }

  // The attempt ends short of a whole file: what it wrote can be continued.
  void write_unwritten_record() {
    if (unwritten_validator_.empty()) return;
    write_record(unwritten_validator_);
    unwritten_validator_.clear();
  }

  bool receive(std::string_view chunk) {
    if (request_.sha256) hash_.update(chunk);
    received_ += chunk.size();
    if (file_.is_open()) {
      if (auto written = file_.write_all(chunk); !written) {
        disk_error_ = DownloadError{.failure = DownloadFailure::write_file,
                                    .message = system_error_text(written.error())};
        file_ = FileDescriptor();
        if (!request_.read_past_disk_errors) return false;
      }
    }
    report(received_);
    return true;
  }

  // Progress never goes back (a retry that starts over counts again from zero underneath) and
  // never passes a known total.
  void report(std::uint64_t received) {
    if (!request_.on_progress) return;
    if (total_ > 0) received = std::min(received, total_);
    if (received <= reported_ || received - reported_ <= request_.progress_step) return;
    request_.on_progress(received, total_);
    reported_ = received;
  }

 public:
  // The outcome of the last attempt, with the file and folders tidied for it. The folders made
  // for a download that failed are removed, or, with `leftover_folders`, added to it for the
  // caller to remove once the files of other downloads beneath them are gone too.
  std::expected<Downloaded, DownloadError> finish(
      std::vector<fs::path>* leftover_folders = nullptr) {
    file_ = FileDescriptor();
    if (succeeded_) {
      if (!request_.target.empty()) {
        if (SystemResult<void> renamed = disk_.rename(request_.file, request_.target); !renamed) {
          // The complete file stays, and the next attempt replaces it.
          remove_record();
          return std::unexpected(DownloadError{.failure = DownloadFailure::rename,
                                               .message = system_error_text(renamed.error())});
        }
        remove_record();
      } else if (!request_.keep_for_next_call) {
        remove_record();
      } else {
        // The whole file stays for the caller's next call, which finds it complete.
        write_unwritten_record();
      }
      return Downloaded{.size = result_size_, .announced = total_, .sha256 = digest_};
    }
    const bool request_failed =
        error_.failure == DownloadFailure::request || error_.failure == DownloadFailure::body ||
        error_.failure == DownloadFailure::status || error_.failure == DownloadFailure::cancelled;
    // A cancel keeps a part that the next call can resume, whatever the request says for other
    // failures: the player asked to stop, not to throw away what arrived.
    const bool resumable = error_.failure == DownloadFailure::cancelled && kept_length() > 0;
    if (mismatch_ || !(request_.keep_for_next_call || resumable)) {
      if (created_file_ || mismatch_) discard(request_.file);
      // The folders made for the file go when the file was never good: a failed request or a
      // digest that differs.
      if (request_failed || mismatch_) {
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

  // Ends a download that will not be finished (its request stopped or never run again) the way a
  // failed request ends: what it wrote goes unless the request keeps it for the next call.
  void abandon(std::vector<fs::path>& leftover_folders) {
    file_ = FileDescriptor();
    write_unwritten_record();
    succeeded_ = false;
    mismatch_ = false;
    error_ = {.failure = DownloadFailure::request, .message = "stopped"};
    (void)finish(&leftover_folders);
  }

  // Ends a download that the player stopped (between attempts, or one that waits on another):
  // what arrived stays for the next call when it can be resumed.
  std::expected<Downloaded, DownloadError> cancel(
      std::vector<fs::path>* leftover_folders = nullptr) {
    file_ = FileDescriptor();
    write_unwritten_record();
    succeeded_ = false;
    mismatch_ = false;
    error_ = {.failure = DownloadFailure::cancelled, .message = "cancelled"};
    return finish(leftover_folders);
  }

 private:
  DownloadRequest request_;
  Disk disk_;
  // Across attempts.
  bool begun_ = false;
  std::uint64_t best_ = 0;
  int misses_ = 0;
  std::vector<fs::path> created_folders_;
  bool created_file_ = false;
  std::uint64_t reported_ = 0;
  DownloadError error_;
  DownloadError streak_error_;
  // This attempt.
  FileDescriptor file_;
  Sha256 hash_;
  std::uint64_t kept_ = 0;
  std::string validator_;
  std::uint64_t received_ = 0;
  std::uint64_t total_ = 0;
  bool start_over_ = false;
  bool complete_already_ = false;
  bool succeeded_ = false;
  bool mismatch_ = false;
  std::uint64_t result_size_ = 0;
  std::string digest_;
  std::optional<DownloadError> no_space_;
  std::optional<DownloadError> disk_error_;
  std::optional<std::chrono::milliseconds> retry_after_;
  // The validator of this attempt's answer, while its record is not written yet.
  std::string unwritten_validator_;
  // Until the first look for a record says otherwise, one may be there.
  bool record_may_exist_ = true;
};

}  // namespace

std::expected<Downloaded, DownloadError> download_to_file(http::Client& client,
                                                          const DownloadRequest& request) {
  Download download(request);
  const CancelFlag* cancel = client.cancel_flag();
  for (;;) {
    if (is_cancelled(cancel)) return download.cancel();
    const std::vector<std::string> headers = download.begin_attempt();
    const NextStep next = download.end_attempt(client.get_streamed(
        request.url, headers, download.head_handler(), download.chunk_handler()));
    if (next.finished) return download.finish();
    // The wait before the next attempt ends at once when the player cancels.
    if (cancel != nullptr) {
      if (cancel->wait_for(next.wait)) return download.cancel();
    } else {
      std::this_thread::sleep_for(next.wait);
    }
  }
}

namespace {

// A request of download_many from its start until it is finished.
struct Slot {
  std::unique_ptr<Download> download;
  // request_for's failure, when the request could not even be made.
  std::optional<DownloadError> refused;
  // The client its attempt runs on, while one runs.
  http::Client* client = nullptr;
  // Set once end_attempt() said the download is over.
  bool over = false;
  // Not started yet: an earlier request of the window writes the same file, and this one may
  // start only once that one is finished.
  bool waiting_for_file = false;
  // While waiting between attempts: when the next may start.
  std::chrono::steady_clock::time_point next_attempt;
};

// A folder that a download made and left, with the folder its operations stay beneath.
struct LeftFolder {
  fs::path folder;
  fs::path root;
};

// Removes folders that downloads left, each after the folders beneath it (a path sorts after its
// parent), so that a folder emptied only by another download's tidying goes too.
void remove_left_folders(std::vector<LeftFolder> left) {
  std::sort(left.begin(), left.end(),
            [](const LeftFolder& a, const LeftFolder& b) { return a.folder > b.folder; });
  for (const LeftFolder& entry : left) Disk(entry.root).remove_folder(entry.folder);
}

}  // namespace

std::expected<void, ManyDownloadsError> download_many(
    const http::ClientOptions& options, std::size_t count, const RequestMaker& request_for,
    const std::function<void(std::size_t index, const Downloaded& downloaded)>& on_finished,
    ParallelLimits limits) {
  using Clock = std::chrono::steady_clock;
  // Declared before the multi handle, which must go first while requests may still run on them.
  std::deque<http::Client> clients;
  std::vector<http::Client*> idle;
  Result<http::Multi> made = http::Multi::create(limits.connections);
  if (!made) {
    return std::unexpected(ManyDownloadsError{
        0, {.failure = DownloadFailure::request, .message = made.error().message}});
  }
  http::Multi& multi = *made;

  // The requests from first_index on that were started and are not yet finished, in order.
  std::deque<Slot> window;
  std::size_t first_index = 0;
  // No request from here on starts: one before it failed, and the call ends there.
  std::size_t stop_at = count;
  std::vector<LeftFolder> left_folders;

  // Stops a started request and tidies it away; after the player's cancel, what it received
  // stays for the next call.
  const auto abandon = [&](Slot& slot) {
    if (slot.client != nullptr) {
      multi.stop(*slot.client);
      idle.push_back(slot.client);
      slot.client = nullptr;
    }
    if (!slot.download) return;
    std::vector<fs::path> folders;
    if (is_cancelled(options.cancel)) {
      (void)slot.download->cancel(&folders);
    } else {
      slot.download->abandon(folders);
    }
    for (fs::path& folder : folders) {
      left_folders.push_back({std::move(folder), slot.download->request().root});
    }
  };
  // A download failed: nothing after it will be put in place, so what runs after it stops now.
  const auto failed_at = [&](std::size_t index) {
    stop_at = std::min(stop_at, index + 1);
    while (first_index + window.size() > index + 1) {
      abandon(window.back());
      window.pop_back();
    }
  };
  // Whether a request before `position` in the window writes `file`, the temporary file of two
  // targets (two names that differ only in their extension) or of one target listed twice.
  const auto file_in_use = [&](const fs::path& file, std::size_t position) {
    for (std::size_t earlier = 0; earlier < position; ++earlier) {
      const Slot& slot = window[earlier];
      if (slot.download && slot.download->request().file == file) return true;
    }
    return false;
  };
  const auto start_attempt = [&](std::size_t index, Slot& slot) -> std::optional<DownloadError> {
    if (idle.empty()) {
      Result<http::Client> client = http::Client::create(options);
      if (!client) {
        return DownloadError{.failure = DownloadFailure::request,
                             .message = client.error().message};
      }
      clients.push_back(*std::move(client));
      idle.push_back(&clients.back());
    }
    slot.client = idle.back();
    idle.pop_back();
    const std::vector<std::string> headers = slot.download->begin_attempt();
    multi.start(*slot.client, slot.download->request().url, headers, slot.download->head_handler(),
                slot.download->chunk_handler(),
                [&, index](http::HttpResult<http::Response> response) {
                  Slot& ended = window[index - first_index];
                  idle.push_back(ended.client);
                  ended.client = nullptr;
                  const NextStep next = ended.download->end_attempt(std::move(response));
                  if (!next.finished) {
                    ended.next_attempt = Clock::now() + next.wait;
                    return;
                  }
                  ended.over = true;
                  if (ended.download->failed()) failed_at(index);
                });
    return std::nullopt;
  };

  for (;;) {
    // The player stopped the work: the transfers stop, what arrived stays for the next call (each
    // transfer's own end says so too, but one that waits between attempts or on an earlier file
    // has no transfer to end), and the first download not yet in place reports the cancel.
    if (is_cancelled(options.cancel)) {
      for (Slot& slot : window) abandon(slot);
      window.clear();
      remove_left_folders(std::move(left_folders));
      return std::unexpected(ManyDownloadsError{
          first_index, {.failure = DownloadFailure::cancelled, .message = "cancelled"}});
    }
    // Downloads are finished in order, each once those before it are in place.
    std::optional<ManyDownloadsError> failure;
    while (!window.empty() && window.front().over) {
      Slot slot = std::move(window.front());
      window.pop_front();
      const std::size_t index = first_index++;
      if (slot.refused) {
        failure = ManyDownloadsError{index, *slot.refused};
        break;
      }
      std::vector<fs::path> folders;
      std::expected<Downloaded, DownloadError> outcome = slot.download->finish(&folders);
      for (fs::path& folder : folders) {
        left_folders.push_back({std::move(folder), slot.download->request().root});
      }
      if (!outcome) {
        failure = ManyDownloadsError{index, std::move(outcome.error())};
        break;
      }
      on_finished(index, *outcome);
    }
    if (failure) {
      for (Slot& slot : window) abandon(slot);
      window.clear();
      remove_left_folders(std::move(left_folders));
      return std::unexpected(std::move(*failure));
    }
    if (window.empty() && first_index >= stop_at) return {};

    // Downloads due for another attempt go first, then new ones, up to the limit in flight.
    const auto in_flight_limit = [&] {
      return static_cast<std::size_t>(multi.multiplexing() ? limits.streams : limits.connections);
    };
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next_wake;
    for (std::size_t position = 0; position < window.size(); ++position) {
      Slot& slot = window[position];
      if (slot.over || slot.client != nullptr) continue;
      // A transfer's end wakes the loop for these: the one that holds the file, or any that frees
      // a place.
      if (slot.waiting_for_file && file_in_use(slot.download->request().file, position)) continue;
      if (slot.next_attempt > now) {
        next_wake = std::min(next_wake.value_or(slot.next_attempt), slot.next_attempt);
        continue;
      }
      if (multi.running() >= in_flight_limit()) continue;
      slot.waiting_for_file = false;
      if (std::optional<DownloadError> refused = start_attempt(first_index + position, slot)) {
        slot.refused = std::move(refused);
        slot.over = true;
        failed_at(first_index + position);
      }
    }
    while (multi.running() < in_flight_limit() && first_index + window.size() < stop_at) {
      const std::size_t index = first_index + window.size();
      Slot& slot = window.emplace_back();
      std::expected<DownloadRequest, DownloadError> request = request_for(index);
      std::optional<DownloadError> refused;
      if (request) {
        slot.download = std::make_unique<Download>(*std::move(request));
        slot.waiting_for_file = file_in_use(slot.download->request().file, window.size() - 1);
        if (!slot.waiting_for_file) refused = start_attempt(index, slot);
      } else {
        refused = std::move(request.error());
      }
      if (refused) {
        slot.refused = std::move(refused);
        slot.over = true;
        failed_at(index);
      }
    }
    if (!window.empty() && window.front().over) continue;

    std::chrono::milliseconds timeout{1000};
    if (next_wake) {
      timeout = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*next_wake - Clock::now()),
                           std::chrono::milliseconds(0), timeout);
    }
    multi.wait(timeout);
  }
}

std::string download_error_text(const DownloadError& error, const DownloadWording& wording) {
  switch (error.failure) {
    case DownloadFailure::request:
      return std::string(wording.request) + error.message;
    case DownloadFailure::body:
      return std::string(wording.body) + error.message;
    case DownloadFailure::status:
      return std::string(wording.status) + http::status_text(error.status);
    case DownloadFailure::open_file:
      return std::string(wording.open_file) + error.message;
    case DownloadFailure::cancelled:
      return std::string(wording.cancelled);
    default:
      return std::string(wording.write_file) + error.message;
  }
}

fs::path resume_file_for(const fs::path& file) {
  return file.parent_path() / temporary_name_for(file.filename().string(), ".", ".resume");
}

void discard_download(const fs::path& file, const fs::path& root) {
  Disk disk(root);
  disk.unlink(file);
  disk.unlink(resume_file_for(file));
}

std::uint64_t space_needed(const std::vector<PlannedFile>& files) {
  std::uint64_t growth = 0;
  std::uint64_t largest = 0;
  for (const PlannedFile& file : files) {
    struct stat status;
    const std::uint64_t old_size =
        ::lstat(file.path.c_str(), &status) == 0 && S_ISREG(status.st_mode)
            ? static_cast<std::uint64_t>(status.st_size)
            : 0;
    if (file.size > old_size) growth += file.size - old_size;
    largest = std::max(largest, std::min(file.size, old_size));
  }
  return growth + largest;
}

std::string readable_size(std::uint64_t bytes) {
  char text[32];
  const double value = static_cast<double>(bytes);
  if (bytes >= 1'000'000'000) {
    std::snprintf(text, sizeof text, "%.2f GB", value / 1e9);
  } else if (bytes >= 1'000'000) {
    std::snprintf(text, sizeof text, "%.0f MB", value / 1e6);
  } else if (bytes >= 1'000) {
    std::snprintf(text, sizeof text, "%.0f KB", value / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  }
  return text;
}

std::optional<std::uint64_t> free_space(const fs::path& path) {
  fs::path existing = path;
  struct statvfs status;
  while (::statvfs(existing.c_str(), &status) != 0) {
    if (existing.empty() || existing == existing.parent_path()) return std::nullopt;
    existing = existing.parent_path();
  }
  return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

std::optional<std::string> check_free_space(const fs::path& folder, std::uint64_t needed) {
  const std::optional<std::uint64_t> free = free_space(folder.empty() ? fs::path(".") : folder);
  if (!free || needed <= *free) return std::nullopt;
  return "not enough free space in " + path_text(folder) + ": " + readable_size(needed) +
         " needed, " + readable_size(*free) + " free";
}

}  // namespace skarnwold
