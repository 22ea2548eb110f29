// remove_mod_pack through the dispatcher, over real pack folders, links and mod state.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/folder_lock.h"
#include "command_fixture.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class RemoveModPackTest : public CommandFixture {
 protected:
  Answer remove(const std::string& key) { return call("remove_mod_pack", {{"key", key}}); }
};

TEST_F(RemoveModPackTest, ASwitchedOnPackLosesItsLinksItsFolderAndItsSwitch) {
  write_text(game_folder() / "eqgame.exe", "game");
  write_text(game_folder() / "C.txt", "the game's own file");
  write_text(pack("old_models") / "A.wld", "a");
  write_text(pack("old_models") / "C.txt", "pack file of a taken name");
  write_text(pack("old_models") / ".installed", "ok");
  write_text(pack("takp_icons") / "icons.tga", "icons");
  write_text(pack("takp_icons") / ".installed", "ok");
  const Json on = {{"old_models", true},
                   {"classic_spells", false},
                   {"takp_icons", true},
                   {"perf_preset", "high"}};
  ASSERT_EQ(call("set_mod_state", {{"state", on}}).kind, Answer::Kind::value);
  ASSERT_EQ(game_entries().at("A.wld"), (pack("old_models") / "A.wld").string());

  const Answer removed = remove("old_models");
  ASSERT_EQ(removed.kind, Answer::Kind::value) << removed.error;
  EXPECT_FALSE(fs::exists(pack("old_models")));
  // Its links are gone; the game's own file of the same name and the other pack stay.
  const std::map<std::string, std::string> entries = game_entries();
  EXPECT_FALSE(entries.contains("A.wld"));
  EXPECT_FALSE(entries.contains(".installed"));
  EXPECT_EQ(read_text(game_folder() / "C.txt"), "the game's own file");
  EXPECT_EQ(entries.at("icons.tga"), (pack("takp_icons") / "icons.tga").string());
  // The switch is off in the saved state, the rest as it was.
  Json expected = on;
  expected["old_models"] = false;
  EXPECT_EQ(call("get_mod_state").value, expected);
  const Answer packs = call("get_mod_packs");
  EXPECT_EQ(packs.value[0]["installed"], false);
  EXPECT_EQ(packs.value[2]["installed"], true);

  // Removing what is not there is no failure; an unknown key is.
  EXPECT_EQ(remove("old_models").kind, Answer::Kind::value);
  const Answer unknown = remove("nonsense");
  EXPECT_EQ(unknown.kind, Answer::Kind::error);
  EXPECT_EQ(unknown.error, "unknown mod pack: nonsense");
}

TEST_F(RemoveModPackTest, ADownloadedPackGoesWithItsKeptPartsAndWaitsForNoDownload) {
  write_text(pack("swz_core") / "ui/skin.xml", "skin");
  write_text(pack("swz_core") / ".installed", "ok");
  write_text(pack("swz_core") / "__pack.tar.gz", "part of a newer download");

  // A download of the pack holds its folder's lock: the pack stays.
  {
    SystemResult<FolderLock> downloading =
        FolderLock::acquire(pack("swz_core"), FolderLock::Wait::never);
    ASSERT_TRUE(downloading);
    const Answer refused = remove("swz_core");
    EXPECT_EQ(refused.kind, Answer::Kind::error);
    EXPECT_EQ(refused.error,
              "SWZ Quality-of-Life is downloading; cancel its download before you remove it.");
    EXPECT_TRUE(fs::exists(pack("swz_core") / "ui/skin.xml"));
  }
  const Answer removed = remove("swz_core");
  ASSERT_EQ(removed.kind, Answer::Kind::value) << removed.error;
  EXPECT_FALSE(fs::exists(pack("swz_core")));
  EXPECT_TRUE(fs::exists(game_folder() / "_mods"));
}

}  // namespace
}  // namespace skarnwold
