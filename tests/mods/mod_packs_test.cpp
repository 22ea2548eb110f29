/*
 * Checks how mod packs on disk are reported: which count as installed and how many bytes they
 * hold. Two tests lay files out in pack folders, ask get_mod_packs and compare its answer, which
 * comes in catalogue order. The last one calls the folder helpers directly on paths that are not
 * folders.
 */
#include "mods/mod_packs.h"

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "outside/settings.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::write_text;

class ModPacksTest : public CommandFixture {};

TEST_F(ModPacksTest, ListsTheCatalogueWithoutAModsFolderAndCreatesNothing) {
  fs::create_directories(game_folder());
  Answer answer = call("get_mod_packs");
  ASSERT_EQ(answer.kind, Answer::Kind::value) << answer.error;
  // The base URL must end in a slash, because the expected URLs append "patch/mods/..." to it
  // directly.
  const std::string base = settings::patch_base_url();
  // The whole answer is compared, so a changed pack order or an extra field fails here. A pack
  // without a download has a null url, not a missing one.
  EXPECT_EQ(
      answer.value,
      Json::parse(
          R"([
    {"key":"old_models","label":"Classic Models","installed":false,"downloadable":false,"url":null,"bytes":0,"download_kept":0,"download_total":0,"update_offered":false,"update_bytes":0},
    {"key":"classic_spells","label":"Classic Spell Effects","installed":false,"downloadable":false,"url":null,"bytes":0,"download_kept":0,"download_total":0,"update_offered":false,"update_bytes":0},
    {"key":"takp_icons","label":"TAKP Buff Icons","installed":false,"downloadable":false,"url":null,"bytes":0,"download_kept":0,"download_total":0,"update_offered":false,"update_bytes":0},
    {"key":"swz_core","label":"SWZ Quality-of-Life","installed":false,"downloadable":true,"url":")" +
          base +
          R"(patch/mods/swz_core.tar.gz","bytes":0,"download_kept":0,"download_total":0,"update_offered":false,"update_bytes":0},
    {"key":"velmoor_ui","label":"Velmoor UI","installed":false,"downloadable":true,"url":")" +
          base +
          R"(patch/mods/velmoor_ui.tar.gz","bytes":0,"download_kept":0,"download_total":0,"update_offered":false,"update_bytes":0}
  ])"));
  EXPECT_FALSE(fs::exists(game_folder() / "_mods"));
}

TEST_F(ModPacksTest, TellsInstalledPacksAndTheirSizes) {
  // Only a download leftover: not installed.
  write_text(pack("old_models") / "__pack.tar.gz", "partial");
  // A single real file: installed.
  write_text(pack("classic_spells") / "readme", "hello");
  // Only the marker: installed, two bytes.
  write_text(pack("takp_icons") / ".installed", "ok");
  // Leftovers of every kind and a name that is not UTF-8: not installed.
  write_text(pack("swz_core") / "__pack.bin", "x");
  write_text(pack("swz_core") / "old.zip", "x");
  write_text(pack("swz_core") / "other.tar.gz", "x");
  // In UTF-8 the byte 0xE9 must be followed by two more bytes, so this name cannot be decoded; the
  // listing still has to answer for every pack.
  write_text(pack("swz_core") / "caf\xe9", "x");
  // Files at any depth count; links neither count nor are followed.
  write_text(pack("velmoor_ui") / "Skin/Deep/a.tga", "abc");
  write_text(pack("velmoor_ui") / "ui.xml", "1234");
  // These 1000 bytes are reachable from the pack only through the two links below. Following both
  // would give 2007 bytes instead of 7.
  write_text(home_ / "outside/big", std::string(1000, 'x'));
  fs::create_symlink(home_ / "outside/big", pack("velmoor_ui") / "big-link");
  fs::create_directory_symlink(home_ / "outside", pack("velmoor_ui") / "Skin/folder-link");

  Answer answer = call("get_mod_packs");
  ASSERT_EQ(answer.kind, Answer::Kind::value) << answer.error;
  // Pairs of installed and bytes, in catalogue order. "hello" gives 5, "ok" gives 2, and "abc"
  // with "1234" gives 3 + 4 = 7. Leftovers report 0 although they take up space on disk.
  std::vector<std::pair<bool, std::uint64_t>> states;
  for (const Json& info : answer.value) states.emplace_back(info["installed"], info["bytes"]);
  EXPECT_EQ(states, (std::vector<std::pair<bool, std::uint64_t>>{
                        {false, 0}, {true, 5}, {true, 2}, {false, 0}, {true, 7}}));
}

// Both helpers answer false or 0 for a plain file and for a missing path, so callers need no check
// of their own first.
TEST(ModPackFolders, AFolderThatCannotBeListedIsEmptyAndNotInstalled) {
  testing::TempDir root;
  write_text(root / "file", "not a folder");
  EXPECT_FALSE(is_pack_installed(root / "file"));
  EXPECT_FALSE(is_pack_installed(root / "missing"));
  EXPECT_EQ(dir_size(root / "file"), 0u);
  EXPECT_EQ(dir_size(root / "missing"), 0u);
}

}  // namespace
}  // namespace skarnwold
