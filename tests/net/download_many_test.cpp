// download_many against a real HTTPS host on loopback: a large patch whose first file is slow
// stays within a small limit of open descriptors; a slow line that keeps moving is never cut, and
// one that moves nothing is; and the free-space sum of its window.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <atomic>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "https_server.h"
#include "net/download.h"
#include "test_support.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Lowers this process's soft limit of open descriptors for the test's length.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    rlimit lowered = before_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &before_); }

 private:
  rlimit before_{};
};

TEST(DownloadMany, TwoThousandFilesWithASlowFirstOneStayUnderADescriptorLimit) {
  constexpr std::size_t count = 2000;
  testing::HttpsServer server;
  // How many requests the host had seen when the first file's answer went out: while it held
  // back, no more than the window may have started.
  std::atomic<std::size_t> asked = 0;
  std::atomic<std::size_t> asked_while_first_held = 0;
  server.routes().Get(R"(/files/(\d+))",
                      [&](const httplib::Request& request, httplib::Response& response) {
                        const std::string index = request.matches[1];
                        ++asked;
                        // The first file holds back while all the others could arrive.
                        if (index == "0") {
                          server.stall(1500ms);
                          asked_while_first_held = asked.load();
                        }
                        response.set_content("file " + index, "application/octet-stream");
                      });
  testing::TempDir game;
  std::size_t finished = 0;
  const auto request_for = [&](std::size_t index) -> std::expected<DownloadRequest, DownloadError> {
    const fs::path target =
        game / ("folder" + std::to_string(index % 10)) / ("file" + std::to_string(index) + ".bin");
    return DownloadRequest{.url = server.base_url() + "files/" + std::to_string(index),
                           .root = game.path(),
                           .file = target.string() + ".part",
                           .target = target,
                           .make_folders = true,
                           .read_past_disk_errors = true};
  };
  // The descriptors the test process itself holds (the server, the sanitizers, the test runner)
  // come first; the download may use a few dozen beside them.
  const std::size_t already = open_descriptors();
  ASSERT_LT(already, 64u) << "the test process holds too many descriptors for this test";
  std::expected<void, ManyDownloadsError> outcome;
  {
    const DescriptorLimit limit(128);
    outcome =
        download_many({.total_timeout = 60s, .ca_bundle = server.ca_file()}, count, request_for,
                      [&](std::size_t index, const Downloaded&) -> std::optional<DownloadError> {
                        EXPECT_EQ(index, finished++);
                        return std::nullopt;
                      });
  }
  ASSERT_TRUE(outcome) << "index " << outcome.error().index << ": "
                       << outcome.error().error.message;
  EXPECT_EQ(finished, count);
  EXPECT_LE(asked_while_first_held.load(), ParallelLimits{}.window());
  EXPECT_EQ(testing::read_text(game / "folder0/file0.bin"), "file 0");
  EXPECT_EQ(testing::read_text(game / "folder9/file1999.bin"), "file 1999");
}

// One downstream line that every connection of the host shares, as a player's line is shared by
// every transfer: each piece waits until the line has carried the pieces before it.
class SharedLine {
 public:
  explicit SharedLine(double bytes_per_second) : bytes_per_second_(bytes_per_second) {}

  void carry(std::size_t size) {
    std::chrono::steady_clock::time_point done;
    {
      std::lock_guard lock(mutex_);
      const auto start = std::max(std::chrono::steady_clock::now(), free_at_);
      free_at_ =
          start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(static_cast<double>(size) / bytes_per_second_));
      done = free_at_;
    }
    std::this_thread::sleep_until(done);
  }

 private:
  std::mutex mutex_;
  double bytes_per_second_;
  std::chrono::steady_clock::time_point free_at_{};
};

// Chunks of a patch kept in memory, as the chunk store asks for them: many at once, with a short
// stall time and few attempts, so that a wrongly cut transfer fails the call within seconds.
std::expected<void, ManyDownloadsError> fetch_chunks(const testing::HttpsServer& server,
                                                     std::size_t count,
                                                     std::vector<std::string>& bodies) {
  bodies.assign(count, {});
  return download_many(
      {.total_timeout = 60s, .ca_bundle = server.ca_file(), .stall_time = 1s}, count,
      [&](std::size_t index) -> std::expected<DownloadRequest, DownloadError> {
        return DownloadRequest{.url = server.base_url() + "chunks/" + std::to_string(index),
                               .in_memory = true,
                               .retry = {.attempts_without_progress = 2, .first_delay = 10ms}};
      },
      [&](std::size_t index, Downloaded& downloaded) -> std::optional<DownloadError> {
        bodies[index] = std::move(downloaded.body);
        return std::nullopt;
      },
      {.connections = 8, .streams = 256, .most_started = 320});
}

// A line of 4 KiB/s shared by eight connections gives each transfer about 512 bytes a second: each
// one alone looks stalled, but the line never stops moving, so the call goes on to the end.
TEST(DownloadMany, ASlowLineThatKeepsMovingIsNeverCut) {
  testing::HttpsServer server;
  SharedLine line(4096);
  constexpr std::size_t count = 12;
  const auto body_of = [](const std::string& index) { return std::string(1024, index.back()); };
  server.routes().Get(
      R"(/chunks/(\d+))", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string body = body_of(request.matches[1]);
        response.set_content_provider(
            body.size(), "application/octet-stream",
            [&line, body](size_t offset, size_t, httplib::DataSink& sink) {
              const std::size_t piece = std::min<std::size_t>(256, body.size() - offset);
              line.carry(piece);
              return sink.write(body.data() + offset, piece);
            });
      });
  std::vector<std::string> bodies;
  const std::expected<void, ManyDownloadsError> outcome = fetch_chunks(server, count, bodies);
  ASSERT_TRUE(outcome) << "index " << outcome.error().index << ": "
                       << outcome.error().error.message;
  for (std::size_t index = 0; index < count; ++index) {
    EXPECT_EQ(bodies[index], body_of(std::to_string(index))) << index;
  }
}

// A host that answers nothing at all: the line moves nothing for the stall time, and the call
// ends as stalled after its attempts, long before the total time limit.
TEST(DownloadMany, ALineThatMovesNothingForTheStallTimeIsCut) {
  testing::HttpsServer server;
  server.routes().Get(R"(/chunks/(\d+))",
                      [&](const httplib::Request&, httplib::Response& response) {
                        server.stall(1h);
                        response.status = 503;
                      });
  std::vector<std::string> bodies;
  const auto started = std::chrono::steady_clock::now();
  const std::expected<void, ManyDownloadsError> outcome = fetch_chunks(server, 20, bodies);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error.request_kind, http::RequestErrorKind::stalled)
      << outcome.error().error.message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(SpaceNeeded, CountsEveryReplacedFileThatMayStandBesideItsOldCopy) {
  testing::TempDir folder;
  testing::write_text(folder / "a", std::string(100, 'a'));
  testing::write_text(folder / "b", std::string(300, 'b'));
  testing::write_text(folder / "c", std::string(200, 'c'));
  const std::vector<PlannedFile> files = {
      {folder / "a", 150}, {folder / "b", 300}, {folder / "c", 50}, {folder / "new", 1000}};
  // Growth: 50 (a) + 1000 (new). Replaced: 100 (a), 300 (b), 50 (c), 0 (new).
  EXPECT_EQ(space_needed(files), 1050u + 300u);
  EXPECT_EQ(space_needed(files, 2), 1050u + 300u + 100u);
  EXPECT_EQ(space_needed(files, 64), 1050u + 300u + 100u + 50u);
}

}  // namespace
}  // namespace skarnwold
