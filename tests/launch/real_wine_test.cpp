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
// Windows console program named eqgame.exe whose output lands in eqgame.log.
TEST(RealWine, BootsAPrefixAndRunsAWindowsProgramIntoTheLog) {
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
                      "int main(int argc, char** argv) {\n"
                      "  printf(\"eqgame started with %s\\n\", argc > 1 ? argv[1] : \"nothing\");\n"
                      "  fflush(stdout);\n"
                      "  fprintf(stderr, \"eqgame on stderr\\n\");\n"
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

  testing::InvokeOutcome launched = mac.invoke("launch_eq");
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
}

}  // namespace
}  // namespace skarnwold
