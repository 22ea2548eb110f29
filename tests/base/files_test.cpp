/*
 * Runs the file helpers on real temporary folders and compares both what they report and what they
 * leave on disk. Failures are checked by the system's own error text, so a helper must pass on the
 * error of the step that failed. Entry counts after a write show whether a temporary file stayed
 * behind.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(WriteFileAtomically, ReplacesContentAndLeavesNoTemporaryFile) {
  TempDir folder;
  const fs::path file = folder / "state.json";
  ASSERT_TRUE(write_file_atomically(file, "first"));
  ASSERT_TRUE(write_file_atomically(file, "second, longer"));
  EXPECT_EQ(read_text(file), "second, longer");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomically, FailureLeavesTheOldFileAsItWas) {
  TempDir folder;
  // A folder standing where the file should be: the rename cannot replace it.
  fs::create_directory(folder / "taken");
  write_text(folder / "taken" / "inside", "kept");
  Status written = write_file_atomically(folder / "taken", "new");
  ASSERT_FALSE(written);
  // This is the rename's error, which comes after the new content was written beside the target;
  // the count below shows that the temporary file is removed on this path too.
  EXPECT_EQ(written.error().message, "Is a directory");
  EXPECT_EQ(read_text(folder / "taken" / "inside"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

  // A path through a regular file.
  write_text(folder / "plain", "x");
  written = write_file_atomically(folder / "plain" / "file", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Not a directory");
}

TEST(PathExistsAndIsFolder, FollowLinksAndRejectDanglingOnes) {
  TempDir folder;
  write_text(folder / "file", "x");
  fs::create_directory(folder / "dir");
  fs::create_symlink(folder / "dir", folder / "link-to-dir");
  fs::create_symlink(folder / "missing", folder / "dangling");
  EXPECT_TRUE(path_exists(folder / "file"));
  EXPECT_FALSE(is_folder(folder / "file"));
  EXPECT_TRUE(is_folder(folder / "link-to-dir"));
  EXPECT_FALSE(path_exists(folder / "dangling"));
  // Handed on as a C string this path would end at the zero byte and name the existing "file", so
  // it has to be refused as a whole.
  EXPECT_FALSE(
      path_exists(fs::path(std::string((folder / "file").string() + std::string(1, '\0') + "x"))));
}

TEST(CreateFolders, ReportsAFileInTheWay) {
  TempDir folder;
  EXPECT_TRUE(create_folders(folder / "a" / "b"));
  // Folders that already exist count as success.
  EXPECT_TRUE(create_folders(folder / "a" / "b"));
  write_text(folder / "file", "x");
  Status created = create_folders(folder / "file" / "sub");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, "Not a directory");
}

}  // namespace
}  // namespace skarnwold
