#include <gtest/gtest.h>

#include "whisky_home.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::WhiskyHome;

Json setup_event(const char* stage, std::uint64_t received, std::uint64_t total, int percent,
                 const std::string& detail) {
  return {{"event", "setup-progress"},
          {"payload",
           {{"stage", stage},
            {"step", "wine_prefix"},
            {"received", received},
            {"total", total},
            {"percent", percent},
            {"detail", detail}}}};
}

TEST(SetupWinePrefix, BootsThePrefixWithWineAndReportsProgress) {
  WhiskyHome mac;
  mac.install_fake_wine();
  const fs::path prefix = mac.data() / "prefix";
  // Run twice: an existing prefix is reused and wineboot runs again.
  for (int run = 0; run < 2; ++run) {
    fs::remove(mac.wine_record());
    testing::InvokeOutcome booted =
        mac.invoke("setup_wine_prefix", {{"WINEPREFIX", "/elsewhere"}, {"WINEDEBUG", "+all"}});
    ASSERT_EQ(booted.exit_code, 0) << booted.out << booted.err;
    EXPECT_EQ(booted.answer, nullptr);
    EXPECT_EQ(Json(booted.events).dump(),
              Json({setup_event("initializing", 0, 0, 0, "Booting Wine prefix (~10s)…"),
                    setup_event("done", 1, 1, 100, "Wine prefix ready")})
                  .dump());
    EXPECT_TRUE(fs::exists(prefix / "system.reg"));
    const std::string record = testing::read_text(mac.wine_record());
    EXPECT_NE(record.find("args: [wineboot] [--init]\n"), std::string::npos) << record;
    EXPECT_NE(record.find("\nWINEPREFIX=" + prefix.string() + "\n"), std::string::npos) << record;
    EXPECT_NE(record.find("\nWINEDEBUG=-all\n"), std::string::npos) << record;
    // No window of Wine's own over the wizard, and no offer to download Mono or Gecko.
    EXPECT_NE(record.find("\nWINEDLLOVERRIDES=winemac.drv,winex11.drv=d;mscoree,mshtml=\n"),
              std::string::npos)
        << record;
    EXPECT_NE(record.find("\nSKARNWOLD_WHISKY_APP_PATH="), std::string::npos) << record;
    EXPECT_NE(record.find("cwd: " + fs::current_path().string() + "\n"), std::string::npos);
    // Wine's output goes to its log in the data folder, both streams.
    const std::string wine_log = testing::read_text(mac.data() / "wine.log");
    EXPECT_NE(wine_log.find("wine says hello\n"), std::string::npos) << wine_log;
    EXPECT_NE(wine_log.find("wine complains\n"), std::string::npos) << wine_log;
    EXPECT_FALSE(fs::exists(mac.data() / "eqgame.log"));
  }
}

// Wine's server writes the registry as it ends, after wineboot has returned: the step waits for
// it, so that the setup state asked next sees the prefix as ready.
TEST(SetupWinePrefix, WaitsForTheRegistryThatWineWritesLate) {
  WhiskyHome mac;
  testing::write_text(mac.wine(),
                      "#!/bin/sh\n"
                      "(sleep 1; : > \"$WINEPREFIX/system.reg\") >/dev/null 2>&1 &\n"
                      "exit 0\n");
  ::chmod(mac.wine().c_str(), 0755);
  testing::InvokeOutcome booted = mac.invoke("setup_wine_prefix");
  ASSERT_EQ(booted.exit_code, 0) << booted.out << booted.err;
  EXPECT_EQ(mac.invoke("get_setup_state").answer["prefix_ready"], true);
}

TEST(SetupWinePrefix, UnsuccessfulWineSendsAnErrorEventAndKeepsThePrefix) {
  struct Case {
    const char* ending;
    const char* code;
  };
  for (const Case& test : {Case{"exit 3", "exit status 3"}, Case{"exit 1", "exit status 1"},
                           Case{"kill -9 $$", "signal 9 (SIGKILL)"}}) {
    WhiskyHome mac;
    mac.install_fake_wine(test.ending);
    testing::InvokeOutcome failed = mac.invoke("setup_wine_prefix");
    EXPECT_EQ(failed.exit_code, 1) << test.ending;
    EXPECT_EQ(failed.answer, std::string("wineboot failed: it ended with ") + test.code);
    EXPECT_EQ(Json(failed.events).dump(),
              Json({setup_event("initializing", 0, 0, 0, "Booting Wine prefix (~10s)…"),
                    setup_event("error", 0, 0, 0, std::string("wineboot ended with ") + test.code)})
                  .dump());
    EXPECT_TRUE(fs::is_directory(mac.data() / "prefix"));
  }
}

TEST(SetupWinePrefix, FailuresBeforeWineRuns) {
  WhiskyHome mac;
  // No wine64: the text names the download address; no folder, no event.
  testing::InvokeOutcome no_wine = mac.invoke("setup_wine_prefix");
  EXPECT_EQ(no_wine.exit_code, 1);
  EXPECT_EQ(no_wine.answer,
            "Whisky's wine64 not found. Install Whisky from https://whisky.test/download first.");
  EXPECT_TRUE(no_wine.events.empty());
  EXPECT_FALSE(fs::exists(mac.data() / "prefix"));

  // A file where the prefix folder belongs.
  mac.install_fake_wine();
  testing::write_text(mac.data() / "prefix", "");
  testing::InvokeOutcome blocked = mac.invoke("setup_wine_prefix");
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_EQ(blocked.answer, "create prefix dir: Not a directory");
  EXPECT_TRUE(blocked.events.empty());

  // Something at the wine64 path that cannot be run: only the first event was sent.
  fs::remove(mac.data() / "prefix");
  fs::remove(mac.wine());
  fs::create_directories(mac.wine());
  testing::InvokeOutcome unstartable = mac.invoke("setup_wine_prefix");
  EXPECT_EQ(unstartable.exit_code, 1);
  EXPECT_EQ(unstartable.answer, "spawn wineboot: Permission denied");
  EXPECT_EQ(Json(unstartable.events).dump(),
            Json({setup_event("initializing", 0, 0, 0, "Booting Wine prefix (~10s)…")}).dump());
}

}  // namespace
}  // namespace skarnwold
