// A pack download stopped by the player (cancel_work {"work": "packs", "key": KEY}): the pack is
// not taken for installed, another pack's download goes on, and the next download of the pack
// fetches only the rest.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "command_fixture.h"
#include "https_server.h"
#include "net/download.h"
#include "resumable_body.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CancelPackTest : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    server_.apply_to_this_process();
  }

  // A slow gzip tar archive of noise, served at the pack's address.
  std::shared_ptr<testing::ResumableBody> serve_pack(const std::string& key, unsigned seed,
                                                     std::size_t size = 1024 * 1024) {
    const fs::path source = home_ / ("source-" + key);
    std::string noise(size, '\0');
    std::mt19937 random(seed);
    for (char& byte : noise) byte = static_cast<char>(random());
    testing::write_text(source / "data.bin", noise);
    const fs::path archive = home_ / (key + ".tar.gz");
    EXPECT_EQ(
        testing::run_program("/bin/tar", {"czf", archive.string(), "-C", source.string(), "."})
            .exit_code,
        0);
    auto body = std::make_shared<testing::ResumableBody>();
    body->content = testing::read_text(archive);
    body->bytes_per_second = 512 * 1024;
    testing::serve_resumable(server_, "/patch/mods/" + key + ".tar.gz", body);
    return body;
  }

  bool installed(const std::string& key) {
    const Answer packs = call("get_mod_packs");
    for (const Json& pack : packs.value) {
      if (pack["key"] == key) return pack["installed"].get<bool>();
    }
    ADD_FAILURE() << "no pack " << key;
    return false;
  }

  testing::HttpsServer server_;
};

TEST_F(CancelPackTest, OnePackStopsAndResumesWhileAnotherGoesOn) {
  auto stopped_body = serve_pack("swz_core", 1);
  auto other_body = serve_pack("velmoor_ui", 2);
  std::future<Answer> stopped = std::async(std::launch::async, [&] {
    return call("download_mod_pack", {{"key", "swz_core"}});
  });
  std::future<Answer> other = std::async(std::launch::async, [&] {
    return call("download_mod_pack", {{"key", "velmoor_ui"}});
  });
  while (stopped_body->bytes_sent < stopped_body->content.size() / 4) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(call("cancel_work", {{"work", "packs"}, {"key", "swz_core"}}).kind,
            Answer::Kind::value);
  const Answer answer = stopped.get();
  EXPECT_EQ(answer.kind, Answer::Kind::error);
  EXPECT_EQ(answer.error, download_cancelled_text);
  EXPECT_EQ(other.get().kind, Answer::Kind::value) << "the other pack was not stopped";

  // What arrived stays beside its resume record, and neither makes the pack look installed.
  EXPECT_TRUE(fs::exists(pack("swz_core") / "__pack.tar.gz"));
  EXPECT_FALSE(installed("swz_core"));
  EXPECT_TRUE(installed("velmoor_ui"));

  const std::size_t sent_before = stopped_body->bytes_sent;
  const Answer again = call("download_mod_pack", {{"key", "swz_core"}});
  EXPECT_EQ(again.kind, Answer::Kind::value) << again.error;
  EXPECT_TRUE(installed("swz_core"));
  EXPECT_LT(stopped_body->bytes_sent - sent_before, stopped_body->content.size());
}

// The launcher's quit stops every download as Cancel does. A pack under 1 MiB writes down what it
// needs to resume only when its attempt ends, so a quit that simply ended the process lost it, and
// the next download fetched the whole pack again with a 200.
TEST_F(CancelPackTest, AQuitKeepsWhatArrivedOfASmallPackForTheNextDownload) {
  auto body = serve_pack("swz_core", 3, 600 * 1024);
  body->bytes_per_second = 200 * 1024;
  std::future<Answer> running = std::async(std::launch::async, [&] {
    return call("download_mod_pack", {{"key", "swz_core"}});
  });
  while (body->bytes_sent < body->content.size() / 4) std::this_thread::sleep_for(10ms);
  cancel_all_work();
  EXPECT_EQ(running.get().error, download_cancelled_text);
  const fs::path archive = pack("swz_core") / "__pack.tar.gz";
  EXPECT_TRUE(fs::exists(resume_file_for(archive)));
  const std::uintmax_t kept = fs::file_size(archive);
  EXPECT_GT(kept, 0u);

  const Answer again = call("download_mod_pack", {{"key", "swz_core"}});
  EXPECT_EQ(again.kind, Answer::Kind::value) << again.error;
  ASSERT_FALSE(body->ranges_asked.empty());
  EXPECT_EQ(body->ranges_asked.back(), "bytes=" + std::to_string(kept) + "-");
}

}  // namespace
}  // namespace skarnwold
