// Game folder resolution and the override, through skarnwold-invoke with HOME in a temporary
// folder.
#include <gtest/gtest.h>

#include "base/json.h"
#include "test_support.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class PathsTest : public ::testing::Test {
 protected:
  fs::path data() const { return home_ / "Library/Application Support/Skarnwold"; }
  fs::path candidate(int number) const {
    switch (number) {
      case 1:
        return data() / "everquest_rof2";
      case 2:
        return home_ / "Games/everquest_rof2";
      default:
        return home_ / "Downloads/eq/rof2/everquest_rof2";
    }
  }
  void install_game(const fs::path& folder) { write_text(folder / "eqgame.exe", "MZ"); }
  void write_override(const std::string& content) { write_text(data() / "eqdir.txt", content); }

  // Runs a command and returns its exit code and its answer decoded from JSON.
  std::pair<int, Json> invoke(const std::vector<std::string>& arguments) {
    testing::ProgramRun run = testing::run_invoke(home_.path(), arguments);
    EXPECT_EQ(run.err, "");
    return {run.exit_code, Json::parse(run.out)};
  }
  Json game_folder() {
    auto [exit_code, answer] = invoke({"get_eq_dir"});
    EXPECT_EQ(exit_code, 0);
    return answer;
  }
  std::pair<int, Json> set(const std::string& path) {
    return invoke({"set_eq_dir", Json{{"path", path}}.dump()});
  }

  testing::TempDir home_;
};

TEST_F(PathsTest, WithoutOverrideOrInstallationYieldsTheDefaultFolder) {
  EXPECT_EQ(game_folder(), candidate(1).string());
  EXPECT_TRUE(fs::is_directory(data()));  // the data folder is made on demand
  EXPECT_FALSE(fs::exists(candidate(1)));
}

TEST_F(PathsTest, CandidatesAreTriedInOrder) {
  install_game(candidate(3));
  EXPECT_EQ(game_folder(), candidate(3).string());
  install_game(candidate(2));
  EXPECT_EQ(game_folder(), candidate(2).string());
  install_game(candidate(1));
  EXPECT_EQ(game_folder(), candidate(1).string());
}

TEST_F(PathsTest, WhatCountsAsHoldingTheGame) {
  // A folder named eqgame.exe counts, as does a link to an existing file; a dangling link does not.
  fs::create_directories(candidate(3) / "eqgame.exe");
  EXPECT_EQ(game_folder(), candidate(3).string());
  fs::create_directories(candidate(2));
  fs::create_symlink(home_ / "nowhere", candidate(2) / "eqgame.exe");
  EXPECT_EQ(game_folder(), candidate(3).string());
  write_text(home_ / "real.exe", "MZ");
  fs::remove(candidate(2) / "eqgame.exe");
  fs::create_symlink(home_ / "real.exe", candidate(2) / "eqgame.exe");
  EXPECT_EQ(game_folder(), candidate(2).string());
}

TEST_F(PathsTest, OverrideRules) {
  const fs::path chosen = home_ / "My Games/eq";
  fs::create_directories(chosen);

  // Blank content counts as no override.
  write_override(" \n\t\r\n");
  EXPECT_EQ(game_folder(), candidate(1).string());

  // An override without the game is used only while no candidate holds it.
  write_override("  " + chosen.string() + "\n");
  EXPECT_EQ(game_folder(), chosen.string());
  install_game(candidate(2));
  EXPECT_EQ(game_folder(), candidate(2).string());

  // An override that holds the game always wins.
  install_game(chosen);
  EXPECT_EQ(game_folder(), chosen.string());

  // A file that is not UTF-8 counts as no override.
  write_override(chosen.string() + "\xFF");
  EXPECT_EQ(game_folder(), candidate(2).string());
}

TEST_F(PathsTest, SetEqDirWritesTheTrimmedPathOrClearsIt) {
  const fs::path chosen = home_ / "chosen";
  fs::create_directories(chosen);
  install_game(candidate(2));

  auto [code, answer] = set("\t " + chosen.string() + " \n");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(answer, chosen.string());  // returned though it lacks eqgame.exe
  EXPECT_EQ(read_text(data() / "eqdir.txt"), chosen.string());
  EXPECT_EQ(game_folder(), candidate(2).string());

  std::tie(code, answer) = set("  \n");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(answer, candidate(2).string());
  EXPECT_FALSE(fs::exists(data() / "eqdir.txt"));
  std::tie(code, answer) = set("");  // clearing again: nothing to delete, not an error
  EXPECT_EQ(code, 0);
}

TEST_F(PathsTest, SetEqDirRefusesWhatIsNotAFolderAndKeepsTheOldOverride) {
  const fs::path chosen = home_ / "chosen";
  fs::create_directories(chosen);
  write_override(chosen.string());
  write_text(home_ / "file.txt", "x");
  fs::create_symlink(home_ / "chosen", home_ / "link-to-folder");

  for (const fs::path& bad : {home_ / "file.txt", home_ / "missing"}) {
    auto [code, answer] = set(bad.string());
    EXPECT_EQ(code, 1);
    EXPECT_EQ(answer, "folder does not exist: " + bad.string());
  }
  EXPECT_EQ(read_text(data() / "eqdir.txt"), chosen.string());

  // A link to a folder is a folder.
  auto [code, answer] = set((home_ / "link-to-folder").string());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_text(data() / "eqdir.txt"), (home_ / "link-to-folder").string());
}

TEST_F(PathsTest, SaveFailureIsReportedAndChangesNothing) {
  // A folder standing where the override file should be.
  fs::create_directories(data() / "eqdir.txt" / "inside");
  auto [code, answer] = set(home_.path().string());
  EXPECT_EQ(code, 1);
  EXPECT_EQ(answer, "save game folder: Is a directory");
  EXPECT_TRUE(fs::is_directory(data() / "eqdir.txt" / "inside"));
}

TEST_F(PathsTest, DataFolderThatCannotBeCreated) {
  write_text(home_ / "Library", "a file where a folder must be");
  auto [code, answer] = invoke({"get_eq_dir"});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(answer, "create data dir: Not a directory");
  std::tie(code, answer) = set("");
  EXPECT_EQ(answer, "create data dir: Not a directory");
  std::tie(code, answer) = set(home_.path().string());
  EXPECT_EQ(answer, "create data dir: Not a directory");
}

TEST_F(PathsTest, PathTextReplacesInvalidUtf8) {
  const fs::path odd = home_ / "caf\xE9";
  fs::create_directories(odd);
  testing::ProgramRun run = testing::run_invoke(odd, {"get_eq_dir"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(
      Json::parse(run.out),
      (home_ / "caf\xEF\xBF\xBD/Library/Application Support/Skarnwold/everquest_rof2").string());
}

}  // namespace
}  // namespace skarnwold
