#include "launch/launch_game.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "commands/dispatcher.h"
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

TEST(LaunchEq, StartsWineInTheGameFolderWithItsEnvironmentAndLogAndLeavesItRunning) {
  WhiskyHome mac;
  // The stand-in game keeps running until the test lets it go: the answer must come first.
  const fs::path release = mac.home() / "release";
  // It also ends once the test's home is gone, so that a test that stops early leaves no game.
  mac.install_fake_wine("while [ ! -e '" + release.string() + "' ] && [ -d '" +
                        mac.home().string() +
                        "' ]; do sleep 0.05; done\necho 'after release'\nexit 7");
  fs::create_directories(mac.data() / "prefix");
  fs::create_directories(mac.game() / "eqgame.exe");  // any kind of entry passes the check
  testing::write_text(mac.data() / "eqgame.log", std::string(5000, 'o'));

  testing::InvokeOutcome launched = mac.invoke(
      "launch_eq",
      {{"WINEPREFIX", "/elsewhere"}, {"DXVK_ASYNC", "0"}, {"SKARNWOLD_GAME_EARLY_EXIT_MS", "300"}});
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

// The player's sentences of a game that ended within the watch, with and without log lines.
const std::string closed_with_lines =
    "The game closed right after it started. Its last lines are under Details. Press Retry to try "
    "again; if it keeps closing, press Copy diagnostics and send the text to the helpers.";
const std::string closed_without_lines =
    "The game closed right after it started. Press Retry to try again; if it keeps closing, press "
    "Copy diagnostics and send the text to the helpers.";

// Lines "line FIRST<tail>" to "line LAST<tail>", joined by line ends.
std::string numbered_lines(int first, int last, const std::string& tail = "") {
  std::string lines;
  for (int number = first; number <= last; ++number) {
    lines += (number == first ? "line " : "\nline ") + std::to_string(number) + tail;
  }
  return lines;
}

TEST(LaunchEq, AGameThatEndsWithinTheWatchFailsWithHowItEndedAndItsLastLogLines) {
  const std::string long_tail = " " + std::string(200, 'x');
  struct Case {
    std::string name;
    std::string ending;  // the stand-in wine64's last lines, after its own two
    std::string ended;   // how Details says Wine ended
    std::string lines;   // the log lines Details holds; empty for an empty log
  };
  const std::vector<Case> cases = {
      {"status 1 after many lines, Windows line ends: the last 20 only, without carriage returns",
       "i=1; while [ $i -le 30 ]; do printf 'line %s\\r\\n' $i; i=$((i+1)); done\nexit 1",
       "exit status 1", numbered_lines(11, 30)},
      {"a signal", "kill -9 $$", "signal 9 (SIGKILL)", "wine says hello\nwine complains"},
      {"status 0 is no success this soon", "exit 0", "exit status 0",
       "wine says hello\nwine complains"},
      {"long lines: no more than 4 KiB, from a whole line on",
       "i=1; while [ $i -le 30 ]; do echo \"line $i" + long_tail + "\"; i=$((i+1)); done\nexit 2",
       "exit status 2", numbered_lines(12, 30, long_tail)},
      {"an empty log", ": > /proc/$$/fd/1\nexit 3", "exit status 3", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    WhiskyHome mac;
    mac.install_fake_wine(test.ending);
    fs::create_directories(mac.data() / "prefix");
    testing::write_text(mac.game() / "eqgame.exe", "MZ");
    // A watch far longer than the stand-in needs: the answer comes as soon as it has ended.
    const auto started = std::chrono::steady_clock::now();
    testing::InvokeOutcome launched =
        mac.invoke("launch_eq", {{"SKARNWOLD_GAME_EARLY_EXIT_MS", "60000"}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(launched.exit_code, 1);
    const std::string log = (mac.data() / "eqgame.log").string();
    const std::string details =
        "wine64 eqgame.exe ended with " + test.ended +
        (test.lines.empty() ? "; " + log + " is empty."
                            : "; the last lines of " + log + ":\n" + test.lines);
    EXPECT_EQ(launched.answer, (test.lines.empty() ? closed_without_lines : closed_with_lines) +
                                   "\n\nDetails: " + details);
  }
}

// Sets environment variables for the launcher's code in this process, and restores them after.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The answer of get_game_state, as the page gets it; null when the command is missing.
Json game_state() {
  Json state;
  const Dispatch dispatched = dispatch("get_game_state", Json::object(), CommandContext{},
                                       [&state](Answer answer) { state = answer.value; });
  return dispatched == Dispatch::handled ? state : Json(nullptr);
}

// In this process, as in the window: the launcher outlives the game, so it must collect the game's
// exit itself.
TEST(LaunchEq, AGameStillRunningAfterTheWatchSucceedsAndIsCollectedWhenItEnds) {
  WhiskyHome mac;
  const fs::path release = mac.home() / "release";
  const fs::path pid_file = mac.home() / "game.pid";
  mac.install_fake_wine("echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() +
                        ".tmp' '" + pid_file.string() + "'\nwhile [ ! -e '" + release.string() +
                        "' ] && [ -d '" + mac.home().string() + "' ]; do sleep 0.02; done\nexit 1");
  fs::create_directories(mac.data() / "prefix");
  testing::write_text(mac.game() / "eqgame.exe", "MZ");
  ScopedEnvironment environment(
      mac.environment({{"HOME", mac.home().string()}, {"SKARNWOLD_GAME_EARLY_EXIT_MS", "400"}}));

  const auto started = std::chrono::steady_clock::now();
  Status launched = launch_eq();
  ASSERT_TRUE(launched) << launched.error().message;
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  for (int attempt = 0; attempt < 1000 && !fs::exists(pid_file); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string pid = testing::read_text(pid_file);
  pid.erase(pid.find_last_not_of('\n') + 1);
  const fs::path entry = "/proc/" + pid;
  EXPECT_TRUE(fs::exists(entry)) << "still running";

  // While it plays, a second start is refused in words and the page hears that it plays.
  EXPECT_EQ(game_state(), Json({{"playing", true}}));
  Status second = launch_eq();
  ASSERT_FALSE(second) << "a second game started";
  EXPECT_EQ(second.error().message,
            "The game is already running. Close it before you start it again.");

  testing::write_text(release, "");
  // Collected by the launcher: the process id goes away entirely instead of staying defunct.
  for (int attempt = 0; attempt < 1000 && fs::exists(entry); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(entry));
  for (int attempt = 0; attempt < 1000 && game_state() != Json({{"playing", false}}); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(game_state(), Json({{"playing", false}}));
  // The game's end gives its place back: the next start runs (this stand-in ends at once).
  Status again = launch_eq();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message.starts_with("The game closed right after it started."))
      << again.error().message;
  EXPECT_EQ(game_state(), Json({{"playing", false}}));
}

TEST(LaunchEq, AStartThatFailsLeavesNoGamePlaying) {
  WhiskyHome mac;
  ScopedEnvironment environment(mac.environment({{"HOME", mac.home().string()}}));
  for (int run = 0; run < 2; ++run) {
    Status launched = launch_eq();
    ASSERT_FALSE(launched);
    EXPECT_TRUE(launched.error().message.starts_with("Whisky's wine64 not found"))
        << launched.error().message;
  }
  EXPECT_EQ(game_state(), Json({{"playing", false}}));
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
  EXPECT_EQ(
      linux_home.invoke({"launch_eq"}, no_wine).answer,
      "Wine not found. Install it with \"sudo apt install wine64\", or choose your Wine program "
      "in the setup.");

  // The stand-in game keeps running past the launcher's watch until the test lets it go.
  const fs::path release = linux_home.home() / "release";
  const fs::path wine = linux_home.install_fake_wine(
      linux_home.home() / "opt/wine/bin/wine", "while [ ! -e '" + release.string() +
                                                   "' ] && [ -d '" + linux_home.home().string() +
                                                   "' ]; do sleep 0.05; done\nexit 0");
  ASSERT_EQ(linux_home.invoke({"set_wine_program", Json{{"path", wine.string()}}.dump()}).exit_code,
            0);
  fs::create_directories(linux_home.data() / "prefix");
  testing::write_text(linux_home.game() / "eqgame.exe", "MZ");
  testing::InvokeOutcome launched =
      linux_home.invoke({"launch_eq"}, {{"SKARNWOLD_GAME_EARLY_EXIT_MS", "300"}});
  testing::write_text(release, "");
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
