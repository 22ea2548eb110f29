#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/file_descriptor.h"
#include "base/sha256.h"
#include "net/download.h"
#include "net/download_disk.h"
#include "net/download_retries.h"
#include "net/download_timing.h"
#include "net/http.h"
#include "net/resume_record.h"

// One download as a series of attempts, each one request; between them its retries
// (download_retries.h) choose the address, the wait and when to give up. What carries the
// requests and what keeps the time are parameters, so that the same machine runs on a Client, in
// download_many's Multi, and in tests on a list of answers and a clock that only moves when told.
namespace skarnwold {

// What carries a download's requests. Client's adapter is ClientTransport; a test's transport
// plays answers from a list.
class DownloadTransport {
 public:
  virtual ~DownloadTransport() = default;
  // One GET with these header lines, answering as http::Client::get_streamed does: `on_head`
  // with the final answer's head, then the body to `on_chunk` while both return true.
  virtual http::HttpResult<http::Response> get(const std::string& url,
                                               const std::vector<std::string>& headers,
                                               const http::HeadHandler& on_head,
                                               const http::ChunkHandler& on_chunk) = 0;
};

// http::Client as a DownloadTransport.
class ClientTransport final : public DownloadTransport {
 public:
  explicit ClientTransport(http::Client& client) : client_(client) {}
  http::HttpResult<http::Response> get(const std::string& url,
                                       const std::vector<std::string>& headers,
                                       const http::HeadHandler& on_head,
                                       const http::ChunkHandler& on_chunk) override {
    return client_.get_streamed(url, headers, on_head, on_chunk);
  }

 private:
  http::Client& client_;
};

// What follows an attempt: the download is over (finish() tells how), or another attempt comes
// after a wait.
struct NextStep {
  bool finished = false;
  std::chrono::milliseconds wait{0};
};

// Whoever runs the requests asks begin_attempt() for an attempt's header lines, passes the answer
// through head_handler() and chunk_handler(), hands its outcome to end_attempt(), and calls
// finish() once that says the download is over. Every check, the resume, the retry policy, the
// callbacks and the tidying up live here, so that a download behaves the same however it is
// driven.
class Download {
 public:
  Download(DownloadRequest request, DownloadDisk disk, DownloadTiming& timing);
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  const DownloadRequest& request() const { return request_; }

  // Starts an attempt and returns its header lines: a range for the part kept from before, if any.
  std::vector<std::string> begin_attempt();
  http::HeadHandler head_handler();
  http::ChunkHandler chunk_handler();
  // Judges the attempt that ended with `response`: the download is over, or the next attempt
  // comes after the wait the retry policy gives (on_retry_wait hears of a wait first).
  NextStep end_attempt(http::HttpResult<http::Response> response);
  // Once end_attempt() said the download is over: whether it failed.
  bool failed() const { return !attempt_.succeeded; }

  // The outcome of the last attempt, with the file and folders tidied for it. The folders made
  // for a download that failed are removed, or, with `leftover_folders`, added to it for the
  // caller to remove once the files of other downloads beneath them are gone too.
  std::expected<Downloaded, DownloadError> finish(
      std::vector<std::filesystem::path>* leftover_folders = nullptr);
  // Ends a download that will not be finished (its request stopped or never run again) the way a
  // failed request ends: what it wrote goes unless the request keeps it for the next call.
  void abandon(std::vector<std::filesystem::path>& leftover_folders);
  // Ends a download that the player stopped (between attempts, or one that waits on another):
  // what arrived stays for the next call when it can be resumed.
  std::expected<Downloaded, DownloadError> cancel(
      std::vector<std::filesystem::path>* leftover_folders = nullptr);

 private:
  // Everything one attempt knows; a new attempt starts from a fresh one.
  struct Attempt {
    FileDescriptor file;
    // The body of a download kept in memory, and whether its head was taken.
    std::string memory;
    bool in_memory_ready = false;
    // What the request's decode made of the body.
    std::string decoded;
    Sha256 hash;
    // The bytes kept from before that this attempt's range asked to continue, and the record
    // they were asked with.
    std::uint64_t kept = 0;
    std::optional<ResumeRecord> record;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    // The answer cannot continue the kept part (or is a range nobody asked for): the part goes,
    // and the attempt counts as one without progress.
    bool start_over = false;
    // A 416 said the kept part is the whole body.
    bool complete_already = false;
    // The body passed the request's expected size (or its announced length).
    bool too_long = false;
    bool succeeded = false;
    bool mismatch = false;
    std::uint64_t result_size = 0;
    std::string digest;
    std::optional<DownloadError> no_space;
    std::optional<DownloadError> disk_error;
    std::optional<DownloadError> body_error;
    std::optional<std::chrono::milliseconds> retry_after;
    // This attempt's record, while it is not written yet.
    std::optional<ResumeRecord> unwritten_record;
  };

  // What the file holds that a range request may continue, with its record.
  struct Kept {
    std::uint64_t length = 0;
    std::optional<ResumeRecord> record;
  };
  Kept kept_part();
  std::uint64_t kept_length() { return kept_part().length; }

  bool prepare(const http::Response& head);
  bool receive(std::string_view chunk);
  enum class AttemptEnd { finished, retry, start_over };
  AttemptEnd judge(http::HttpResult<http::Response> response);
  AttemptEnd end_with(DownloadError error);
  std::optional<DownloadError> take_complete_file();
  bool hash_kept_part();
  bool move_to_next_address();
  void remember_record(const std::string& validator, std::uint64_t start);
  void write_record(const ResumeRecord& record);
  void write_unwritten_record();
  void discard();
  void remove_record();
  void report(std::uint64_t received, bool last);

  DownloadRequest request_;
  DownloadDisk disk_;
  DownloadTiming& timing_;
  // Across attempts.
  DownloadRetries retries_;
  int attempts_ = 0;
  std::vector<std::filesystem::path> created_folders_;
  bool created_file_ = false;
  DownloadError error_;
  // Progress: what was reported last, when, and when the download began.
  std::uint64_t reported_ = 0;
  std::optional<DownloadTiming::TimePoint> reported_at_;
  DownloadTiming::TimePoint started_at_;
  // Until the first look for a record says otherwise, one may be there.
  bool record_may_exist_ = true;
  Attempt attempt_;
};

// download_to_file over any transport and timing; `cancel` (which may be null) stops the
// download between attempts and during a wait.
std::expected<Downloaded, DownloadError> download_with(DownloadTransport& transport,
                                                       DownloadTiming& timing,
                                                       const CancelFlag* cancel,
                                                       const DownloadRequest& request);

}  // namespace skarnwold
