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
  const fs::path wine = linux_home.install_fake_wine();
  testing::InvokeOutcome state = linux_home.invoke({"get_setup_state"});
  ASSERT_EQ(state.exit_code, 0) << state.out << state.err;
  EXPECT_EQ(state.answer["wine_installed"], true);
  EXPECT_EQ(state.answer["whisky_installed"], false);
  EXPECT_EQ(state.answer["wine_program"], wine.string());
  EXPECT_EQ(state.answer["wine_version"], "wine-9.0 (Stand-in)");
  EXPECT_EQ(state.answer["wine_problem"], "");
  EXPECT_EQ(state.answer["eq_dir"], linux_home.game().string());

  const Json first = linux_home.invoke({"get_preflight"}).answer["checks"][0];
  EXPECT_EQ(first, (Json{{"key", "wine"},
                         {"label", "Wine installed"},
                         {"ok", true},
                         {"detail", wine.string() + " (wine-9.0 (Stand-in))"}}));

  // A program that is there but fails its --version does not count, and says why.
  testing::write_text(wine, "#!/bin/sh\nexit 4\n");
  state = linux_home.invoke({"get_setup_state"});
  EXPECT_EQ(state.answer["wine_installed"], false);
  EXPECT_EQ(state.answer["wine_problem"], wine.string() + " --version: exit Some(4)");
}

TEST(LinuxWine, WithoutWineTheStepNamesTheDistributionsPackage) {
  struct Case {
    const char* os_release;
    const char* package;
    const char* detail;
  };
  const Case cases[] = {
      {"ID=debian\n", "apt install wine64", "Install with apt install wine64"},
      {"NAME=\"Fedora Linux\"\nID=fedora\n", "dnf install wine", "Install with dnf install wine"},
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
  const fs::path chosen = linux_home.install_fake_wine(linux_home.home() / "wine-ge/bin/wine");
  const std::string path_argument = Json{{"path", chosen.string()}}.dump();

  testing::InvokeOutcome set = linux_home.invoke({"set_wine_program", path_argument});
  ASSERT_EQ(set.exit_code, 0) << set.out << set.err;
  EXPECT_EQ(set.answer, chosen.string());
  EXPECT_EQ(testing::read_text(linux_home.data() / "wine-program.txt"), chosen.string());
  EXPECT_EQ(linux_home.invoke({"get_setup_state"}).answer["wine_program"], chosen.string());

  // A file that is not a program is refused and the choice stays.
  testing::write_text(linux_home.home() / "notes.txt", "");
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
  const std::string record = testing::read_text(linux_home.wine_record(wine));
  EXPECT_NE(record.find("args: [wineboot] [--init]\n"), std::string::npos) << record;
  EXPECT_NE(record.find("\nWINEPREFIX=" + (linux_home.data() / "prefix").string() + "\n"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("\nWINEARCH=win64\n"), std::string::npos) << record;
  EXPECT_NE(testing::read_text(linux_home.state() / "wine.log").find("wine says hello"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(linux_home.data() / "wine.log"));
  // The command log is kept with the logs too, and the diagnostics read it there.
  EXPECT_TRUE(fs::exists(linux_home.state() / "launcher.log"));
  EXPECT_FALSE(fs::exists(linux_home.data() / "launcher.log"));
  testing::InvokeOutcome report = linux_home.invoke({"get_diagnostics"});
  EXPECT_EQ(report.answer["wine_path"], wine.string());
  EXPECT_EQ(report.answer["wine_version"], "wine-9.0 (Stand-in)");
  EXPECT_EQ(report.answer["data_folder"], linux_home.data().string());
}

TEST(Platform, EachFlavourAnswersItsName) {
  LinuxHome linux_home;
  EXPECT_EQ(linux_home.invoke({"get_platform"}).answer, "linux");
  EXPECT_EQ(linux_home.invoke({"get_platform"}, {{"SKARNWOLD_PLATFORM", "macos"}}).answer, "macos");
}

}  // namespace
}  // namespace skarnwold
