// verify_install through the dispatcher, over real files in a game folder.
#include <filesystem>
#include <string>

#include "game_folder_fixture.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;

class VerifyInstallTest : public GameFolderTest {
 protected:
  void write_size(const fs::path& path, std::size_t size) {
    testing::write_text(path, std::string(size, 'x'));
  }
};

TEST_F(VerifyInstallTest, CompleteInstallIsOkWithSizesAsDetails) {
  write_size(game() / "eqgame.exe", 1'000'000);  // exactly the minimum
  write_size(game() / "eqclient.dll", 2'345'678);
  write_size(home_ / "elsewhere/eqmain.dll", 100'001);
  fs::create_symlink(home_ / "elsewhere/eqmain.dll", game() / "eqmain.dll");
  write_size(game() / "eqhost.txt", 10);
  const Json expected = Json::parse(R"({"ok": true, "entries": [
    {"name": "eqgame.exe", "ok": true, "size": 1000000, "detail": "1000000 bytes"},
    {"name": "eqclient.dll", "ok": true, "size": 2345678, "detail": "2345678 bytes"},
    {"name": "eqmain.dll", "ok": true, "size": 100001, "detail": "100001 bytes"},
    {"name": "eqhost.txt", "ok": true, "size": 10, "detail": "10 bytes"}]})");
  EXPECT_EQ(value_of("verify_install"), expected);
}

TEST_F(VerifyInstallTest, ProblemsAreReportedPerEntryNotAsErrors) {
  fs::create_directory(game() / "eqgame.exe");  // a folder: present, but far too small
  write_size(game() / "eqclient.dll", 99'999);
  fs::create_symlink(game() / "nowhere", game() / "eqmain.dll");  // dangling: missing
  write_size(game() / "eqhost.txt", 5);
  Json report = value_of("verify_install");
  EXPECT_EQ(report["ok"], false);
  ASSERT_EQ(report["entries"].size(), 4u);
  const Json& folder = report["entries"][0];
  EXPECT_EQ(folder["ok"], false);
  EXPECT_EQ(folder["detail"],
            "undersized (" + std::to_string(folder["size"].get<std::uint64_t>()) + " < 1000000)");
  EXPECT_EQ(report["entries"][1],
            Json(VerifyEntry{"eqclient.dll", false, 99999, "undersized (99999 < 100000)"}));
  EXPECT_EQ(report["entries"][2], Json(VerifyEntry{"eqmain.dll", false, 0, "missing"}));
  EXPECT_EQ(report["entries"][3], Json(VerifyEntry{"eqhost.txt", false, 5, "undersized (5 < 10)"}));
}

TEST_F(VerifyInstallTest, EmptyGameFolderHasFourMissingEntries) {
  Json report = value_of("verify_install");
  EXPECT_EQ(report["ok"], false);
  ASSERT_EQ(report["entries"].size(), 4u);
  for (const Json& entry : report["entries"]) {
    EXPECT_EQ(entry["ok"], false);
    EXPECT_EQ(entry["size"], 0);
    EXPECT_EQ(entry["detail"], "missing");
  }
}

}  // namespace
}  // namespace skarnwold
