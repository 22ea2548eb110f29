// A player's stop of a download, against the real HTTPS host on loopback: the transfer ends at
// once, even while no byte arrives and while a retry waits; what arrived stays for the next call,
// which asks only for the rest; and a part that cannot be resumed is not left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "base/cancel.h"
#include "base/sha256.h"
#include "https_server.h"
#include "net/download.h"
#include "resumable_body.h"
#include "test_support.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ResumableBody;

class CancelDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    body_->content.resize(size_);
    std::mt19937 random(3);
    for (char& byte : body_->content) byte = static_cast<char>(random());
    testing::serve_resumable(server_, "/file.bin", body_);
  }

  http::Client client(const CancelFlag* cancel) {
    Result<http::Client> made = http::Client::create(
        {.total_timeout = 60s, .ca_bundle = server_.ca_file(), .cancel = cancel});
    EXPECT_TRUE(made);
    return std::move(*made);
  }

  // As the patcher asks: a temporary name renamed over the target, nothing kept on failure.
  DownloadRequest request() const {
    return {.url = server_.base_url() + "file.bin",
            .file = folder_ / "file.part",
            .target = folder_ / "file.bin",
            .sha256 = sha256_hex(body_->content),
            .retry = {.attempts_without_progress = 3, .first_delay = 10ms}};
  }

  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // Sets `flag` from another thread once the host has sent `bytes`, as the page's button would.
  std::jthread cancel_after(CancelFlag& flag, std::size_t bytes) {
    return std::jthread([&flag, bytes, body = body_] {
      while (body->bytes_sent < bytes) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(50ms);
      flag.cancel();
    });
  }

  const std::size_t size_ = 2 * 1024 * 1024;
  testing::HttpsServer server_;
  testing::TempDir folder_;
  std::shared_ptr<ResumableBody> body_ = std::make_shared<ResumableBody>();
};

TEST_F(CancelDownloadTest, AStalledTransferStopsAtOnceAndTheNextCallResumesIt) {
  // The host stops sending half-way for far longer than the test waits.
  const std::size_t half = size_ / 2;
  body_->stall_at = half;
  body_->stall_for = 30s;
  CancelFlag flag;
  http::Client stopped = client(&flag);
  const auto started = std::chrono::steady_clock::now();
  std::expected<Downloaded, DownloadError> result;
  {
    std::jthread canceller = cancel_after(flag, half);
    result = download_to_file(stopped, request());
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().failure, DownloadFailure::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "not held for the stall";
  EXPECT_EQ(download_error_text(result.error(), {}), download_cancelled_text);
  // The part and its validator stay although the request keeps nothing after other failures;
  // the target is never written.
  EXPECT_EQ(names(), (std::vector<std::string>{".file.part.resume", "file.part"}));
  EXPECT_EQ(fs::file_size(folder_ / "file.part"), half);

  // The next call is another run, with a flag of its own.
  CancelFlag next_flag;
  http::Client again = client(&next_flag);
  const auto done = download_to_file(again, request());
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(testing::read_text(folder_ / "file.bin"), body_->content);
  EXPECT_EQ(body_->bytes_sent, size_) << "the second call asked for the rest only";
  EXPECT_EQ(body_->ranges_asked.back(), "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(names(), (std::vector<std::string>{"file.bin"}));
}

TEST_F(CancelDownloadTest, AWaitBeforeTheNextAttemptEndsAtOnce) {
  body_->unavailable_first = 100;
  body_->retry_after_seconds = 40;
  CancelFlag flag;
  http::Client http = client(&flag);
  DownloadRequest asked = request();
  asked.retry.longest_delay = 40s;
  const auto started = std::chrono::steady_clock::now();
  std::expected<Downloaded, DownloadError> result;
  {
    std::jthread canceller([&] {
      for (;;) {
        {
          const std::lock_guard lock(body_->mutex);
          if (!body_->ranges_asked.empty()) break;
        }
        std::this_thread::sleep_for(5ms);
      }
      std::this_thread::sleep_for(200ms);
      flag.cancel();
    });
    result = download_to_file(http, asked);
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().failure, DownloadFailure::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the 40 s wait was cut short";
  EXPECT_EQ(body_->ranges_asked.size(), 1u);
  EXPECT_TRUE(names().empty());
}

TEST_F(CancelDownloadTest, ASetFlagSendsNoRequest) {
  CancelFlag flag;
  flag.cancel();
  http::Client http = client(&flag);
  const auto result = download_to_file(http, request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().failure, DownloadFailure::cancelled);
  EXPECT_TRUE(body_->ranges_asked.empty());
  EXPECT_TRUE(names().empty());
  // The request layer says the same on its own, never as a transient failure.
  const http::HttpResult<http::Response> response = http.get(server_.base_url() + "file.bin");
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().cancelled);
  EXPECT_FALSE(response.error().transient);
}

TEST_F(CancelDownloadTest, APartWithoutAValidatorIsNotKept) {
  // Without an ETag nothing can be resumed: the part would only be mistaken for something.
  body_->etag = "";
  body_->stall_at = size_ / 2;
  body_->stall_for = 30s;
  CancelFlag flag;
  http::Client http = client(&flag);
  std::expected<Downloaded, DownloadError> result;
  {
    std::jthread canceller = cancel_after(flag, size_ / 2);
    result = download_to_file(http, request());
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().failure, DownloadFailure::cancelled);
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace skarnwold
