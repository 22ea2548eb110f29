/*
 * Checks how the mod switches are stored in launcher.json and turned into links in the game
 * folder. Saving decodes the state, writes the file, then goes through the packs in a fixed order,
 * linking the top-level entries of those switched on and removing the links of those switched off.
 * The tests prepare the game and pack folders, save a state, and compare the folder's entries
 * before and after. The last test covers the comparison that decides whether a link belongs to a
 * pack.
 */
#include "mods/mod_state.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <string>
#include <vector>

#include "command_fixture.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// The answer expected when there is no state file, or when its text does not decode to a complete
// state.
const Json defaults = {{"old_models", false},
                       {"classic_spells", false},
                       {"takp_icons", false},
                       {"perf_preset", "medium"}};

// The preset here is "high" while the defaults have "medium", so a saved state with every pack off
// still cannot be mistaken for the defaults.
Json state(bool old_models, bool classic_spells, bool takp_icons, const char* preset = "high") {
  return {{"old_models", old_models},
          {"classic_spells", classic_spells},
          {"takp_icons", takp_icons},
          {"perf_preset", preset}};
}

// Goes through the real commands, so a save both writes the file and updates the links. The answer
// to a save is the state, with "not_linked" added when some pack files were kept out.
class ModStateTest : public CommandFixture {
 protected:
  fs::path state_file() const { return data_folder() / "launcher.json"; }

  Answer save(const Json& value) { return call("set_mod_state", {{"state", value}}); }
};

TEST_F(ModStateTest, ReadsTheFileStrictlyAndFallsBackToDefaults) {
  Answer answer = call("get_mod_state");
  ASSERT_EQ(answer.kind, Answer::Kind::value) << answer.error;
  EXPECT_EQ(answer.value, defaults);

  struct Case {
    const char* text;
    Json expected;
  };
  // Decoding is all or nothing: one missing, mistyped or repeated field gives the defaults for the
  // whole state, not just for that field. An unknown key such as "x" is ignored and does not come
  // back in the answer. The number 1 is not taken for true, and a key given twice is refused even
  // when both values agree.
  const Case cases[] = {
      {R"({"old_models":true,"classic_spells":false,"takp_icons":true,"perf_preset":"low"})",
       state(true, false, true, "low")},
      {R"({"old_models":true,"classic_spells":false,"takp_icons":true,"perf_preset":"low","x":1})",
       state(true, false, true, "low")},
      {R"({"old_models":true,"classic_spells":false,"takp_icons":true})", defaults},
      {R"({"old_models":1,"classic_spells":false,"takp_icons":true,"perf_preset":"low"})",
       defaults},
      {R"({"old_models":true,"classic_spells":false,"takp_icons":true,"perf_preset":null})",
       defaults},
      {R"({"old_models":true,"old_models":true,"classic_spells":false,"takp_icons":true,"perf_preset":"low"})",
       defaults},
      {R"([true,false,true,"low"])", defaults},
      {R"({"old_models":true,)", defaults},
      {"", defaults},
  };
  for (const Case& row : cases) {
    write_text(state_file(), row.text);
    answer = call("get_mod_state");
    ASSERT_EQ(answer.kind, Answer::Kind::value) << row.text << answer.error;
    EXPECT_EQ(answer.value, row.expected) << row.text;
  }
}

TEST_F(ModStateTest, ReportsAFileThatCannotBeRead) {
  // The byte 0xFF never occurs in UTF-8. Text that is not UTF-8 is an error, unlike malformed
  // JSON, which quietly gives the defaults.
  write_text(state_file(), "{\"perf_preset\":\"\xff\"}");
  Answer answer = call("get_mod_state");
  EXPECT_EQ(answer.kind, Answer::Kind::error);
  EXPECT_EQ(answer.error, "read state: the file is not valid UTF-8 text");

  // The file has to go first, since a folder cannot be created under a name that a file holds.
  fs::remove(state_file());
  fs::create_directories(state_file());
  answer = call("get_mod_state");
  EXPECT_EQ(answer.kind, Answer::Kind::error);
  EXPECT_EQ(answer.error, "read state: Is a directory");
}

TEST_F(ModStateTest, SavesInTheExactFormatEvenWithoutAGameFolder) {
  Answer answer = save(state(true, false, true, "ultra"));
  ASSERT_EQ(answer.kind, Answer::Kind::value) << answer.error;
  EXPECT_EQ(answer.value, state(true, false, true, "ultra"));
  // Compared byte for byte: two spaces of indent, the keys in this order, and no newline at the
  // end.
  EXPECT_EQ(read_text(state_file()),
            "{\n  \"old_models\": true,\n  \"classic_spells\": false,\n  \"takp_icons\": true,\n"
            "  \"perf_preset\": \"ultra\"\n}");
  EXPECT_FALSE(fs::exists(game_folder()));
  EXPECT_EQ(call("get_mod_state").value, state(true, false, true, "ultra"));
  // Only the state file (and the game folder's lock, beside the launcher's log) was added to the
  // data folder: no temporary file stays behind.
  EXPECT_EQ(std::count_if(fs::directory_iterator(data_folder()), fs::directory_iterator(),
                          [](const fs::directory_entry& entry) {
                            return entry.path().filename() != "launcher.log";
                          }),
            2);
}

TEST_F(ModStateTest, RejectsAnUndecodableStateAndWritesNothing) {
  Json wrong_type = state(true, false, false);
  wrong_type["takp_icons"] = "yes";
  // In turn: no state at all, a state that is not an object, one with fields missing, and one with
  // a field of the wrong type.
  const std::vector<Json> rejected{Json::object(), Json{{"state", "on"}},
                                   Json{{"state", {{"old_models", true}}}},
                                   Json{{"state", wrong_type}}};
  for (const Json& arguments : rejected) {
    Answer answer = call("set_mod_state", arguments);
    EXPECT_EQ(answer.kind, Answer::Kind::argument_error) << arguments;
    EXPECT_NE(answer.error.find("`state`"), std::string::npos) << answer.error;
  }
  // The arguments are decoded before anything is written, so a refused state leaves no file
  // behind.
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(ModStateTest, ReportsAStateFileThatCannotBeWritten) {
  // A folder where the file should be: the new file cannot be renamed over it.
  write_text(state_file() / "inside", "kept");
  Answer answer = save(state(true, false, false));
  EXPECT_EQ(answer.kind, Answer::Kind::error);
  EXPECT_EQ(answer.error, "write state: Is a directory");
}

TEST_F(ModStateTest, LinksAPackAndRemovesExactlyItsLinks) {
  write_text(game_folder() / "eqgame.exe", "game");
  write_text(game_folder() / "C.txt", "the game's own file");
  write_text(pack("old_models") / "A.wld", "a");
  write_text(pack("old_models") / "B/inner.s3d", "b");
  write_text(pack("old_models") / "C.txt", "pack file of a taken name");
  write_text(pack("old_models") / ".installed", "ok");
  // Taken after the game and pack files are in place, so that any later difference comes from
  // saving.
  const std::map<std::string, std::string> before = game_entries();

  ASSERT_EQ(save(state(true, false, false)).kind, Answer::Kind::value);
  std::map<std::string, std::string> expected = before;
  // Only top-level entries are linked: B becomes one link to the folder, not a link for each file
  // in it, and the marker is linked like any other entry. C.txt is absent because the game's own
  // file holds that name.
  for (const char* name : {"A.wld", "B", ".installed"}) {
    expected[name] = (pack("old_models") / name).string();
  }
  EXPECT_EQ(game_entries(), expected);
  EXPECT_EQ(read_text(game_folder() / "C.txt"), "the game's own file");
  EXPECT_EQ(read_text(game_folder() / "B/inner.s3d"), "b");

  // Saving again changes nothing; switching off removes the three links and nothing else.
  ASSERT_EQ(save(state(true, false, false)).kind, Answer::Kind::value);
  EXPECT_EQ(game_entries(), expected);
  ASSERT_EQ(save(state(false, false, false)).kind, Answer::Kind::value);
  EXPECT_EQ(game_entries(), before);
  // Switching off must remove the link B itself and not delete through it, or the pack would lose
  // its files.
  EXPECT_EQ(read_text(pack("old_models") / "B/inner.s3d"), "b");
}

TEST_F(ModStateTest, RefreshesItsOwnLinksAndLeavesOthersAlone) {
  write_text(pack("takp_icons") / "broken.tga", "x");
  write_text(pack("takp_icons") / "relative.tga", "x");
  write_text(pack("takp_icons") / "elsewhere.tga", "x");
  write_text(pack("takp_icons") / "shared.tga", "x");
  write_text(pack("classic_spells") / "shared.tga", "x");
  write_text(home_ / "other/elsewhere.tga", "x");
  // A dangling link into the pack (its file moved), a relative link into the pack, a link that
  // points somewhere else, and a name that another pack's link already holds.
  fs::create_symlink(pack("takp_icons") / "moved-away.tga", game_folder() / "broken.tga");
  // A relative target is read from the folder that holds the link, so this one does point into the
  // pack. Saving replaces it with the absolute path.
  fs::create_symlink("_mods/takp_icons/relative.tga", game_folder() / "relative.tga");
  fs::create_symlink(home_ / "other/elsewhere.tga", game_folder() / "elsewhere.tga");

  ASSERT_EQ(save(state(false, true, true)).kind, Answer::Kind::value);
  EXPECT_EQ(game_entries(), (std::map<std::string, std::string>{
                                {"_mods", ""},
                                {"broken.tga", pack("takp_icons") / "broken.tga"},
                                {"relative.tga", pack("takp_icons") / "relative.tga"},
                                {"elsewhere.tga", home_ / "other/elsewhere.tga"},
                                // classic_spells comes first in the fixed order.
                                {"shared.tga", pack("classic_spells") / "shared.tga"},
                            }));

  // Removal goes by where a link points, not by its name: shared.tga stays although takp_icons has
  // a file of that name, because the link leads into classic_spells.
  ASSERT_EQ(save(state(false, true, false)).kind, Answer::Kind::value);
  EXPECT_EQ(game_entries(), (std::map<std::string, std::string>{
                                {"_mods", ""},
                                {"elsewhere.tga", home_ / "other/elsewhere.tga"},
                                {"shared.tga", pack("classic_spells") / "shared.tga"},
                            }));
}

TEST_F(ModStateTest, NamesThePackFilesThatOtherFilesKeptOut) {
  write_text(game_folder() / "C.txt", "the game's own file");
  write_text(pack("old_models") / "A.wld", "a");
  write_text(pack("old_models") / "C.txt", "pack file of a taken name");
  write_text(pack("classic_spells") / "shared.tga", "x");
  write_text(pack("takp_icons") / "shared.tga", "x");

  Answer saved = save(state(true, true, true));
  ASSERT_EQ(saved.kind, Answer::Kind::value) << saved.error;
  // C.txt is kept out by the game's own file, and the shared.tga of takp_icons by the link that
  // classic_spells made just before it.
  std::vector<std::string> not_linked = saved.value.at("not_linked");
  // Sorted because the test does not depend on the order in which the names are reported.
  std::ranges::sort(not_linked);
  EXPECT_EQ(not_linked, (std::vector<std::string>{"C.txt", "shared.tga"}));
  saved.value.erase("not_linked");
  EXPECT_EQ(saved.value, state(true, true, true));

  // With every pack file linked (or every pack off) the answer is the state alone.
  saved = save(state(false, true, false));
  ASSERT_EQ(saved.kind, Answer::Kind::value) << saved.error;
  // Equality with the bare state means "not_linked" is left out altogether, not sent as an empty
  // list. C.txt is still taken, but its pack is off and so it is not reported.
  EXPECT_EQ(saved.value, state(false, true, false));
}

TEST_F(ModStateTest, StopsAtThePackThatFails) {
  // old_models is a file where its folder should be: it cannot be listed, and the packs after it
  // are not applied. A pack that was never downloaded is skipped without a word.
  write_text(pack("old_models"), "not a folder");
  write_text(pack("takp_icons") / "icons.tga", "x");
  Answer answer = save(state(true, true, true));
  EXPECT_EQ(answer.kind, Answer::Kind::error);
  EXPECT_EQ(answer.error, "read pack dir: Not a directory");
  EXPECT_FALSE(fs::exists(game_folder() / "icons.tga"));
  // The state is written before the links are made, so it is kept even though linking failed.
  EXPECT_EQ(call("get_mod_state").value, state(true, true, true));

  // Without the file, old_models is merely a pack that was never downloaded. Saving the same state
  // again then links the packs that the failure had held back.
  fs::remove(pack("old_models"));
  ASSERT_EQ(save(state(true, true, true)).kind, Answer::Kind::value);
  EXPECT_TRUE(fs::is_symlink(game_folder() / "icons.tga"));
}

TEST(IsSymlinkTo, ComparesTargetsComponentByComponentAsWritten) {
  testing::TempDir root;
  const fs::path game = root / "game";
  const fs::path pack = game / "_mods/old_models";
  fs::create_directories(game);
  struct Case {
    std::string target;
    bool belongs;
  };
  // The pack folder is never created, so the answer rests on the text of the target alone. Whole
  // components are compared: "old_models_extra" begins with the same letters but is a different
  // folder, while a doubled slash or a "." makes no difference. Relative targets count from the
  // folder holding the link, and a link to the pack folder itself belongs too.
  const Case cases[] = {
      {pack.string() + "/A", true},
      {pack.string(), true},
      {game.string() + "/_mods//old_models/./A", true},
      {"_mods/old_models/A", true},
      {"./_mods/old_models/B/deep", true},
      {game.string() + "/_mods/old_models_extra/A", false},
      {game.string() + "/_mods/classic_spells/A", false},
      // Not resolved: ".." is compared as written.
      {"../game/_mods/old_models/A", false},
      {"/elsewhere/A", false},
  };
  for (const Case& row : cases) {
    // Creating a link fails when the name is taken, so the previous row's link goes first. This
    // removes the link and not its target, and does nothing on the first row.
    fs::remove(game / "link");
    fs::create_symlink(row.target, game / "link");
    EXPECT_EQ(is_symlink_to(game / "link", pack), row.belongs) << row.target;
  }
  testing::write_text(game / "file", "x");
  // A regular file or a missing path is simply not a link into the pack; neither is an error.
  EXPECT_FALSE(is_symlink_to(game / "file", pack));
  EXPECT_FALSE(is_symlink_to(game / "missing", pack));
}

}  // namespace
}  // namespace skarnwold
