#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fault_server_fixture.h"
#include "mods/mod_packs.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Commands side by side over the same folders, with the files served slowly so that they overlap.
class ConcurrencyTest : public FaultServerTest {
 protected:
  // Runs `work` on a thread until `done`, for a reader that watches the disk during a command.
  template <typename Work>
  std::thread watch(std::atomic<bool>& done, Work work) {
    return std::thread([&done, work]() mutable {
      while (!done) {
        work();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
};

TEST_F(ConcurrencyTest, TwoApplyUpdatesAtOnce) {
  std::map<std::string, std::string> files;
  for (const char* name : {"a.bin", "b.bin", "c.bin"})
    files[std::string("data/") + name] = noise(200 * 1024, static_cast<unsigned char>(name[0]));
  for (const auto& [path, content] : files) write_text(game() / path, "old " + path);
  publish_manifest("slow", files);

  // A reader (the game, a verify) only ever sees a file's old or complete new content.
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::thread reader = watch(done, [&] {
    for (const auto& [path, content] : files) {
      const std::string seen = read_text(game() / path);
      if (seen != content && seen != "old " + path) ++torn;
    }
  });
  std::future<Answer> first = std::async(std::launch::async, [&] { return call("apply_updates"); });
  std::future<Answer> second =
      std::async(std::launch::async, [&] { return call("apply_updates"); });
  const Answer answers[] = {first.get(), second.get()};
  done = true;
  reader.join();

  EXPECT_EQ(torn, 0);
  std::uint64_t replaced = 0;
  for (const Answer& answer : answers) {
    ASSERT_EQ(answer.kind, Answer::Kind::value) << answer.error;
    replaced += answer.value.get<std::uint64_t>();
  }
  // Each file was replaced by one of the two calls: the other found it up to date.
  EXPECT_EQ(replaced, 3u);
  for (const auto& [path, content] : files) EXPECT_EQ(read_text(game() / path), content) << path;
  for (const auto& entry : fs::recursive_directory_iterator(game())) {
    EXPECT_NE(entry.path().extension(), ".skarnwold-tmp") << entry.path();
  }
  EXPECT_EQ(call("check_for_updates").value["files_to_update"], Json::array());
}

// The first download is held half-way while the second process tries the same pack.
TEST_F(ConcurrencyTest, TwoProcessesDownloadTheSamePack) {
  const std::string readme = noise(300 * 1024);
  publish("patch/mods/swz_core.tar.gz", tar_gz({{"readme.txt", readme}, {"swz.ini", "a=1"}}));
  use(server_, "hold");
  auto download = [] {
    return testing::run_program(SKARNWOLD_INVOKE_PATH,
                                {"download_mod_pack", R"({"key": "swz_core"})"});
  };
  std::future<testing::ProgramRun> first = std::async(std::launch::async, download);
  ASSERT_TRUE(wait_until_held()) << "no download reached the held half of its pack";
  const testing::ProgramRun second = download();
  release();
  const testing::ProgramRun first_run = first.get();

  EXPECT_EQ(second.exit_code, 1) << second.err;
  EXPECT_EQ(second.out, "\"a download of this pack is already running\"\n");
  ASSERT_EQ(first_run.exit_code, 0) << first_run.out << first_run.err;
  EXPECT_EQ(Json::parse(first_run.out)["bytes"], readme.size() + 3 + 2);
  const fs::path pack = game() / "_mods/swz_core";
  EXPECT_EQ(read_text(pack / "readme.txt"), readme);
  EXPECT_EQ(read_text(pack / ".installed"), "ok");
  EXPECT_FALSE(fs::exists(pack / "__pack.tar.gz"));
}

// While a pack's archive is half downloaded, the list and the mod state answer from the disk as
// it is, and a save touches only the toggle pack's links.
TEST_F(ConcurrencyTest, SaveAndListDuringAPackDownload) {
  const std::string readme = noise(300 * 1024);
  publish("patch/mods/swz_core.tar.gz", tar_gz({{"readme.txt", readme}}));
  write_text(game() / "eqgame.exe", "MZ the game");
  write_text(game() / "_mods/old_models/model.eqg", "model");
  use(server_, "hold");
  std::future<Answer> download = std::async(std::launch::async, [&] {
    return call("download_mod_pack", {{"key", "swz_core"}});
  });
  ASSERT_TRUE(wait_until_held()) << "no download reached the held half of its pack";

  // The pack folder holds only the partial archive: not installed, no size.
  const Answer during = call("get_mod_packs");
  ASSERT_EQ(during.kind, Answer::Kind::value) << during.error;
  EXPECT_EQ(during.value[3]["installed"], false);
  EXPECT_EQ(during.value[3]["bytes"], 0);
  EXPECT_EQ(during.value[0]["installed"], true);
  for (bool on : {true, false, true}) {
    const Json state = {{"old_models", on},
                        {"classic_spells", false},
                        {"takp_icons", false},
                        {"perf_preset", on ? "high" : "low"}};
    const Answer saved = call("set_mod_state", {{"state", state}});
    EXPECT_EQ(saved.kind, Answer::Kind::value) << saved.error;
    EXPECT_EQ(call("get_mod_state").value, state);
    EXPECT_EQ(fs::is_symlink(game() / "model.eqg"), on);
  }
  EXPECT_FALSE(fs::exists(game() / "readme.txt"));
  release();
  const Answer downloaded = download.get();

  ASSERT_EQ(downloaded.kind, Answer::Kind::value) << downloaded.error;
  EXPECT_EQ(downloaded.value["bytes"], readme.size() + 2);
  const Answer after = call("get_mod_packs");
  EXPECT_EQ(after.value[3]["installed"], true);
  EXPECT_EQ(after.value[3]["bytes"], readme.size() + 2);
  EXPECT_EQ(read_text(game() / "_mods/swz_core/readme.txt"), readme);
}

}  // namespace
}  // namespace skarnwold
