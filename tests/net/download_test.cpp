// The shared download path against a real HTTPS host on loopback that serves ranges, ETags and
// faults: resume after a cut, starting over when the file changed or ranges are ignored, stalls,
// Retry-After, the next call finishing what a failed one began, and the free-space check.
#include "net/download.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "base/sha256.h"
#include "https_server.h"
#include "resumable_body.h"
#include "test_support.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ResumableBody;

// The same size and seed give the same bytes on every run, because the standard fixes the output
// of mt19937. A second seed therefore gives another body of equal length, which a check of sizes
// alone could not tell apart.
std::string noise(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// Each test steers the host through body_ after SetUp has registered it, and reads from the same
// object what the host sent and was asked for.
class DownloadTest : public ::testing::Test {
 protected:
  // SetUp calls this rather than a constructor, since a virtual call during construction would not
  // reach the override in ResumeTest.
  virtual std::size_t body_size() const { return 3 * 1024 * 1024; }

  void SetUp() override {
    size_ = body_size();
    body_->content = noise(size_, 1);
    testing::serve_resumable(server_, "/file.bin", body_);
  }

  // The 20 s total limit bounds a test that hangs. The stall test passes a much shorter
  // stall_time, so that the stall limit ends its transfer first.
  http::Client client(std::chrono::milliseconds stall_time = 0ms) {
    Result<http::Client> made = http::Client::create(
        {.total_timeout = 20s, .ca_bundle = server_.ca_file(), .stall_time = stall_time});
    EXPECT_TRUE(made);
    return std::move(*made);
  }

  // The digest is taken from the content as it stands at the call. A test that replaces
  // body_->content must ask for a new request afterwards, or the download would be checked against
  // the old bytes.
  DownloadRequest request() const {
    return {.url = server_.base_url() + "file.bin",
            .file = folder_ / "file.part",
            .target = folder_ / "file.bin",
            .sha256 = sha256_hex(body_->content),
            .retry = {.attempts_without_progress = 3, .first_delay = 10ms}};
  }

  std::string target_content() const { return testing::read_text(folder_ / "file.bin"); }

  std::size_t size_ = 0;
  testing::HttpsServer server_;
  testing::TempDir folder_;
  std::shared_ptr<ResumableBody> body_ = std::make_shared<ResumableBody>();
};

// Bodies on both sides of the size from which the resume record is written before the body
// arrives rather than when an attempt ends short.
class ResumeTest : public DownloadTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  std::size_t body_size() const override { return GetParam(); }
};

// 65,536 and 3,145,728 bytes; each TEST_P below runs once with each.
INSTANTIATE_TEST_SUITE_P(Sizes, ResumeTest, ::testing::Values(64 * 1024, 3 * 1024 * 1024));

TEST_P(ResumeTest, ACutIsResumedWhereItBrokeOff) {
  // Multiplying first keeps the integer division exact to a byte: 65,536 * 7 / 10 is 45,875, so
  // the retry has to ask for "bytes=45875-".
  body_->cut_at = size_ * 7 / 10;
  http::Client http = client();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  DownloadRequest asked = request();
  asked.on_progress = [&](std::uint64_t received, std::uint64_t total) {
    progress.emplace_back(received, total);
  };
  const auto done = download_to_file(http, asked);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(target_content(), body_->content);
  // The count runs over both attempts. For the small body that is 45,875 + 19,661 = 65,536, and a
  // retry from the start would push it above size_.
  EXPECT_EQ(body_->bytes_sent, size_) << "the retry asked for the rest only";
  // The empty first entry is the opening request, which carries no range.
  EXPECT_EQ(body_->ranges_asked,
            (std::vector<std::string>{"", "bytes=" + std::to_string(size_ * 7 / 10) + "-"}));
  // Nothing stray: neither the partial file nor its validator.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"file.bin"});
  // Strict growth across the cut shows that the resumed attempt counts on from the kept bytes;
  // falling back to 0 would break it. The first report serves as the baseline.
  for (std::size_t index = 1; index < progress.size(); ++index) {
    EXPECT_GT(progress[index].first, progress[index - 1].first);
    EXPECT_LE(progress[index].first, size_);
    EXPECT_EQ(progress[index].second, size_);
  }
}

TEST_F(DownloadTest, WhatTheHostChangedOrWillNotRangeStartsOver) {
  struct Row {
    const char* name;
    void (*between)(ResumableBody&);
  };
  // In the second row the ETag stays "v1" although the bytes change, so the restart has to follow
  // from the host ignoring the range.
  const Row rows[] = {
      {"new ETag", [](ResumableBody& body) { body.etag = "\"v2\""; }},
      {"ranges ignored", [](ResumableBody& body) { body.ignore_range = true; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // remove_all takes the folder itself too, hence the create_directories after it. Without the
    // clearing, the finished file of the previous row would still be there.
    fs::remove_all(folder_.path());
    fs::create_directories(folder_.path());
    body_->etag = "\"v1\"";
    body_->ignore_range = false;
    body_->content = noise(size_, 1);
    body_->cut_at = size_ / 2;
    DownloadRequest first = request();
    first.target.clear();
    // The digest belongs to the first content, which this call does not finish.
    first.sha256.reset();
    first.keep_for_next_call = true;
    // With 0 the cut ends the call at once; otherwise it would resume by itself and leave no
    // partial file for the second call.
    first.retry.attempts_without_progress = 0;
    http::Client http = client();
    ASSERT_FALSE(download_to_file(http, first));

    row.between(*body_);
    // The new content has the same length, so an old half joined to a new half would have the
    // right size but the wrong bytes.
    body_->content = noise(size_, 2);
    // Counts the second call alone: all 3,145,728 bytes must come again, not just the missing
    // 1,572,864.
    body_->bytes_sent = 0;
    const auto done = download_to_file(http, request());
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(target_content(), body_->content);
    EXPECT_EQ(body_->bytes_sent, size_);
  }
}

TEST_P(ResumeTest, TheNextCallFinishesWhatAFailedOneKept) {
  body_->cut_at = size_ / 3;
  DownloadRequest kept = request();
  kept.target.clear();
  kept.keep_for_next_call = true;
  kept.retry.attempts_without_progress = 0;
  http::Client http = client();
  const auto failed = download_to_file(http, kept);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().failure, DownloadFailure::body);
  // Every byte that arrived before the cut is on disk once the call has returned: 21,845 for the
  // small body.
  EXPECT_EQ(fs::file_size(kept.file), size_ / 3);

  // Only the retry allowance changes. The file path must stay the same, since that is where the
  // next call finds the kept part.
  kept.retry.attempts_without_progress = 3;
  const auto done = download_to_file(http, kept);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(testing::read_text(kept.file), body_->content);
  // bytes_sent was not reset, so this is the sum of both calls: 21,845 + 43,691 for the small
  // body.
  EXPECT_EQ(body_->bytes_sent, size_);

  // Complete and still current: a third call reads nothing more from the host.
  const auto again = download_to_file(http, kept);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->size, size_);
  // The digest is reported even when no body was transferred, so it has to cover the bytes already
  // in the file.
  EXPECT_EQ(again->sha256, sha256_hex(body_->content));
  EXPECT_EQ(body_->bytes_sent, size_);
  // With keep_for_next_call the finished file stays in place along with anything kept beside it;
  // this call must clear both for the folder to be empty.
  discard_download(kept.file);
  EXPECT_TRUE(fs::is_empty(folder_.path()));
}

TEST_F(DownloadTest, AStallEndsAndIsRetried) {
  body_->stall_at = size_ / 4;
  http::Client http = client(1s);
  const auto done = download_to_file(http, request());
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(target_content(), body_->content);

  // A host that stalls every time: the error says so.
  body_->bytes_sent = 0;
  fs::remove(folder_ / "file.bin");
  DownloadRequest once = request();
  // No retry, so the error of the single attempt is the one returned.
  once.retry.attempts_without_progress = 0;
  body_->stall_at = 0;
  const auto stalled = download_to_file(http, once);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().failure, DownloadFailure::body);
  // The 1 s in the text is the stall_time given to client() above.
  EXPECT_EQ(stalled.error().message, "the transfer stalled: less than 1 KiB/s for 1 s");
}

TEST_F(DownloadTest, RetryAfterIsHonoured) {
  body_->unavailable_first = 1;
  http::Client http = client();
  const auto started = std::chrono::steady_clock::now();
  const auto done = download_to_file(http, request());
  ASSERT_TRUE(done) << done.error().message;
  // The request's own first delay is 10 ms, so a wait of 2 s can only come from the host's answer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(target_content(), body_->content);

  // Still busy after every try: the status is the error.
  body_->unavailable_first = 100;
  body_->retry_after_seconds = 0;
  const auto busy = download_to_file(http, request());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().failure, DownloadFailure::status);
  EXPECT_EQ(busy.error().status, 503);
}

TEST_F(DownloadTest, AFileThatCannotFitIsNotStarted) {
  // A 1 MiB file system over the folder cannot hold the 3 MiB body. Mounting needs privileges, so
  // the test is skipped where they are lacking.
  if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  http::Client http = client();
  const auto refused = download_to_file(http, request());
  // Read before the unmount, since afterwards the path shows the empty folder underneath. The
  // checks wait until the mount is gone, because a failing ASSERT returns early and would leave it
  // behind.
  const bool nothing_written = fs::is_empty(folder_.path());
  ::umount2(folder_.path().c_str(), MNT_DETACH);
  EXPECT_TRUE(nothing_written);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure, DownloadFailure::no_space);
  // Sizes are in decimal units: 3,145,728 bytes read as 3 MB. The comparison stops before the free
  // amount, which depends on the file system.
  EXPECT_TRUE(refused.error().message.starts_with("not enough free space in " +
                                                  folder_.path().string() + ": 3 MB needed, "))
      << refused.error().message;
}

TEST(ReadableSize, ReadsAsAPersonWould) {
  EXPECT_EQ(readable_size(0), "0 bytes");
  EXPECT_EQ(readable_size(999), "999 bytes");
  // The units step by 1000, not 1024: 102,400 / 1000 is 102.4, shown without decimals, while
  // gigabytes keep two, so 8.4 becomes 8.40.
  EXPECT_EQ(readable_size(102'400), "102 KB");
  EXPECT_EQ(readable_size(301'000'000), "301 MB");
  EXPECT_EQ(readable_size(8'400'000'000), "8.40 GB");
}

}  // namespace
}  // namespace skarnwold
