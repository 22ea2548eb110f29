#include <gtest/gtest.h>

#include "whisky_home.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::WhiskyHome;

// Debian's Wine, standing in for Whisky's.
const fs::path debian_wine = "/usr/lib/wine/wine64";
const fs::path debian_wineserver = "/usr/lib/wine/wineserver";
const fs::path windows_compiler = "/usr/bin/x86_64-w64-mingw32-gcc";

// The whole road with the real Wine: setup_wine_prefix boots a prefix, and launch_eq runs a small
// Windows console program named eqgame.exe whose output lands in eqgame.log. Like a game, it keeps
// running past the launcher's watch; asked to end at once, it is reported with its last lines.
TEST(RealWine, BootsAPrefixRunsAWindowsProgramIntoTheLogAndReportsOneThatEndsAtOnce) {
  if (!fs::exists(debian_wine) || !fs::exists(windows_compiler)) {
    GTEST_SKIP() << "Debian's wine64 or mingw-w64 is not installed (scripts/deps installs both)";
  }
  if (testing::run_program(debian_wine.string(), {"--version"}).exit_code != 0) {
    GTEST_SKIP() << "Wine cannot run on this machine";
  }
  WhiskyHome mac;
  fs::create_symlink(debian_wine, mac.wine());
  const fs::path source = mac.home() / "eqgame.c";
  testing::write_text(source,
                      "#include <stdio.h>\n"
                      "#include <stdlib.h>\n"
                      "#include <windows.h>\n"
                      "int main(int argc, char** argv) {\n"
                      "  printf(\"eqgame started with %s\\n\", argc > 1 ? argv[1] : \"nothing\");\n"
                      "  fflush(stdout);\n"
                      "  fprintf(stderr, \"eqgame on stderr\\n\");\n"
                      "  if (getenv(\"EQGAME_END_AT_ONCE\")) return 3;\n"
                      "  Sleep(4000);\n"
                      "  return 0;\n"
                      "}\n");
  fs::create_directories(mac.game());
  ASSERT_EQ(testing::run_program(windows_compiler.string(),
                                 {"-o", (mac.game() / "eqgame.exe").string(), source.string()})
                .exit_code,
            0);

  testing::InvokeOutcome booted = mac.invoke("setup_wine_prefix");
  ASSERT_EQ(booted.exit_code, 0) << booted.out << booted.err;
  EXPECT_TRUE(fs::exists(mac.data() / "prefix/system.reg"));
  ASSERT_EQ(booted.events.size(), 2u);
  EXPECT_EQ(booted.events[1]["payload"]["stage"], "done");

  // The program sleeps twice as long as the watch, from the moment Wine has started it.
  const std::map<std::string, std::string> watch = {{"SKARNWOLD_GAME_EARLY_EXIT_MS", "2000"}};
  testing::InvokeOutcome launched = mac.invoke("launch_eq", watch);
  ASSERT_EQ(launched.exit_code, 0) << launched.out << launched.err;
  // The game is not awaited: wait here until Wine and its server are done with the prefix.
  testing::run_program(debian_wineserver.string(), {"-w"},
                       {{"WINEPREFIX", (mac.data() / "prefix").string()}});
  const fs::path log = mac.data() / "eqgame.log";
  std::string logged;
  for (int attempt = 0; attempt < 1500; ++attempt) {
    logged = testing::read_text(log);
    if (logged.find("eqgame on stderr") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Windows programs end their lines with CR LF.
  EXPECT_NE(logged.find("eqgame started with patchme\r\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("eqgame on stderr\r\n"), std::string::npos) << logged;

  // Wine starts its server again first, which takes a few seconds: a long watch, which the answer
  // does not wait out once the program has ended.
  testing::InvokeOutcome closed = mac.invoke(
      "launch_eq", {{"SKARNWOLD_GAME_EARLY_EXIT_MS", "60000"}, {"EQGAME_END_AT_ONCE", "1"}});
  EXPECT_EQ(closed.exit_code, 1);
  ASSERT_TRUE(closed.answer.is_string()) << closed.out << closed.err;
  const std::string text = closed.answer.get<std::string>();
  EXPECT_TRUE(text.starts_with("The game closed right after it started.")) << text;
  EXPECT_NE(
      text.find("\n\nDetails: wine64 eqgame.exe ended with exit status 3; the last lines of "),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(":\neqgame started with patchme\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\neqgame on stderr")) << text;
}

}  // namespace
}  // namespace skarnwold
