// The launcher's quit while the client downloads: the download stops as Cancel stops it, keeps what
// arrived, and leaves its record saying it was still running, so that the next start resumes it by
// itself. A player's own Cancel is not taken for a quit.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "command_fixture.h"
#include "https_server.h"
#include "resumable_body.h"
#include "setup/client_download_record.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class QuitDuringClientDownloadTest : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    server_.apply_to_this_process();
    std::string noise(1024 * 1024, '\0');
    std::mt19937 random(5);
    for (char& byte : noise) byte = static_cast<char>(random());
    body_->content = std::move(noise);
    body_->bytes_per_second = 256 * 1024;
    testing::serve_resumable(server_, "/patch/client/skarnwold-client-v1.1.zip", body_);
  }
  void TearDown() override { set_launcher_quitting(false); }

  // Starts the download and stops it with `stop` once a quarter has arrived; the stopped call's
  // answer and the setup state the next start reads.
  std::pair<Answer, Json> stop_half_way(const std::function<void()>& stop) {
    std::future<Answer> running =
        std::async(std::launch::async, [&] { return call("download_base_client"); });
    while (body_->bytes_sent < body_->content.size() / 4) std::this_thread::sleep_for(10ms);
    stop();
    Answer answer = running.get();
    return {std::move(answer), call("get_setup_state").value};
  }

  testing::HttpsServer server_;
  std::shared_ptr<testing::ResumableBody> body_ = std::make_shared<testing::ResumableBody>();
};

TEST_F(QuitDuringClientDownloadTest, AQuitLeavesTheDownloadToResumeByItself) {
  const auto [answer, state] = stop_half_way([] { cancel_all_work(); });
  EXPECT_EQ(answer.kind, Answer::Kind::error);
  EXPECT_EQ(state["client_download_was_running"], true) << state;
  EXPECT_GT(state["client_download_kept"].get<std::uint64_t>(), 0u) << state;
}

TEST_F(QuitDuringClientDownloadTest, ThePlayersCancelOnlyOffersToResume) {
  const auto [answer, state] = stop_half_way([this] { call("cancel_work", {{"work", "client"}}); });
  EXPECT_EQ(answer.kind, Answer::Kind::error);
  EXPECT_EQ(state["client_download_was_running"], false) << state;
  EXPECT_GT(state["client_download_kept"].get<std::uint64_t>(), 0u) << state;
}

}  // namespace
}  // namespace skarnwold
