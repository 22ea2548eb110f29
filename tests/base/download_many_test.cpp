// download_many against a real HTTPS host on loopback: a large patch whose first file is slow
// stays within a small limit of open descriptors; and the free-space sum of its window.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <atomic>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/download.h"
#include "https_server.h"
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
