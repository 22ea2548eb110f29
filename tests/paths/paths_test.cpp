// Game folder resolution and the override, through skarnwold-invoke with HOME in a temporary
// folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "paths/paths.h"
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

// The XDG rule: only an absolute value counts; unset, empty or relative values fall back to the
// home folder, and without a home there is no folder.
TEST(XdgFolder, ValuesAndFallbacks) {
  struct Case {
    const char* value;
    std::optional<fs::path> home;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {nullptr, fs::path("/home/p"), fs::path("/home/p/.local/share")},
      {"", fs::path("/home/p"), fs::path("/home/p/.local/share")},
      {"relative/data", fs::path("/home/p"), fs::path("/home/p/.local/share")},
      {"~/data", fs::path("/home/p"), fs::path("/home/p/.local/share")},
      {"/srv/data", fs::path("/home/p"), fs::path("/srv/data")},
      {"/srv/data", std::nullopt, fs::path("/srv/data")},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(xdg_folder(test.value, test.home, ".local/share"), test.expected)
        << (test.value != nullptr ? test.value : "(unset)");
  }
}

// The folders the Linux flavour really uses: data and logs in their XDG places, the names inside
// them as on macOS.
TEST(LinuxFolders, DataAndLogsFollowTheXdgVariables) {
  testing::TempDir home;
  struct Case {
    std::string data_home;
    std::string state_home;
    fs::path data;
    fs::path state;
  };
  const Case cases[] = {
      {"", "", home / ".local/share/skarnwold", home / ".local/state/skarnwold"},
      {"relative", "relative", home / ".local/share/skarnwold", home / ".local/state/skarnwold"},
      {(home / "xdg-data").string(), (home / "xdg-state").string(), home / "xdg-data/skarnwold",
       home / "xdg-state/skarnwold"},
  };
  for (const Case& test : cases) {
    const std::map<std::string, std::string> environment{{"SKARNWOLD_PLATFORM", "linux"},
                                                         {"XDG_DATA_HOME", test.data_home},
                                                         {"XDG_STATE_HOME", test.state_home}};
    testing::ProgramRun run = testing::run_invoke(home.path(), {"get_eq_dir"}, environment);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Json::parse(run.out), (test.data / "everquest_rof2").string()) << test.data_home;
    EXPECT_TRUE(fs::exists(test.state / "launcher.log")) << test.state_home;
    EXPECT_FALSE(fs::exists(home / "Library"));
  }
}

// Linux's search for Wine: the chosen program, then PATH folder by folder (wine64 before wine in
// each), then the system's Wine, each only when it is an executable file.
TEST(FindWine, SearchOrder) {
  testing::TempDir root;
  auto program = [&](const std::string& name, mode_t mode = 0755) {
    const fs::path path = root / name;
    write_text(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
    return path;
  };
  const fs::path chosen = program("chosen/wine");
  const fs::path not_executable = program("plain/wine", 0644);
  const fs::path first_wine = program("first/wine");
  const fs::path second_wine64 = program("second/wine64");
  const fs::path second_wine = program("second/wine");
  const fs::path system = program("lib/wine/wine64");
  fs::create_directories(root / "first/wine64");  // a folder by the name is no program
  const std::string path_variable = (root / "empty").string() + ":" + (root / "first").string() +
                                    ":" + (root / "second").string();
  struct Case {
    const char* name;
    std::optional<fs::path> chosen;
    std::string path_variable;
    fs::path system;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"chosen", chosen, path_variable, system, chosen},
      {"chosen is not a program", not_executable, path_variable, system, first_wine},
      {"chosen is gone", root / "gone", path_variable, system, first_wine},
      {"PATH, first folder", std::nullopt, path_variable, system, first_wine},
      {"PATH, wine64 first", std::nullopt, (root / "second").string(), system, second_wine64},
      {"relative PATH entries skipped", std::nullopt, "second::.", system, system},
      {"system", std::nullopt, (root / "empty").string(), system, system},
      {"none", std::nullopt, (root / "empty").string(), root / "gone", std::nullopt},
      {"none, empty PATH", std::nullopt, "", fs::path(), std::nullopt},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(find_wine(test.chosen, test.path_variable, test.system), test.expected) << test.name;
  }
}

TEST(WinePackageCommand, FromIdThenIdLike) {
  testing::TempDir root;
  struct Case {
    const char* content;
    const char* expected;
  };
  const Case cases[] = {
      {"ID=debian\nVERSION_ID=\"12\"\n", "sudo apt install wine64"},
      {"ID=ubuntu\nID_LIKE=debian\n", "sudo apt install wine64"},
      {"ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", "sudo apt install wine64"},
      {"ID=\"fedora\"\n", "sudo dnf install wine"},
      {"ID=rocky\nID_LIKE=\"rhel centos fedora\"\n", "sudo dnf install wine"},
      {"ID=arch\n", "sudo pacman -S wine"},
      {"ID=manjaro\nID_LIKE=arch\n", "sudo pacman -S wine"},
      {"ID='arch'\n", "sudo pacman -S wine"},
      {"ID=opensuse-tumbleweed\nID_LIKE=\"opensuse suse\"\n", ""},
      {"ID_LIKE_NOT=debian\nIDX=debian\n", ""},
      {"", ""},
  };
  for (const Case& test : cases) {
    write_text(root / "os-release", test.content);
    EXPECT_EQ(wine_package_command(root / "os-release"), test.expected) << test.content;
  }
  EXPECT_EQ(wine_package_command(root / "missing"), "");
}

}  // namespace
}  // namespace skarnwold
