// The Linux flavour's first setup step and its use of the player's Wine, through the real
// command-line tool in a home folder of its own.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "linux_home.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::LinuxHome;

TEST(LinuxWine, FoundWineCountsOnceItAnswersItsVersion) {
  LinuxHome linux_home;
  // Without an argument the fake Wine goes into the home's program folder as wine64, where the
  // tool finds it through PATH.
  const fs::path wine = linux_home.install_fake_wine();
  testing::InvokeOutcome state = linux_home.invoke({"get_setup_state"});
  ASSERT_EQ(state.exit_code, 0) << state.out << state.err;
  EXPECT_EQ(state.answer["wine_installed"], true);
  // On Linux the Wine step has a flag of its own, and finding Wine does not set the Whisky flag.
  EXPECT_EQ(state.answer["whisky_installed"], false);
  EXPECT_EQ(state.answer["wine_program"], wine.string());
  EXPECT_EQ(state.answer["wine_version"], "wine-9.0 (Stand-in)");
  EXPECT_EQ(state.answer["wine_problem"], "");
  EXPECT_EQ(state.answer["eq_dir"], linux_home.game().string());

  // The first preflight row is the Wine step, with the key "wine" where macOS has "whisky".
  const Json first = linux_home.invoke({"get_preflight"}).answer["checks"][0];
  // The detail is the path with the version in parentheses, and the version here has parentheses
  // of its own. The extra pair around Json keeps the macro from splitting the braces at their
  // commas.
  EXPECT_EQ(first, (Json{{"key", "wine"},
                         {"label", "Wine installed"},
                         {"ok", true},
                         {"detail", wine.string() + " (wine-9.0 (Stand-in))"}}));

  // A program that is there but fails its --version does not count, and says why.
  testing::write_text(wine, "#!/bin/sh\nexit 4\n");
  state = linux_home.invoke({"get_setup_state"});
  EXPECT_EQ(state.answer["wine_installed"], false);
  EXPECT_EQ(state.answer["wine_problem"], wine.string() + " --version: exit status 4");

  // A program that answers, but not as Wine does (a Wine chosen before such answers were refused).
  testing::write_text(wine, "#!/bin/sh\necho 'Python 3.11.2'\n");
  state = linux_home.invoke({"get_setup_state"});
  EXPECT_EQ(state.answer["wine_installed"], false);
  // The answer is quoted without the newline that echo adds.
  EXPECT_EQ(state.answer["wine_problem"],
            wine.string() + " is not Wine: asked for its version, it answered \"Python 3.11.2\"");
}

// Goes through what a chosen program may answer to --version. Refusals must leave no trace in the
// data folder.
TEST(LinuxWine, AChosenProgramCountsOnlyWhenItAnswersAsWineDoes) {
  struct Case {
    std::string script;   // the chosen program's body
    std::string refusal;  // after the program's path; empty: accepted
  };
  // "winery-1.0" shows that starting with "wine" is not enough, while release candidates and
  // distribution suffixes after the number are accepted. `true` succeeds without output and is
  // reported as answering nothing. In the last script $$ is the shell's own process id, so it ends
  // by a signal, which is worded differently from an exit status.
  const std::vector<Case> cases = {
      {"echo wine-9.0", ""},
      {"echo 'wine-8.0.2 (Debian 8.0.2-1)'", ""},
      {"echo 'wine-9.0-rc3 (Staging)'", ""},
      {"echo 'Python 3.11.2'",
       " is not Wine: asked for its version, it answered \"Python 3.11.2\". Choose the wine or "
       "wine64 program of a Wine installation."},
      {"echo winery-1.0",
       " is not Wine: asked for its version, it answered \"winery-1.0\". Choose the wine or wine64 "
       "program of a Wine installation."},
      {"true",
       " is not Wine: asked for its version, it answered nothing. Choose the wine or wine64 "
       "program "
       "of a Wine installation."},
      {"exit 2",
       " is not Wine: asked for its version, it ended with exit status 2. Choose the wine or "
       "wine64 "
       "program of a Wine installation."},
      {"kill -9 $$",
       " is not Wine: asked for its version, it ended with signal 9 (SIGKILL). Choose the wine or "
       "wine64 program of a Wine installation."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.script);
    LinuxHome linux_home;
    const fs::path chosen = linux_home.home() / "chosen/program";
    fs::create_directories(chosen.parent_path());
    testing::write_text(chosen, "#!/bin/sh\n" + test.script + "\n");
    ::chmod(chosen.c_str(), 0755);
    // The tool takes its argument as JSON; building it with dump() escapes whatever the temporary
    // path contains.
    testing::InvokeOutcome set =
        linux_home.invoke({"set_wine_program", Json{{"path", chosen.string()}}.dump()});
    if (test.refusal.empty()) {
      EXPECT_EQ(set.exit_code, 0) << set.out << set.err;
      EXPECT_EQ(set.answer, chosen.string());
    } else {
      EXPECT_EQ(set.exit_code, 1);
      EXPECT_EQ(set.answer, chosen.string() + test.refusal);
      // The choice is stored only after the program has passed, so a refused one leaves no
      // wine-program.txt.
      EXPECT_FALSE(fs::exists(linux_home.data() / "wine-program.txt"));
    }
  }
}

TEST(LinuxWine, WithoutWineTheStepNamesTheDistributionsPackage) {
  // `os_release` is the whole text of the file that names the distribution, `package` the expected
  // install command, empty when none is known, and `detail` the matching preflight text.
  struct Case {
    const char* os_release;
    const char* package;
    const char* detail;
  };
  // The Fedora text has its ID on the second line, so the ID must be found by key, not by
  // position. The last distribution has no install command, so the advice falls back to the
  // download address.
  const Case cases[] = {
      {"ID=debian\n", "sudo apt install wine64", "Install with sudo apt install wine64"},
      {"NAME=\"Fedora Linux\"\nID=fedora\n", "sudo dnf install wine",
       "Install with sudo dnf install wine"},
      {"ID=arch\n", "sudo pacman -S wine", "Install with sudo pacman -S wine"},
      {"ID=gentoo\n", "", "Download from https://wine.test/download"},
  };
  for (const Case& test : cases) {
    LinuxHome linux_home;
    testing::write_text(linux_home.os_release(), test.os_release);
    // Only the home's empty program folder on PATH: no Wine anywhere.
    const std::map<std::string, std::string> no_wine{{"PATH", linux_home.bin().string()}};
    testing::InvokeOutcome state = linux_home.invoke({"get_setup_state"}, no_wine);
    ASSERT_EQ(state.exit_code, 0) << state.out << state.err;
    EXPECT_EQ(state.answer["wine_installed"], false);
    EXPECT_EQ(state.answer["wine_program"], "");
    EXPECT_EQ(state.answer["wine_package"], test.package);
    EXPECT_EQ(state.answer["wine_download_url"], "https://wine.test/download");
    EXPECT_EQ(state.answer["ready"], false);
    const Json first = linux_home.invoke({"get_preflight"}, no_wine).answer["checks"][0];
    EXPECT_EQ(first["key"], "wine");
    EXPECT_EQ(first["detail"], test.detail) << test.os_release;

    // The steps that need Wine say what to do, in Wine's name.
    const std::string advice = *test.package != '\0'
                                   ? std::string("Install it with \"") + test.package + "\""
                                   : "Install Wine from https://wine.test/download";
    EXPECT_EQ(linux_home.invoke({"setup_wine_prefix"}, no_wine).answer,
              "Wine not found. " + advice + ", or choose your Wine program in the setup first.");
  }
}

TEST(LinuxWine, ChosenWineIsSavedInTheDataFolderAndComesFirst) {
  LinuxHome linux_home;
  linux_home.install_fake_wine();
  // Two working Wines exist now, one on PATH and one elsewhere, so the state below shows which of
  // them wins.
  const fs::path chosen = linux_home.install_fake_wine(linux_home.home() / "wine-ge/bin/wine");
  const std::string path_argument = Json{{"path", chosen.string()}}.dump();

  testing::InvokeOutcome set = linux_home.invoke({"set_wine_program", path_argument});
  ASSERT_EQ(set.exit_code, 0) << set.out << set.err;
  EXPECT_EQ(set.answer, chosen.string());
  // The file holds the bare path without a newline, as the exact comparison shows.
  EXPECT_EQ(testing::read_text(linux_home.data() / "wine-program.txt"), chosen.string());
  EXPECT_EQ(linux_home.invoke({"get_setup_state"}).answer["wine_program"], chosen.string());

  // A file that is not a program is refused and the choice stays.
  testing::write_text(linux_home.home() / "notes.txt", "");
  // notes.txt exists but was never made executable, and it is turned down before any question
  // about its version.
  const std::string not_a_program =
      Json{{"path", (linux_home.home() / "notes.txt").string()}}.dump();
  EXPECT_EQ(linux_home.invoke({"set_wine_program", not_a_program}).answer,
            "not a program: " + (linux_home.home() / "notes.txt").string());
  EXPECT_EQ(linux_home.invoke({"get_setup_state"}).answer["wine_program"], chosen.string());

  // An empty path forgets the choice: PATH's Wine again.
  EXPECT_EQ(linux_home.invoke({"set_wine_program", R"({"path": " "})"}).answer, "");
  EXPECT_FALSE(fs::exists(linux_home.data() / "wine-program.txt"));
  EXPECT_EQ(linux_home.invoke({"get_setup_state"}).answer["wine_program"],
            (linux_home.bin() / "wine64").string());
}

TEST(LinuxWine, PrefixIsBootedSixtyFourBitWithTheLogInTheStateFolder) {
  LinuxHome linux_home;
  const fs::path wine = linux_home.install_fake_wine();
  testing::InvokeOutcome booted = linux_home.invoke({"setup_wine_prefix"});
  ASSERT_EQ(booted.exit_code, 0) << booted.out << booted.err;
  EXPECT_TRUE(fs::exists(linux_home.data() / "prefix/system.reg"));
  // The fake Wine records its arguments and environment, which shows how the tool really called
  // it.
  const std::string record = testing::read_text(linux_home.wine_record(wine));
  EXPECT_NE(record.find("args: [wineboot] [--init]\n"), std::string::npos) << record;
  // Searching with a newline on both sides matches a whole line, so a longer variable name or
  // value would not pass.
  EXPECT_NE(record.find("\nWINEPREFIX=" + (linux_home.data() / "prefix").string() + "\n"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("\nWINEARCH=win64\n"), std::string::npos) << record;
  // What Wine prints goes to wine.log in the state folder. The check after it makes sure no second
  // log is written to the data folder, unlike on macOS, where one folder serves both purposes.
  EXPECT_NE(testing::read_text(linux_home.state() / "wine.log").find("wine says hello"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(linux_home.data() / "wine.log"));
  // The command log is kept with the logs too, and the diagnostics read it there.
  EXPECT_TRUE(fs::exists(linux_home.state() / "launcher.log"));
  EXPECT_FALSE(fs::exists(linux_home.data() / "launcher.log"));
  testing::InvokeOutcome report = linux_home.invoke({"get_diagnostics"});
  EXPECT_EQ(report.answer["wine_path"], wine.string());
  EXPECT_EQ(report.answer["wine_version"], "wine-9.0 (Stand-in)");
  // The two folders are reported separately here, whereas the macOS diagnostics give the same path
  // for both.
  EXPECT_EQ(report.answer["data_folder"], linux_home.data().string());
  EXPECT_EQ(report.answer["logs_folder"], linux_home.state().string());
}

TEST(Platform, EachFlavourAnswersItsName) {
  LinuxHome linux_home;
  EXPECT_EQ(linux_home.invoke({"get_platform"}).answer, "linux");
  // The extra environment entry takes precedence over the home's usual setting, so one tool can
  // answer for either flavour.
  EXPECT_EQ(linux_home.invoke({"get_platform"}, {{"SKARNWOLD_PLATFORM", "macos"}}).answer, "macos");
}

}  // namespace
}  // namespace skarnwold
