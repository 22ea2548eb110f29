#include <gtest/gtest.h>

#include "linux_home.h"
#include "whisky_home.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::WhiskyHome;

TEST(LaunchEq, PreconditionsInOrderWithNothingWritten) {
  WhiskyHome mac;
  testing::InvokeOutcome no_wine = mac.invoke("launch_eq");
  EXPECT_EQ(no_wine.exit_code, 1);
  EXPECT_EQ(no_wine.answer, "Whisky's wine64 not found at " + mac.wine().string() +
                                ". Install Whisky from https://whisky.test/download.");

  mac.install_fake_wine();
  testing::InvokeOutcome no_prefix = mac.invoke("launch_eq");
  EXPECT_EQ(no_prefix.answer,
            "Wine prefix missing at " + (mac.data() / "prefix").string() + ". Run setup first.");

  fs::create_directories(mac.data() / "prefix");  // empty: only the folder is looked for
  fs::create_directories(mac.game());
  testing::InvokeOutcome no_client = mac.invoke("launch_eq");
  EXPECT_EQ(no_client.answer,
            "EQ client not installed at " + mac.game().string() + ". Run setup first.");
  EXPECT_FALSE(fs::exists(mac.data() / "eqgame.log"));
  EXPECT_FALSE(fs::exists(mac.wine_record()));
}

TEST(LaunchEq, StartsWineInTheGameFolderWithItsEnvironmentAndLogAndDoesNotWait) {
  WhiskyHome mac;
  // The stand-in game keeps running until the test lets it go: the answer must come first.
  const fs::path release = mac.home() / "release";
  mac.install_fake_wine("while [ ! -e '" + release.string() +
                        "' ]; do sleep 0.05; done\necho 'after release'\nexit 7");
  fs::create_directories(mac.data() / "prefix");
  fs::create_directories(mac.game() / "eqgame.exe");  // any kind of entry passes the check
  testing::write_text(mac.data() / "eqgame.log", std::string(5000, 'o'));

  testing::InvokeOutcome launched =
      mac.invoke("launch_eq", {{"WINEPREFIX", "/elsewhere"}, {"DXVK_ASYNC", "0"}});
  ASSERT_EQ(launched.exit_code, 0) << launched.out << launched.err;
  EXPECT_EQ(launched.answer, nullptr);
  EXPECT_TRUE(launched.events.empty());
  ASSERT_TRUE(mac.wait_for_wine_record());
  testing::write_text(release, "");

  const std::string record = testing::read_text(mac.wine_record());
  EXPECT_TRUE(
      record.starts_with("args: [eqgame.exe] [patchme]\ncwd: " + mac.game().string() + "\n"))
      << record;
  for (const std::string& variable :
       {"WINEPREFIX=" + (mac.data() / "prefix").string(), std::string("WINEDEBUG=-all"),
        std::string("WINEDLLOVERRIDES=d3d9,d3d10core,d3d11,d3d12,dxgi=n,b"),
        std::string("WINEESYNC=1"), std::string("WINEFSYNC=1"), std::string("DXVK_ASYNC=1"),
        "HOME=" + mac.home().string()}) {
    EXPECT_NE(record.find("\n" + variable + "\n"), std::string::npos) << variable;
  }
  EXPECT_EQ(record.find("/elsewhere"), std::string::npos);

  // Both streams land in the emptied log, in the order they were written.
  const fs::path log = mac.data() / "eqgame.log";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (testing::read_text(log).ends_with("after release\n")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(testing::read_text(log), "wine says hello\nwine complains\nafter release\n");
}

TEST(LaunchEq, LogAndStartFailures) {
  WhiskyHome mac;
  mac.install_fake_wine();
  fs::create_directories(mac.data() / "prefix");
  testing::write_text(mac.game() / "eqgame.exe", "MZ");
  fs::create_directories(mac.data() / "eqgame.log");
  testing::InvokeOutcome no_log = mac.invoke("launch_eq");
  EXPECT_EQ(no_log.exit_code, 1);
  EXPECT_EQ(no_log.answer, "create log: Is a directory");

  fs::remove(mac.data() / "eqgame.log");
  testing::write_text(mac.data() / "eqgame.log", "from the last run");
  fs::remove(mac.wine());
  fs::create_directories(mac.wine());  // exists, but cannot be run
  testing::InvokeOutcome unstartable = mac.invoke("launch_eq");
  EXPECT_EQ(unstartable.exit_code, 1);
  EXPECT_EQ(unstartable.answer, "spawn wine64: Permission denied");
  EXPECT_EQ(testing::read_text(mac.data() / "eqgame.log"), "");
}

TEST(LaunchEq, LinuxStartsThePlayersWineWithASixtyFourBitPrefixAndLogsInTheStateFolder) {
  testing::LinuxHome linux_home;
  const std::map<std::string, std::string> no_wine{{"PATH", linux_home.bin().string()}};
  EXPECT_EQ(linux_home.invoke({"launch_eq"}, no_wine).answer,
            "Wine not found. Install it with \"apt install wine64\", or choose your Wine program "
            "in the setup.");

  const fs::path wine = linux_home.install_fake_wine(linux_home.home() / "opt/wine/bin/wine");
  ASSERT_EQ(linux_home.invoke({"set_wine_program", Json{{"path", wine.string()}}.dump()}).exit_code,
            0);
  fs::create_directories(linux_home.data() / "prefix");
  testing::write_text(linux_home.game() / "eqgame.exe", "MZ");
  testing::InvokeOutcome launched = linux_home.invoke({"launch_eq"});
  ASSERT_EQ(launched.exit_code, 0) << launched.out << launched.err;
  const fs::path record = linux_home.wine_record(wine);
  for (int attempt = 0; attempt < 1000 && !fs::exists(record); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string recorded = testing::read_text(record);
  EXPECT_TRUE(recorded.starts_with(
      "args: [eqgame.exe] [patchme]\ncwd: " + linux_home.game().string() + "\n"))
      << recorded;
  EXPECT_NE(recorded.find("\nWINEPREFIX=" + (linux_home.data() / "prefix").string() + "\n"),
            std::string::npos);
  EXPECT_NE(recorded.find("\nWINEARCH=win64\n"), std::string::npos);
  const fs::path log = linux_home.state() / "eqgame.log";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (testing::read_text(log).ends_with("wine complains\n")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(testing::read_text(log), "wine says hello\nwine complains\n");
  EXPECT_FALSE(fs::exists(linux_home.data() / "eqgame.log"));
}

}  // namespace
}  // namespace skarnwold
