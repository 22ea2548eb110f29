// A patch stopped by the player (cancel_work {"work": "patch"}) in the middle of a file: the files
// already replaced stay, the stopped file's part stays under its temporary name only, the checks
// still see that file as out of date, and the next apply fetches only its rest.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "base/folder_lock.h"
#include "patch_server_fixture.h"
#include "patcher/patcher.h"
#include "paths/paths.h"
#include "resumable_body.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CancelApplyTest : public PatchServerTest {
 protected:
  std::vector<std::string> listed_by(const Json& arguments) {
    const Answer check = call("check_for_updates", arguments);
    EXPECT_EQ(check.kind, Answer::Kind::value) << check.error;
    std::vector<std::string> paths;
    for (const Json& file : check.value["files_to_update"]) paths.push_back(file["path"]);
    return paths;
  }
};

TEST_F(CancelApplyTest, AStoppedPatchKeepsWhatArrivedAndTheNextOneFinishesIt) {
  auto big = std::make_shared<testing::ResumableBody>();
  big->content = std::string(2 * 1024 * 1024, 'b');
  big->bytes_per_second = 1024 * 1024;
  auto small = std::make_shared<testing::ResumableBody>();
  small->content = "small file";
  testing::serve_resumable(server_, "/slow/big.bin", big);
  testing::serve_resumable(server_, "/slow/a.bin", small);
  set_manifest(Json{{"version", "1"},
                    {"patch_url_base", server_.base_url() + "slow"},
                    {"files",
                     {ManifestFile{"a.bin", sha256_hex(small->content), small->content.size()},
                      ManifestFile{"big.bin", sha256_hex(big->content), big->content.size()}}}}
                   .dump());

  std::future<Answer> patching =
      std::async(std::launch::async, [&] { return call("apply_updates"); });
  while (big->bytes_sent < big->content.size() / 4) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(call("cancel_work", {{"work", "patch"}}).kind, Answer::Kind::value);
  const Answer stopped = patching.get();
  EXPECT_EQ(stopped.kind, Answer::Kind::error);
  EXPECT_EQ(stopped.error, patch_cancelled_text);
  EXPECT_EQ(game_entries(), (std::vector<std::string>{".big.bin.skarnwold-tmp.resume", "a.bin",
                                                      "big.bin.skarnwold-tmp"}));

  // Neither check takes the part for the file.
  EXPECT_EQ(listed_by(Json::object()), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(listed_by({{"full", true}}), std::vector<std::string>{"big.bin"});

  const std::uintmax_t kept = fs::file_size(game() / "big.bin.skarnwold-tmp");
  const std::size_t sent_before = big->bytes_sent;
  EXPECT_EQ(value_of("apply_updates"), 1);
  EXPECT_EQ(testing::read_text(game() / "big.bin"), big->content);
  EXPECT_EQ(big->ranges_asked.back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_LT(big->bytes_sent - sent_before, big->content.size());
  EXPECT_EQ(game_entries(), (std::vector<std::string>{"a.bin", "big.bin"}));
}

// A stop belongs to the run it was meant for: another command of the patch that starts after it,
// such as the page asking for the checks again, does not take it back.
TEST_F(CancelApplyTest, AStopStaysWithItsRunWhenAnotherRunStarts) {
  const ManifestFile file = publish("a.dat", "content");
  serve_manifest({file});
  // The patch waits for the game folder, held here, once it has its manifest: a wait in which it
  // does not look at its stop.
  Result<FolderLock> lock = lock_game_folder();
  ASSERT_TRUE(lock) << lock.error().message;
  std::optional<FolderLock> held(std::move(*lock));
  std::future<Answer> patching =
      std::async(std::launch::async, [&] { return call("apply_updates"); });
  while (requests().empty()) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(call("cancel_work", {{"work", "patch"}}).kind, Answer::Kind::value);
  const Answer check = call("check_for_updates");
  EXPECT_EQ(check.kind, Answer::Kind::value) << check.error;

  held.reset();
  const Answer stopped = patching.get();
  EXPECT_EQ(stopped.kind, Answer::Kind::error) << stopped.value.dump();
  EXPECT_EQ(stopped.error, patch_cancelled_text);
  EXPECT_EQ(requests(),
            (std::vector<std::string>{"GET /patch/manifest.json", "GET /patch/manifest.json"}));
  EXPECT_FALSE(fs::exists(game() / file.path));
}

}  // namespace
}  // namespace skarnwold
