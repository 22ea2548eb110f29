// The launcher's window and the bridge in a real web view, on a virtual screen of their own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>
#include <sstream>
#include <thread>

#include "base/minisign.h"
#include "https_server.h"
#include "screen.h"
#include "selfupdate/release.h"
#include "selfupdate/trusted_comment.h"
#include "test_support.h"

namespace skarnwold::testing {
namespace {

using namespace std::chrono_literals;

// Generous: the programs run with sanitizers on a shared machine.
constexpr auto start_timeout = 120s;

std::string probe(const VirtualScreen& screen, const std::vector<std::string>& arguments) {
  ProgramRun run = run_program(SKARNWOLD_PROBE_PATH, arguments, {{"DISPLAY", screen.display()}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out;
}

// The launcher's real page, whose start asks for the server status and more: every address on
// loopback, on a port where nothing listens, so that each of those requests fails at once.
std::map<std::string, std::string> unanswered_hosts(const VirtualScreen& screen,
                                                    const TempDir& home) {
  return {
      {"DISPLAY", screen.display()},
      {"HOME", home.path().string()},
      {"SKARNWOLD_PATCH_BASE_URL", "https://127.0.0.1:9/"},
      {"SKARNWOLD_STATUS_URL", "https://127.0.0.1:9/status.json"},
      {"SKARNWOLD_LAUNCHER_UPDATE_ENDPOINT", "https://127.0.0.1:9/patch/launcher/manifest.json"},
      {"SKARNWOLD_OPEN_PROGRAM", "/bin/true"}};
}

TEST(LauncherWindow, OpensCentredAtItsSizeAndClosesWithStatusZero) {
  VirtualScreen screen;
  TempDir home;
  RunningProgram launcher(SKARNWOLD_LAUNCHER_PATH, {}, unanswered_hosts(screen, home));
  // On a 1920 by 1080 screen the centred 1360 by 860 window sits at (280, 110); the window
  // manager hints forbid anything smaller than 1180 by 760 and set no largest size.
  EXPECT_EQ(probe(screen, {"geometry", "Skarnwold", "120000"}), "280 110 1360 860 1180 760 0 0\n");
  // Filmed until the page says its start-up requests have answered (here all with failures): no
  // frame is darker than the page's background (mean brightness 11), as a window whose engine
  // shows its empty surface before the page's first frame would be.
  TempDir film;
  std::istringstream frames(probe(screen, {"frames", "Skarnwold", "120000", film.path().string()}));
  int seen = 0;
  for (std::string line; std::getline(frames, line); ++seen) {
    std::istringstream fields(line);
    int at_ms = 0;
    double lit = 0;
    int mean = 0;
    fields >> at_ms >> lit >> mean;
    EXPECT_GE(mean, 9) << "a dark frame at " << at_ms << " ms, in " << film.path();
  }
  EXPECT_GE(seen, 2) << "the card and the page";

  probe(screen, {"close", "Skarnwold"});
  EXPECT_EQ(launcher.wait_exit(30s), 0);
  EXPECT_EQ(launcher.read_line(1s), std::nullopt);
  EXPECT_EQ(launcher.error_output(), "");
}

TEST(LauncherWindow, FailedStartsExitWith101AndOneLine) {
  TempDir home;
  ProgramRun no_display = run_program(SKARNWOLD_LAUNCHER_PATH, {},
                                      {{"DISPLAY", ":9999"}, {"HOME", home.path().string()}});
  EXPECT_EQ(no_display.exit_code, 101);
  EXPECT_EQ(no_display.err, "running the application failed: cannot open display\n");
  EXPECT_EQ(no_display.out, "");

  ProgramRun bad_key = run_program(
      SKARNWOLD_LAUNCHER_PATH, {},
      {{"DISPLAY", ":9999"}, {"HOME", home.path().string()}, {"SKARNWOLD_UPDATE_PUBKEY", "abc"}});
  EXPECT_EQ(bad_key.exit_code, 101);
  EXPECT_EQ(bad_key.err,
            "the embedded application configuration failed during creation: public key: not a "
            "minisign Ed25519 public key\n");
}

// The bridge test page (tests/shell/page/bridge_checks.js) reports what it saw, one JSON line per
// check, and "done" at the end, leaving a task command pending.
TEST(Bridge, CarriesAnswersErrorsAndEventsAndKeepsThePageInPlace) {
  VirtualScreen screen;
  TempDir home;
  const std::filesystem::path opened = home / "opened.txt";
  write_text(home / "opener.sh", "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
  std::filesystem::permissions(home / "opener.sh", std::filesystem::perms::owner_all);
  RunningProgram fixture(SKARNWOLD_FIXTURE_PATH, {},
                         {{"DISPLAY", screen.display()},
                          {"HOME", home.path().string()},
                          {"SKARNWOLD_OPEN_PROGRAM", (home / "opener.sh").string()},
                          {"SKARNWOLD_SITE_BASE_URL", "https://site.test"}});

  std::map<std::string, nlohmann::json> seen;
  std::vector<std::string> other_lines;
  while (true) {
    std::optional<std::string> line = fixture.read_line(start_timeout);
    ASSERT_TRUE(line) << "the page stopped reporting; stderr: " << fixture.error_output();
    if (*line == "done") break;
    nlohmann::json report = nlohmann::json::parse(*line, nullptr, false);
    if (report.is_object() && report.contains("name")) {
      seen[report["name"].get<std::string>()] = report["value"];
    } else {
      other_lines.push_back(*line);
    }
  }
  ASSERT_FALSE(seen.contains("page-error")) << seen["page-error"];
  // No frame reached the bridge: the sandboxed frame of another origin loaded and tried, and was
  // refused.
  EXPECT_EQ(other_lines, std::vector<std::string>{});
  EXPECT_EQ(seen["frame"]["loaded"], "null") << seen["frame"];
  EXPECT_EQ(
      nlohmann::json::parse(seen["frame"]["answer"].get<std::string>(), nullptr, false),
      nlohmann::json::parse(
          R"({"ok":false,"error":"refused: only the launcher's page may call the launcher"})"))
      << seen["frame"];

  const nlohmann::json& shape = seen["shape"];
  for (const char* member : {"invoke", "listen", "openUrl", "check", "relaunch"}) {
    EXPECT_EQ(shape[member], "function") << member;
  }
  EXPECT_EQ(shape["settings"]["siteBaseUrl"], "https://site.test");
  EXPECT_TRUE(shape["settings"].contains("loginServer"));
  EXPECT_TRUE(shape["settings"].contains("discordInviteUrl"));

  EXPECT_EQ(seen["echo"], nlohmann::json::parse(R"({"resolved": {"a": [1, "ü", null]}})"));
  EXPECT_EQ(seen["failure"], nlohmann::json::parse(R"({"rejected": "disk full: \"x\""})"));
  EXPECT_EQ(seen["unknown"],
            nlohmann::json::parse(R"({"rejected": "command Get_platform not found"})"));

  // Script text in an answer or an event arrives as text and never runs.
  EXPECT_FALSE(seen["script-answer"]["hijacked"].get<bool>());
  EXPECT_TRUE(seen["script-answer"]["answer"]["resolved"].get<std::string>().starts_with(
      "\"); window.hijacked = true;"));
  const nlohmann::json& events = seen["events"];
  EXPECT_FALSE(events["hijacked"].get<bool>());
  EXPECT_EQ(events["heard"][0]["payload"]["text"],
            "\"); window.hijacked = true; (\"\u2028</script>");
  ASSERT_EQ(events["heard"].size(), 3u) << events;  // the fourth came after stopping
  EXPECT_EQ(events["control"], 4) << "the listener that stayed heard all four";
  for (std::size_t index = 0; index < 3; ++index) {
    EXPECT_EQ(events["heard"][index]["event"], "fixture-event");
    EXPECT_EQ(events["heard"][index]["payload"]["index"], index);
  }

  EXPECT_TRUE(seen["paths"]["unknownIsIndex"].get<bool>());
  EXPECT_TRUE(seen["paths"]["folder"].get<bool>());

  // openUrl shows web addresses in the browser and refuses others; a clicked link to another
  // address opens in the browser, and a scripted navigation away is dropped.
  EXPECT_FALSE(seen["open-url"]["web"].contains("rejected")) << seen["open-url"];
  EXPECT_EQ(seen["open-url"]["file"]["rejected"],
            "open url: only http and https addresses can be opened");
  EXPECT_EQ(seen["still-here"], "skarnwold://app/index.html");
  // The two openers run side by side, so their lines may come in either order.
  std::string opened_lines = read_text(opened);
  EXPECT_TRUE(opened_lines == "https://outside.invalid/forums\nhttps://outside.invalid/wiki\n" ||
              opened_lines == "https://outside.invalid/wiki\nhttps://outside.invalid/forums\n")
      << opened_lines;

  // This build has no update key, so nothing is offered.
  EXPECT_EQ(seen["update-check"]["rejected"], "update check: this build has no update key");

  // The window carries the PNG icon it was given.
  EXPECT_EQ(probe(screen, {"icon", "Skarnwold"}), "32x32\n");

  // Closing the window ends the program at once, with a task command still running.
  probe(screen, {"close", "Skarnwold"});
  EXPECT_EQ(fixture.wait_exit(30s), 0);
  EXPECT_EQ(fixture.error_output(), "");
}

// The bridge under load for about a minute (tests/shell/page/bridge_checks.js, soak): rounds of
// 2,500 calls and 1,500 progress events with a slow answer pending, garbage made in the page
// between rounds and the window idle after every other one, longer than the engine keeps an
// unused script context. The window must live through all of it, answer every call with its own
// value and write nothing on its standard error.
TEST(Bridge, LivesThroughASoakOfCallsAndEventsWithGarbageCollection) {
  VirtualScreen screen;
  TempDir home;
  constexpr int rounds = 6;
  RunningProgram fixture(SKARNWOLD_FIXTURE_PATH, {},
                         {{"DISPLAY", screen.display()},
                          {"HOME", home.path().string()},
                          {"SKARNWOLD_FIXTURE_MODE", "soak"},
                          {"SKARNWOLD_SOAK_ROUNDS", std::to_string(rounds)},
                          // Where a sanitizer stops the program, its report says from where.
                          {"UBSAN_OPTIONS", "print_stacktrace=1"}});
  const auto explained = [&fixture] {
    const std::optional<int> status = fixture.wait_exit(10s);
    return "exit status " + (status ? std::to_string(*status) : "none yet") + "; stderr:\n" +
           fixture.error_output();
  };
  int finished = 0;
  while (true) {
    std::optional<std::string> line = fixture.read_line(start_timeout);
    ASSERT_TRUE(line) << "the window went away after " << finished << " rounds, " << explained();
    if (*line == "soak-done") break;
    const nlohmann::json report = nlohmann::json::parse(*line, nullptr, false);
    ASSERT_TRUE(report.is_object() && report.value("name", "") == "soak-round") << *line << "\n"
                                                                                << explained();
    const nlohmann::json& round = report["value"];
    EXPECT_EQ(round["round"], finished);
    EXPECT_EQ(round["wrong"], 0) << round;
    EXPECT_EQ(round["events"], 1500) << round;
    EXPECT_TRUE(round["inOrder"].get<bool>()) << round;
    EXPECT_TRUE(round["slow"].get<bool>()) << round;
    ++finished;
  }
  EXPECT_EQ(finished, rounds);
  probe(screen, {"close", "Skarnwold"});
  EXPECT_EQ(fixture.wait_exit(30s), 0) << fixture.error_output();
  EXPECT_EQ(fixture.error_output(), "");
}

std::vector<int> window_pids(const VirtualScreen& screen) {
  std::vector<int> pids;
  std::stringstream line(probe(screen, {"pids", "Skarnwold"}));
  for (int pid = 0; line >> pid;) pids.push_back(pid);
  return pids;
}

// Waits until `holds` is true of the launcher windows on the screen; false when it never was.
bool windows_become(const VirtualScreen& screen,
                    const std::function<bool(const std::vector<int>&)>& holds) {
  for (int attempt = 0; attempt < 600; ++attempt) {
    if (holds(window_pids(screen))) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::map<std::string, std::string> idle_shell(const VirtualScreen& screen, const TempDir& home) {
  return {{"DISPLAY", screen.display()},
          {"HOME", home.path().string()},
          {"SKARNWOLD_FIXTURE_MODE", "idle"}};
}

// A second start on the same data folder brings the first window to the top and ends; another
// data folder has a launcher of its own; a launcher that was killed leaves nothing in the way.
TEST(OneLauncherPerDataFolder, ASecondStartShowsTheFirstWindowAndEnds) {
  VirtualScreen screen;
  TempDir first_home;
  TempDir other_home;
  {
    RunningProgram first(SKARNWOLD_FIXTURE_PATH, {}, idle_shell(screen, first_home));
    ASSERT_TRUE(windows_become(screen, [](const std::vector<int>& pids) {
      return pids.size() == 1;
    })) << first.error_output();
    RunningProgram other(SKARNWOLD_FIXTURE_PATH, {}, idle_shell(screen, other_home));
    // Bottom first: the newer window is on top.
    ASSERT_TRUE(windows_become(screen, [&](const std::vector<int>& pids) {
      return pids == std::vector<int>{first.pid(), other.pid()};
    })) << other.error_output();

    RunningProgram second(SKARNWOLD_FIXTURE_PATH, {}, idle_shell(screen, first_home));
    EXPECT_EQ(second.wait_exit(start_timeout), 0) << second.error_output();
    EXPECT_EQ(second.error_output(), "");
    EXPECT_TRUE(windows_become(screen, [&](const std::vector<int>& pids) {
      return pids == std::vector<int>{other.pid(), first.pid()};
    })) << probe(screen, {"pids", "Skarnwold"});
  }
  // Both were killed outright, their socket files left behind.
  ASSERT_TRUE(windows_become(screen, [](const std::vector<int>& pids) { return pids.empty(); }));
  RunningProgram again(SKARNWOLD_FIXTURE_PATH, {}, idle_shell(screen, first_home));
  EXPECT_TRUE(windows_become(screen, [&](const std::vector<int>& pids) {
    return pids == std::vector<int>{again.pid()};
  })) << again.error_output();
}

// Closing the window while a long command runs asks first; Escape keeps the window, Quit ends it.
TEST(LauncherWindow, AsksBeforeClosingWhileLongWorkRuns) {
  VirtualScreen screen;
  TempDir home;
  RunningProgram fixture(SKARNWOLD_FIXTURE_PATH, {},
                         {{"DISPLAY", screen.display()},
                          {"HOME", home.path().string()},
                          {"SKARNWOLD_FIXTURE_MODE", "long-work"}});
  ASSERT_EQ(fixture.read_line(start_timeout), "started") << fixture.error_output();
  const std::string question = "Quit while work is running?";

  probe(screen, {"close", "Skarnwold"});
  probe(screen, {"geometry", question, "60000"});
  EXPECT_EQ(fixture.wait_exit(1s), std::nullopt);
  probe(screen, {"press", question, "Escape"});
  for (int attempt = 0; attempt < 100 && probe(screen, {"pids", question}) != "\n"; ++attempt) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(probe(screen, {"pids", question}), "\n") << "Escape closes the question";
  EXPECT_EQ(fixture.wait_exit(1s), std::nullopt) << "and keeps the window";

  probe(screen, {"close", "Skarnwold"});
  probe(screen, {"geometry", question, "60000"});
  probe(screen, {"press", question, "alt+q"});
  EXPECT_EQ(fixture.wait_exit(30s), 0);
  EXPECT_EQ(fixture.error_output(), "");
}

// A page that takes the quit question shows it itself: the window shows no dialog of its own and
// follows the page's answer.
TEST(LauncherWindow, LetsThePageAskTheQuitQuestion) {
  VirtualScreen screen;
  TempDir home;
  RunningProgram fixture(SKARNWOLD_FIXTURE_PATH, {},
                         {{"DISPLAY", screen.display()},
                          {"HOME", home.path().string()},
                          {"SKARNWOLD_FIXTURE_MODE", "long-work-page-asks"}});
  ASSERT_EQ(fixture.read_line(start_timeout), "started") << fixture.error_output();
  const std::string question = "Quit while work is running?";
  for (int asked = 1; asked <= 2; ++asked) {
    probe(screen, {"close", "Skarnwold"});
    const std::optional<std::string> line = fixture.read_line(60s);
    ASSERT_TRUE(line) << fixture.error_output();
    const nlohmann::json report = nlohmann::json::parse(*line, nullptr, false);
    EXPECT_EQ(report["name"], "quit-question") << *line;
    EXPECT_EQ(report["value"]["title"], question);
    EXPECT_EQ(report["value"]["text"],
              "A pack download is in progress. What has arrived so far is kept for next time.");
    EXPECT_EQ(report["value"]["asked"], asked);
    if (asked == 1) {
      // Longer than the window waits for the page before it would ask itself.
      std::this_thread::sleep_for(3s);
      EXPECT_EQ(probe(screen, {"pids", question}), "\n") << "no dialog of the window's own";
      EXPECT_EQ(fixture.wait_exit(1s), std::nullopt) << "and the window stays";
    }
  }
  EXPECT_EQ(fixture.wait_exit(30s), 0);
  EXPECT_EQ(fixture.error_output(), "");
}

// A launcher that dies of a signal leaves a line in its log after its start line.
TEST(LauncherWindow, NotesAFatalSignalInItsLog) {
  VirtualScreen screen;
  TempDir home;
  RunningProgram launcher(SKARNWOLD_LAUNCHER_PATH, {}, unanswered_hosts(screen, home));
  probe(screen, {"ready", "Skarnwold", "120000"});
  ASSERT_EQ(::kill(launcher.pid(), SIGSEGV), 0);
  EXPECT_NE(launcher.wait_exit(60s), std::optional<int>(0));
  std::filesystem::path log;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
    if (entry.path().filename() == "launcher.log") log = entry.path();
  }
  ASSERT_FALSE(log.empty());
  const std::string text = read_text(log);
  const std::size_t start = text.find(" launcher start: version ");
  const std::size_t crash = text.find(
      " launcher crash: the session that started at this time ended with the signal SIGSEGV\n");
  EXPECT_NE(start, std::string::npos) << text;
  EXPECT_NE(crash, std::string::npos) << text;
  EXPECT_LT(start, crash) << text;
}

// The page's update flow end to end: check, download and install over a copy of the program, and
// relaunch into what was installed.
TEST(SelfUpdateFromThePage, InstallsTheSignedReleaseAndRelaunchesIntoIt) {
  VirtualScreen screen;
  HttpsServer server;
  TempDir home;
  const std::filesystem::path program = home / "bin" / "skarnwold-launcher";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file(SKARNWOLD_FIXTURE_PATH, program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  // The new "launcher" only leaves a mark that it ran.
  const std::filesystem::path mark = home / "relaunched.txt";
  const std::string new_launcher = "#!/bin/sh\necho relaunched > '" + mark.string() + "'\n";
  write_text(home / "staging" / "skarnwold-launcher", new_launcher);
  std::filesystem::permissions(home / "staging" / "skarnwold-launcher",
                               std::filesystem::perms::owner_all);
  ASSERT_EQ(run_program("/bin/tar", {"-czf", (home / "bundle.tar.gz").string(), "-C",
                                     (home / "staging").string(), "skarnwold-launcher"})
                .exit_code,
            0);
  const std::string bundle = read_text(home / "bundle.tar.gz");
  selfupdate::KeyPair key = selfupdate::generate_key_pair();
  server.serve("/bundle.tar.gz", bundle);
  nlohmann::json document = {
      {"version", "0.4.1"},
      {"platforms",
       {{std::string(selfupdate::platform_name()),
         {{"url", server.base_url() + "bundle.tar.gz"},
          {"signature",
           selfupdate::base64_encode(selfupdate::sign(
               key.secret_key, bundle,
               selfupdate::release_trusted_comment(1767261600, "0.4.1", "bundle.tar.gz")))}}}}}};
  server.serve("/patch/launcher/manifest.json", document.dump(), "application/json");

  RunningProgram fixture(program.string(), {},
                         server.environment({{"DISPLAY", screen.display()},
                                             {"HOME", home.path().string()},
                                             {"SKARNWOLD_OPEN_PROGRAM", "/bin/true"},
                                             {"SKARNWOLD_LAUNCHER_UPDATE_ENDPOINT",
                                              server.base_url() + "patch/launcher/manifest.json"},
                                             {"SKARNWOLD_UPDATE_PUBKEY",
                                              selfupdate::update_key_setting(key.public_key)}}));
  std::map<std::string, nlohmann::json> seen;
  while (std::optional<std::string> line = fixture.read_line(start_timeout)) {
    nlohmann::json report = nlohmann::json::parse(*line, nullptr, false);
    if (report.is_object() && report.contains("name")) {
      seen[report["name"].get<std::string>()] = report["value"];
    }
  }
  EXPECT_EQ(seen["update-check"],
            nlohmann::json::parse(
                R"({"resolved": {"available": true, "version": "0.4.1", "currentVersion": "0.4.0",
                          "managed": false}})"));
  EXPECT_FALSE(seen["update-install"].contains("rejected")) << seen["update-install"];
  EXPECT_EQ(fixture.wait_exit(30s), 0) << fixture.error_output();
  EXPECT_EQ(read_text(program), new_launcher);
  for (int attempt = 0; attempt < 100 && !std::filesystem::exists(mark); ++attempt) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(read_text(mark), "relaunched\n");
}

}  // namespace
}  // namespace skarnwold::testing
