// The attempt machine of the download path fed sequences of answers that a real host seldom
// gives, with a clock that moves only when the download waits or a chunk arrives: resumes that
// must not join two versions of a body, ranges nobody asked for, bodies longer than announced,
// Retry-After, a cancel during a wait, and the pacing of progress.
#include "net/download_attempts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "test_support.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view url = "https://patch.test/pack.tar.gz";

std::string version(char letter, std::size_t size) {
  std::string body(size, letter);
  for (std::size_t index = 0; index < size; index += 7)
    body[index] = static_cast<char>('0' + index % 10);
  return body;
}
const std::string v1 = version('a', 1000);
const std::string v2 = version('b', 1000);
const std::string v2_long = version('b', 1200);

// One answer of the scripted host, to the request that `range` says was asked ("" for none).
struct Answer {
  std::string range;
  long status = 200;
  std::string etag;
  std::string last_modified;
  std::string date;
  std::string content_range;
  std::string retry_after;
  std::optional<std::uint64_t> content_length;
  std::string body;
  // The connection breaks after this many bytes of body (a transient failure).
  std::optional<std::size_t> cut_at;
};

Answer whole(const std::string& body, std::string etag = "\"v1\"") {
  return {.etag = std::move(etag), .content_length = body.size(), .body = body};
}
Answer cut(const std::string& body, std::size_t at, std::string etag = "\"v1\"") {
  Answer answer = whole(body, std::move(etag));
  answer.cut_at = at;
  return answer;
}
// The rest of `body` from `from` on, as a 206 whose Content-Range gives `total`.
Answer rest(const std::string& body, std::size_t from, std::string range, std::string etag,
            std::uint64_t total) {
  return {.range = std::move(range),
          .status = 206,
          .etag = std::move(etag),
          .content_range = "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                           "/" + std::to_string(total),
          .content_length = body.size() - from,
          .body = body.substr(from)};
}
Answer with_range(Answer answer, std::string range) {
  answer.range = std::move(range);
  return answer;
}

// Plays the answers in order, chunk by chunk, each chunk moving the clock on.
class ScriptedHost final : public DownloadTransport {
 public:
  ScriptedHost(std::deque<Answer> answers, DownloadTiming::TimePoint& now)
      : answers_(std::move(answers)), now_(now) {}

  http::HttpResult<http::Response> get(const std::string& address,
                                       const std::vector<std::string>& headers,
                                       const http::HeadHandler& on_head,
                                       const http::ChunkHandler& on_chunk) override {
    addresses_asked.push_back(address);
    std::string range;
    for (const std::string& line : headers) {
      if (line.starts_with("Range: ")) range = line.substr(7);
    }
    ranges_asked.push_back(range);
    if (answers_.empty()) {
      return std::unexpected(http::RequestError{.message = "no more answers", .transient = true});
    }
    const Answer answer = answers_.front();
    answers_.pop_front();
    EXPECT_EQ(range, answer.range) << "request " << ranges_asked.size();
    const http::Response head{.status = answer.status,
                              .content_length = answer.content_length,
                              .etag = answer.etag,
                              .last_modified = answer.last_modified,
                              .content_range = answer.content_range,
                              .retry_after = answer.retry_after,
                              .date = answer.date};
    if (!on_head(head)) return head;
    const std::size_t end =
        std::min(answer.body.size(), answer.cut_at.value_or(answer.body.size()));
    for (std::size_t offset = 0; offset < end; offset += chunk_size) {
      now_ += chunk_time;
      const std::string_view chunk =
          std::string_view(answer.body).substr(offset, std::min(chunk_size, end - offset));
      bytes_taken += chunk.size();
      if (!on_chunk(chunk)) {
        return std::unexpected(
            http::RequestError{.at = http::FailedAt::body, .message = "stopped by the receiver"});
      }
    }
    if (answer.cut_at) {
      return std::unexpected(http::RequestError{
          .at = http::FailedAt::body, .message = "Connection died", .transient = true});
    }
    return head;
  }

  std::size_t chunk_size = 100;
  std::chrono::milliseconds chunk_time{10};
  std::vector<std::string> ranges_asked;
  std::vector<std::string> addresses_asked;
  std::size_t bytes_taken = 0;

 private:
  std::deque<Answer> answers_;
  DownloadTiming::TimePoint& now_;
};

// A clock that moves by the waits asked of it; no jitter.
class StepClock final : public DownloadTiming {
 public:
  TimePoint now() override { return now_; }
  bool wait(std::chrono::milliseconds duration, const CancelFlag* cancel) override {
    if (duration.count() > 0) waits.push_back(duration);
    now_ += duration;
    if (cancel_in_wait != nullptr && duration.count() > 0) cancel_in_wait->cancel();
    return is_cancelled(cancel);
  }
  double jitter() override { return 1.0; }

  TimePoint now_{};
  std::vector<std::chrono::milliseconds> waits;
  CancelFlag* cancel_in_wait = nullptr;
};

// The part a cut left before this call: `kept` bytes of `body` and a record for them.
struct Kept {
  std::string bytes;
  std::string record;  // JSON; empty: no record
};

struct Case {
  std::string name;
  std::optional<Kept> kept;
  std::deque<Answer> answers;
  // What the call ends with: the file's content, or the failure.
  std::optional<std::string> file;
  std::optional<DownloadFailure> failure;
  std::vector<std::chrono::milliseconds> waits;
  std::optional<std::uint64_t> expected_size;
  // Mirrors "m1", "m2", … after `url`, and the addresses the attempts asked, in order.
  std::size_t mirrors = 0;
  std::vector<std::string> addresses;
  // When not empty, the failure's text as a caller words it.
  std::string text;
};

std::string record(std::string_view validator, std::uint64_t total) {
  return Json{{"url", url}, {"validator", validator}, {"total", total}}.dump();
}

const std::string recent_date = "Wed, 16 Dec 2026 07:00:00 GMT";
const std::string same_second = "Wed, 16 Dec 2026 07:00:00 GMT";
const std::string one_second_before = "Wed, 16 Dec 2026 06:59:59 GMT";

Answer dated(Answer answer, std::string last_modified) {
  answer.etag.clear();
  answer.last_modified = std::move(last_modified);
  answer.date = recent_date;
  return answer;
}

std::vector<Case> cases() {
  std::vector<Case> all;
  all.push_back({.name = "a cut is continued by a 206 of the same version",
                 .answers = {cut(v1, 600), rest(v1, 600, "bytes=600-", "\"v1\"", 1000)},
                 .file = v1});
  // The splice: the host changed the file between the cut and the range.
  all.push_back(
      {.name = "a 206 with another ETag starts over after a wait",
       .answers = {cut(v1, 600), rest(v2, 600, "bytes=600-", "\"v2\"", 1000), whole(v2, "\"v2\"")},
       .file = v2,
       .waits = {1000ms}});
  all.push_back(
      {.name = "a 206 with another whole length starts over after a wait",
       .answers = {cut(v1, 600), rest(v2_long, 600, "bytes=600-", "\"v1\"", 1200), whole(v1)},
       .file = v1,
       .waits = {1000ms}});
  all.push_back({.name = "a 206 that starts elsewhere starts over after a wait",
                 .answers = {cut(v1, 600), rest(v1, 500, "bytes=600-", "\"v1\"", 1000), whole(v1)},
                 .file = v1,
                 .waits = {1000ms}});
  all.push_back({.name = "a 206 to a request without a range is a miss with its wait",
                 .answers = {rest(v1, 0, "", "\"v1\"", 1000), whole(v1)},
                 .file = v1,
                 .waits = {1000ms}});
  // Once ended after a thousand requests in two seconds; now it backs off and gives up.
  all.push_back({.name = "206s nobody asked for end the call after its misses",
                 .answers = {rest(v1, 0, "", "\"v1\"", 1000), rest(v1, 0, "", "\"v1\"", 1000),
                             rest(v1, 0, "", "\"v1\"", 1000), rest(v1, 0, "", "\"v1\"", 1000),
                             rest(v1, 0, "", "\"v1\"", 1000)},
                 .failure = DownloadFailure::request,
                 .waits = {1000ms, 2000ms, 4000ms, 8000ms}});
  all.push_back({.name = "a 200 to a range replaces the kept part at once",
                 .answers = {cut(v1, 600), with_range(whole(v2, "\"v2\""), "bytes=600-")},
                 .file = v2});
  all.push_back(
      {.name = "a 416 giving the kept length means the file is whole",
       .kept = Kept{v1, record("\"v1\"", 1000)},
       .answers = {{.range = "bytes=1000-", .status = 416, .content_range = "bytes */1000"}},
       .file = v1});
  all.push_back(
      {.name = "a 416 giving another length starts over after a wait",
       .kept = Kept{v1, record("\"v1\"", 1000)},
       .answers = {{.range = "bytes=1000-", .status = 416, .content_range = "bytes */1200"},
                   whole(v2_long, "\"v2\"")},
       .file = v2_long,
       .waits = {1000ms}});
  all.push_back({.name = "Retry-After comes before the backoff",
                 .answers = {{.status = 503, .retry_after = "7"}, whole(v1)},
                 .file = v1,
                 .waits = {7000ms}});
  all.push_back({.name = "a weak ETag is never sent in If-Range",
                 .answers = {cut(v1, 600, "W/\"v1\""), whole(v1, "W/\"v1\"")},
                 .file = v1,
                 .waits = {1000ms}});
  all.push_back({.name = "a Last-Modified in the second of its Date is not a validator",
                 .answers = {dated(cut(v1, 600), same_second), dated(whole(v1), same_second)},
                 .file = v1,
                 .waits = {1000ms}});
  all.push_back({.name = "a Last-Modified a second older than its Date is a validator",
                 .answers = {dated(cut(v1, 600), one_second_before),
                             dated(rest(v1, 600, "bytes=600-", "", 1000), one_second_before)},
                 .file = v1});
  all.push_back(
      {.name = "a 206 with another Last-Modified starts over after a wait",
       .answers = {dated(cut(v1, 600), one_second_before),
                   dated(rest(v2, 600, "bytes=600-", "", 1000), "Wed, 16 Dec 2026 06:59:30 GMT"),
                   dated(whole(v2), one_second_before)},
       .file = v2,
       .waits = {1000ms}});
  all.push_back(
      {.name = "a record without the whole length (an older launcher's) is none",
       .kept = Kept{v1.substr(0, 600), Json{{"url", url}, {"validator", "\"v1\""}}.dump()},
       .answers = {whole(v1)},
       .file = v1});
  all.push_back({.name = "a body longer than announced fails without a retry",
                 .answers = {{.etag = "\"v1\"", .content_length = 600, .body = v1}},
                 .failure = DownloadFailure::body});
  all.push_back({.name = "a body longer than expected fails as a digest mismatch",
                 .answers = {{.body = v1 + v1}},
                 .failure = DownloadFailure::digest,
                 .expected_size = 1000});
  all.push_back({.name = "an announced length above the expected size fails at once",
                 .answers = {{.content_length = 5'000'000'000, .body = v1}},
                 .failure = DownloadFailure::digest,
                 .expected_size = 1000});
  // Mirrors: an attempt that fails on the host's side moves on to the next address at once; the
  // last address gets the whole retry policy, and a disk's trouble is never a mirror's.
  all.push_back({.name = "a missing body is taken from the next mirror",
                 .answers = {{.status = 404}, whole(v1)},
                 .file = v1,
                 .mirrors = 1,
                 .addresses = {"p", "m1"}});
  all.push_back({.name = "a host that cannot be reached passes to the mirrors without a wait",
                 .answers = {cut(v1, 0), cut(v1, 0), whole(v1)},
                 .file = v1,
                 .mirrors = 2,
                 .addresses = {"p", "m1", "m2"}});
  all.push_back({.name = "a mirror that sends other bytes than expected passes to the next",
                 .answers = {{.body = v1 + v1}, whole(v1)},
                 .file = v1,
                 .expected_size = 1000,
                 .mirrors = 1,
                 .addresses = {"p", "m1"}});
  all.push_back({.name = "a cut after progress resumes on the same address",
                 .answers = {cut(v1, 600), rest(v1, 600, "bytes=600-", "\"v1\"", 1000)},
                 .file = v1,
                 .mirrors = 1,
                 .addresses = {"p", "p"}});
  all.push_back({.name = "the last mirror keeps the retry policy",
                 .answers = {{.status = 503}, {.status = 503}, whole(v1)},
                 .file = v1,
                 .waits = {1000ms},
                 .mirrors = 1,
                 .addresses = {"p", "m1", "m1"}});
  all.push_back({.name = "every mirror failing leads with the first one's failure",
                 .answers = {{.status = 404}, {.body = v1 + v1}, {.status = 410}},
                 .failure = DownloadFailure::status,
                 .expected_size = 1000,
                 .mirrors = 2,
                 .addresses = {"p", "m1", "m2"},
                 .text = "server returned 404 Not Found; m1: the body is longer than the 1000 "
                         "bytes expected; m2: server returned 410 Gone"});
  return all;
}

class DownloadAttemptsTest : public ::testing::TestWithParam<Case> {};

TEST_P(DownloadAttemptsTest, EndsAsTheAnswersRequire) {
  const Case& row = GetParam();
  testing::TempDir folder;
  const fs::path file = folder / "pack.part";
  if (row.kept) {
    testing::write_text(file, row.kept->bytes);
    if (!row.kept->record.empty()) testing::write_text(resume_file_for(file), row.kept->record);
  }
  StepClock clock;
  ScriptedHost host(row.answers, clock.now_);
  std::vector<RetryWait> heard;
  std::vector<std::string> mirrors;
  for (std::size_t index = 1; index <= row.mirrors; ++index) {
    mirrors.push_back("m" + std::to_string(index));
  }
  const DownloadRequest request{
      .url = row.mirrors > 0 ? std::string("p") : std::string(url),
      .mirrors = mirrors,
      .file = file,
      .expected_size = row.expected_size,
      .on_retry_wait = [&](const RetryWait& wait) { heard.push_back(wait); },
      .retry = {.attempts_without_progress = 5}};
  const std::expected<Downloaded, DownloadError> outcome =
      download_with(host, clock, nullptr, request);

  if (row.file) {
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(testing::read_text(file), *row.file);
  } else {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().failure, row.failure) << outcome.error().message;
    if (!row.text.empty()) {
      EXPECT_EQ(download_error_text(outcome.error(), {.status = "server returned "}), row.text);
    }
    // Nothing of a failed download stays: neither the bytes nor a record naming them.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(resume_file_for(file)));
  }
  EXPECT_EQ(clock.waits, row.waits);
  ASSERT_EQ(heard.size(), row.waits.size());
  for (std::size_t index = 0; index < heard.size(); ++index) {
    EXPECT_EQ(heard[index].wait, row.waits[index]);
  }
  if (!row.addresses.empty()) {
    EXPECT_EQ(host.addresses_asked, row.addresses);
  }
  // A body longer than it may be is read no further than the chunk that passed its expected size.
  if (row.expected_size && row.mirrors == 0) {
    EXPECT_LE(host.bytes_taken, *row.expected_size + host.chunk_size);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, DownloadAttemptsTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& row_info) {
                           std::string name;
                           for (const char letter : row_info.param.name) {
                             if (std::isalnum(static_cast<unsigned char>(letter))) name += letter;
                           }
                           return name;
                         });

// A body kept in memory touches no file: a cut starts it over (nothing resumes), and the body
// comes back whole.
TEST(DownloadInMemory, KeepsTheBodyAndTouchesNoFile) {
  testing::TempDir folder;
  StepClock clock;
  ScriptedHost host({cut(v1, 600), whole(v1)}, clock.now_);
  const std::expected<Downloaded, DownloadError> outcome = download_with(host, clock, nullptr,
                                                                         {.url = std::string(url),
                                                                          .root = folder.path(),
                                                                          .file = folder / "unused",
                                                                          .in_memory = true});
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->body, v1);
  EXPECT_EQ(host.ranges_asked, (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(DownloadRetryWaits, TellTheAttemptThatFollowsAndWhatEndedTheLastOne) {
  testing::TempDir folder;
  StepClock clock;
  ScriptedHost host({{.status = 503},
                     {.status = 503, .retry_after = "3"},
                     cut(v1, 400),
                     rest(v1, 400, "bytes=400-", "\"v1\"", 1000)},
                    clock.now_);
  std::vector<RetryWait> heard;
  const DownloadRequest request{
      .url = std::string(url),
      .file = folder / "pack.part",
      .on_retry_wait = [&](const RetryWait& wait) { heard.push_back(wait); }};
  ASSERT_TRUE(download_with(host, clock, nullptr, request));
  // The cut added to the file, so the attempt after it starts at once, without a wait to tell.
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].attempt, 2);
  EXPECT_EQ(heard[0].wait, 1000ms);
  EXPECT_EQ(heard[0].cause.failure, DownloadFailure::status);
  EXPECT_EQ(heard[0].cause.status, 503);
  EXPECT_EQ(heard[1].attempt, 3);
  EXPECT_EQ(heard[1].wait, 3000ms);
}

TEST(DownloadRetryWaits, ACancelDuringAWaitEndsTheCallAndKeepsThePart) {
  testing::TempDir folder;
  StepClock clock;
  CancelFlag cancel;
  clock.cancel_in_wait = &cancel;
  ScriptedHost host({cut(v1, 600), {.range = "bytes=600-", .status = 503, .retry_after = "30"}},
                    clock.now_);
  const fs::path file = folder / "pack.part";
  const std::expected<Downloaded, DownloadError> outcome =
      download_with(host, clock, &cancel, {.url = std::string(url), .file = file});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().failure, DownloadFailure::cancelled);
  EXPECT_EQ(clock.waits, std::vector<std::chrono::milliseconds>{30000ms});
  EXPECT_EQ(host.ranges_asked.size(), 2u);
  // What arrived stays with its record, for the next call to continue.
  EXPECT_EQ(testing::read_text(file), v1.substr(0, 600));
  EXPECT_TRUE(fs::exists(resume_file_for(file)));
}

// The pacing of on_progress: at a step's worth of bytes, or after 500 ms of silence while bytes
// arrive, never sooner than 100 ms after the last call, and once more when the body is whole.
struct Pace {
  std::string name;
  std::size_t chunk_size;
  std::chrono::milliseconds chunk_time;
  std::uint64_t step;
  std::vector<std::uint64_t> calls;
};

class ProgressPaceTest : public ::testing::TestWithParam<Pace> {};

TEST_P(ProgressPaceTest, CallsAtTheContractsMoments) {
  const Pace& pace = GetParam();
  testing::TempDir folder;
  StepClock clock;
  ScriptedHost host({whole(v1)}, clock.now_);
  host.chunk_size = pace.chunk_size;
  host.chunk_time = pace.chunk_time;
  std::vector<std::uint64_t> calls;
  const DownloadRequest request{.url = std::string(url),
                                .file = folder / "pack.part",
                                .on_progress =
                                    [&](std::uint64_t received, std::uint64_t total) {
                                      EXPECT_EQ(total, 1000u);
                                      calls.push_back(received);
                                    },
                                .progress_step = pace.step};
  ASSERT_TRUE(download_with(host, clock, nullptr, request));
  EXPECT_EQ(calls, pace.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Paces, ProgressPaceTest,
    ::testing::Values(
        // Fast bytes: the step is reached every 10 ms, but calls come 100 ms apart at most.
        Pace{"FastBytesAreHeldToTenCallsASecond", 50, 10ms, 50, {50, 550, 1000}},
        // Slow bytes: no step is reached, but half a second of silence is broken.
        Pace{"SlowBytesAreToldEveryHalfSecond", 100, 200ms, 10'000, {300, 600, 900, 1000}},
        // A step reached after the shortest gap is told at once.
        Pace{"AStepIsToldOnceTheShortestGapHasPassed", 100, 60ms, 200, {200, 400, 600, 800, 1000}}),
    [](const ::testing::TestParamInfo<Pace>& pace_info) { return pace_info.param.name; });

TEST(DownloadProgress, NeverGoesBackAcrossAnAttemptThatStartsOver) {
  testing::TempDir folder;
  StepClock clock;
  ScriptedHost host({cut(v1, 800), with_range(whole(v2, "\"v2\""), "bytes=800-")}, clock.now_);
  host.chunk_time = 200ms;
  std::vector<std::uint64_t> calls;
  const DownloadRequest request{
      .url = std::string(url),
      .file = folder / "pack.part",
      .on_progress = [&](std::uint64_t received, std::uint64_t) { calls.push_back(received); }};
  ASSERT_TRUE(download_with(host, clock, nullptr, request));
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
  EXPECT_EQ(std::adjacent_find(calls.begin(), calls.end()), calls.end());
  EXPECT_EQ(calls.back(), 1000u);
}

}  // namespace
}  // namespace skarnwold
