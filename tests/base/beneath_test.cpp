#include "base/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "test_support.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Each case runs with the kernel's beneath-only resolution and with the walk used where the
// kernel has none.
class BeneathFolderTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    use_component_walk_for_testing(GetParam());
    write_text(root_ / "outside/victim", "original");
    fs::create_directories(root_ / "game/data");
    write_text(root_ / "game/data/inside.txt", "inside");
    // The chain that fools a check of the text alone: "s" is the folder itself, so
    // "s/../outside" climbs out of it.
    fs::create_symlink(".", root_ / "game/s");
    fs::create_symlink("s/../../outside", root_ / "game/x");
    fs::create_symlink(root_ / "outside", root_ / "game/absolute");
    fs::create_symlink("data/inside.txt", root_ / "game/inner-link");
  }
  void TearDown() override { use_component_walk_for_testing(false); }

  BeneathFolder game() {
    SystemResult<BeneathFolder> folder = BeneathFolder::open(root_ / "game");
    EXPECT_TRUE(folder);
    return std::move(*folder);
  }

  TempDir root_;
};

TEST_P(BeneathFolderTest, NoWriteOrDeletionLeavesTheFolder) {
  const BeneathFolder folder = game();
  for (const char* path : {"x/victim", "x/planted", "absolute/victim", "absolute/planted",
                           "s/../outside/victim", "../outside/planted", "/etc/planted"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(folder.open(path, O_WRONLY | O_CREAT | O_TRUNC));
    EXPECT_FALSE(folder.make_folder(fs::path(path) / "sub"));
    EXPECT_FALSE(folder.make_folders(fs::path(path) / "sub"));
    EXPECT_FALSE(folder.unlink(path));
    EXPECT_FALSE(folder.symlink("anything", path));
    EXPECT_FALSE(folder.rename("data/inside.txt", path));
    EXPECT_FALSE(folder.remove_all(fs::path(path)));
  }
  EXPECT_EQ(read_text(root_ / "outside/victim"), "original");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "outside"), fs::directory_iterator()), 1);
  EXPECT_FALSE(folder.stays_beneath("x"));
  EXPECT_FALSE(folder.stays_beneath("absolute"));
  // Without the kernel's help a link's end cannot be told, so every link counts as leaving.
  EXPECT_EQ(static_cast<bool>(folder.stays_beneath("inner-link")), !GetParam());
  EXPECT_TRUE(folder.stays_beneath("data/missing/deeper"));
}

TEST_P(BeneathFolderTest, WritesRenamesAndRemovesInside) {
  const BeneathFolder folder = game();
  ASSERT_TRUE(folder.make_folders("new/deep/er"));
  ASSERT_TRUE(folder.make_folders("new/deep"));  // already there
  SystemResult<FileDescriptor> file = folder.open("new/deep/a.txt", O_WRONLY | O_CREAT);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all("a"));
  ASSERT_TRUE(folder.rename("new/deep/a.txt", "new/b.txt"));
  EXPECT_EQ(read_text(root_ / "game/new/b.txt"), "a");
  // A name is acted on itself: the link goes, what it points to stays.
  ASSERT_TRUE(folder.unlink("x"));
  EXPECT_FALSE(fs::is_symlink(root_ / "game/x"));
  ASSERT_TRUE(folder.symlink("data/inside.txt", "again"));
  EXPECT_EQ(read_text(root_ / "game/again"), "inside");
  // Removing a tree never follows its links.
  fs::create_symlink(root_ / "outside", root_ / "game/new/out");
  ASSERT_TRUE(folder.remove_all("new"));
  EXPECT_FALSE(fs::exists(root_ / "game/new"));
  EXPECT_EQ(read_text(root_ / "outside/victim"), "original");
  EXPECT_EQ(folder.make_folders("data/inside.txt/sub").error(), ENOTDIR);
}

INSTANTIATE_TEST_SUITE_P(Resolution, BeneathFolderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return row.param ? "walk" : "kernel";
                         });

TEST(TemporaryName, FitsTheNameLimitAndKeepsLongNamesApart) {
  EXPECT_EQ(temporary_name_for("a.txt", ".", ".resume"), ".a.txt.resume");
  const std::string longest(255, 'n');
  const std::string other = std::string(254, 'n') + "m";
  const std::string first = temporary_name_for(longest, ".", ".resume");
  EXPECT_LE(first.size(), 255u);
  EXPECT_TRUE(first.starts_with(".nnn"));
  EXPECT_TRUE(first.ends_with(".resume"));
  EXPECT_NE(first, temporary_name_for(other, ".", ".resume"));
  // A name of multi-byte letters is cut between letters, never inside one.
  std::string letters;
  while (letters.size() < 250) letters += "\xc3\xa9";
  const std::string cut = temporary_name_for(letters, "", ".skarnwold-tmp");
  EXPECT_LE(cut.size(), 255u);
  EXPECT_EQ(cut.find('~') % 2, 0u);
}

}  // namespace
}  // namespace skarnwold
