/*
 * Checks what get_setup_state and get_preflight report for homes that are empty, complete or
 * lacking one piece, and how the commands that open a browser or a folder behave. Each test
 * arranges files in a temporary WhiskyHome, runs the real tool and compares its JSON answer. The
 * two reports must agree on readiness, since both look at the same files. The opener tests put
 * small shell scripts in place of the desktop programs and learn through a file what those were
 * given.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "whisky_home.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::WhiskyHome;

// Builds one preflight check as the tool reports it. The detail usually differs between a passed
// and a failed check, so callers give it in full.
Json row(const char* key, const char* label, bool ok, const std::string& detail) {
  return {{"key", key}, {"label", label}, {"ok", ok}, {"detail", detail}};
}

// The setup state with every step's flag, and "ready", set to `value`. On macOS the Wine step is
// Whisky's: its flag follows whisky_installed and its program is Whisky's wine64 once there.
Json uniform_state(const WhiskyHome& mac, bool value) {
  // Tests compare dumped text, so a key added to the tool's answer has to be added here too. The
  // last rows do not depend on `value`: wine_version stays empty even with Wine in place, and no
  // download has been started.
  return {{"whisky_installed", value},
          {"prefix_ready", value},
          {"client_installed", value},
          {"eqhost_set", value},
          {"ready", value},
          {"whisky_download_url", "https://whisky.test/download"},
          {"eq_dir", mac.game().string()},
          {"wine_installed", value},
          {"wine_program", value ? mac.wine().string() : ""},
          {"wine_version", ""},
          {"wine_problem", ""},
          {"wine_package", ""},
          {"wine_download_url", "https://skarnwold.example/wine"},
          {"client_download_kept", 0},
          {"client_download_total", 0},
          {"client_download_was_running", false}};
}

TEST(SetupState, NothingInstalledReportsEveryStepMissing) {
  WhiskyHome mac;  // the Whisky application is there, its wine64 is not
  testing::InvokeOutcome state = mac.invoke("get_setup_state");
  ASSERT_EQ(state.exit_code, 0) << state.out << state.err;
  EXPECT_EQ(state.answer.dump(), uniform_state(mac, false).dump());

  testing::InvokeOutcome report = mac.invoke("get_preflight");
  ASSERT_EQ(report.exit_code, 0) << report.out << report.err;
  // All five rows are compared, in order. The client folder row shows its path even though the
  // folder is absent, while the other rows say what to do or what is wrong.
  EXPECT_EQ(
      report.answer.dump(),
      Json(
          {{"ready", false},
           {"checks",
            {row("whisky", "Whisky installed", false, "Download from https://whisky.test/download"),
             row("wine_prefix", "Wine prefix initialized", false, "Run setup to initialize prefix"),
             row("client_dir", "EQ client folder", false, mac.game().string()),
             row("client_files", "RoF2 client files", false, "Run setup to download client"),
             row("eqhost", "Login server pinned to Skarnwold", false,
                 "eqhost.txt missing or wrong host")}}})
          .dump());
}

TEST(SetupState, EverythingInPlaceIsReady) {
  WhiskyHome mac;
  mac.install_fake_wine();
  // An empty system.reg is enough: its presence marks the prefix as initialized, not its content.
  testing::write_text(mac.data() / "prefix/system.reg", "");
  fs::create_directories(mac.game() / "eqgame.exe");  // any kind of entry counts
  // The host line is looked for as a plain substring: more digits after it still count.
  testing::write_text(mac.game() / "eqhost.txt", "[LoginServer]\nHost=login.test:59990\n");

  testing::InvokeOutcome state = mac.invoke("get_setup_state");
  ASSERT_EQ(state.exit_code, 0) << state.out << state.err;
  EXPECT_EQ(state.answer.dump(), uniform_state(mac, true).dump());

  testing::InvokeOutcome report = mac.invoke("get_preflight");
  ASSERT_EQ(report.exit_code, 0) << report.out << report.err;
  // The last row shows the configured host, not the file's own line, which ends in 59990.
  EXPECT_EQ(
      report.answer.dump(),
      Json({{"ready", true},
            {"checks",
             {row("whisky", "Whisky installed", true, mac.application().string()),
              row("wine_prefix", "Wine prefix initialized", true, (mac.data() / "prefix").string()),
              row("client_dir", "EQ client folder", true, mac.game().string()),
              row("client_files", "RoF2 client files", true, "eqgame.exe present"),
              row("eqhost", "Login server pinned to Skarnwold", true, "Host=login.test:5999")}}})
          .dump());
}

TEST(SetupState, PartialStatesClearOnlyTheirFlag) {
  // One way to spoil a complete setup. `arrange` is a plain function pointer, so its lambdas
  // cannot capture anything and get the home as an argument; `cleared` names the single flag that
  // must turn false.
  struct Case {
    const char* name;
    void (*arrange)(const WhiskyHome&);
    const char* cleared;
  };
  const std::vector<Case> cases{
      {"prefix folder without system.reg",
       [](const WhiskyHome& mac) { fs::remove(mac.data() / "prefix/system.reg"); }, "prefix_ready"},
      {"eqhost naming another host",
       [](const WhiskyHome& mac) {
         testing::write_text(mac.game() / "eqhost.txt", "[LoginServer]\r\nHost=other:5999\r\n");
       },
       "eqhost_set"},
      {"eqhost that is not UTF-8",
       [](const WhiskyHome& mac) {
         // The expected host line is there, but the byte 0xff never occurs in valid UTF-8, so the
         // file as a whole must be turned down.
         testing::write_text(mac.game() / "eqhost.txt", "Host=login.test:5999\xff");
       },
       "eqhost_set"},
      {"eqhost that is a folder",
       [](const WhiskyHome& mac) {
         fs::remove(mac.game() / "eqhost.txt");
         fs::create_directories(mac.game() / "eqhost.txt");
       },
       "eqhost_set"},
      {"no wine64", [](const WhiskyHome& mac) { fs::remove(mac.wine()); }, "whisky_installed"},
      {"no Whisky application", [](const WhiskyHome& mac) { fs::remove_all(mac.application()); },
       "whisky_installed"},
      {"dangling eqgame.exe link",
       [](const WhiskyHome& mac) {
         // The old file has to go first, because create_symlink fails on an existing path. The
         // link itself exists but its target does not, so the check has to follow links.
         fs::remove(mac.game() / "eqgame.exe");
         fs::create_symlink(mac.game() / "missing", mac.game() / "eqgame.exe");
       },
       "client_installed"},
  };
  for (const Case& test : cases) {
    // A new home for each case keeps one case's damage out of the next. Everything is put in place
    // before `arrange` takes one piece away.
    WhiskyHome mac;
    mac.install_fake_wine();
    testing::write_text(mac.data() / "prefix/system.reg", "");
    testing::write_text(mac.game() / "eqgame.exe", "");
    testing::write_text(mac.game() / "eqhost.txt", "[LoginServer]\r\nHost=login.test:5999\r\n");
    test.arrange(mac);
    testing::InvokeOutcome state = mac.invoke("get_setup_state");
    ASSERT_EQ(state.exit_code, 0) << test.name << state.out << state.err;
    for (const char* flag :
         {"whisky_installed", "prefix_ready", "client_installed", "eqhost_set"}) {
      // Wrapping the flag in std::string compares the text; two const char pointers would compare
      // addresses. Flags other than the cleared one must stay true.
      EXPECT_EQ(state.answer[flag], std::string(flag) != test.cleared) << test.name << " " << flag;
    }
    // One cleared flag is enough to make the whole setup not ready, in both reports.
    EXPECT_EQ(state.answer["ready"], false) << test.name;
    testing::InvokeOutcome report = mac.invoke("get_preflight");
    EXPECT_EQ(report.answer["ready"], false) << test.name;
  }
}

// Runs a command as a user without a passwd entry and without HOME, so that no home folder can be
// found.
testing::ProgramRun invoke_without_home(const std::string& command, const std::string& whisky_app) {
  // Changing to another user id needs the privilege to do so, so the tests have to run as root or
  // the like. ASAN_OPTIONS turns off leak detection in AddressSanitizer builds and means nothing
  // to others.
  return testing::run_program(
      "/usr/bin/setpriv",
      {"--reuid=54321", "--regid=54321", "--clear-groups", SKARNWOLD_INVOKE_PATH, command},
      {{"HOME", ""},
       {"SKARNWOLD_WHISKY_APP_PATH", whisky_app},
       {"ASAN_OPTIONS", "detect_leaks=0"}});
}

TEST(SetupState, PathErrorsAreReturnedInTheOrderThePathsAreAsked) {
  testing::TempDir folder;
  // Any existing path will do as the application, since these runs fail before anything inside it
  // matters.
  const std::string present = folder.path().string();
  const std::string absent = (folder / "absent").string();
  // With the application present, the wine64 path is asked first; without it, the data folder.
  EXPECT_EQ(invoke_without_home("get_setup_state", present).out,
            "\"could not resolve home directory\"\n");
  EXPECT_EQ(invoke_without_home("get_setup_state", absent).out,
            "\"could not resolve data directory\"\n");
  // The preflight asks for the wine64 path before its first row, application or not.
  EXPECT_EQ(invoke_without_home("get_preflight", absent).out,
            "\"could not resolve home directory\"\n");

  // A data folder that cannot be created.
  WhiskyHome mac;
  // With the application and its wine64 in place, only the data folder is left to fail.
  mac.install_fake_wine();
  // A plain file sits where the data folder belongs, so the folder cannot be created.
  testing::write_text(mac.home() / "Library/Application Support/Skarnwold", "a file");
  for (const char* command : {"get_setup_state", "get_preflight"}) {
    testing::InvokeOutcome outcome = mac.invoke(command);
    EXPECT_EQ(outcome.exit_code, 1) << command;
    EXPECT_EQ(outcome.answer, "create data dir: Not a directory") << command;
  }
}

TEST(OpenWhiskyDownload, StartsTheBrowserProgramWithTheAddressAndDoesNotWait) {
  WhiskyHome mac;
  const fs::path browser = mac.home() / "browser";
  const fs::path seen = mac.home() / "browser-saw";
  // The browser records its argument and then fails: the command neither waits nor looks.
  testing::write_text(browser, "#!/bin/sh\nprintf '%s' \"$*\" > \"" + seen.string() +
                                   ".tmp\"\nmv \"" + seen.string() + ".tmp\" \"" + seen.string() +
                                   "\"\nexit 1\n");
  ::chmod(browser.c_str(), 0755);
  testing::InvokeOutcome opened =
      mac.invoke("open_whisky_download", {{"SKARNWOLD_OPEN_PROGRAM", browser.string()}});
  EXPECT_EQ(opened.exit_code, 0) << opened.out << opened.err;
  EXPECT_EQ(opened.answer, nullptr);
  // Waits at most about 10 seconds (1000 times 10 ms), since the command may return before the
  // browser script has run. If the file never appears, the comparison after the loop fails.
  for (int attempt = 0; attempt < 1000 && !fs::exists(seen); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(testing::read_text(seen), "https://whisky.test/download");

  // Not waiting for the browser does not hide a program that cannot be started: that is still
  // reported.
  testing::InvokeOutcome missing =
      mac.invoke("open_whisky_download", {{"SKARNWOLD_OPEN_PROGRAM", "/no/such/browser"}});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.answer, "open browser: No such file or directory");
}

TEST(OpenLogsFolder, ShowsTheDataFolderWithTheOpenProgram) {
  WhiskyHome mac;
  const fs::path opener = mac.home() / "opener";
  const fs::path seen = mac.home() / "opener-saw";
  testing::write_text(opener, "#!/bin/sh\nprintf '%s' \"$*\" > \"" + seen.string() +
                                  ".tmp\"\nmv \"" + seen.string() + ".tmp\" \"" + seen.string() +
                                  "\"\n");
  ::chmod(opener.c_str(), 0755);
  testing::InvokeOutcome opened =
      mac.invoke("open_logs_folder", {{"SKARNWOLD_OPEN_PROGRAM", opener.string()}});
  EXPECT_EQ(opened.exit_code, 0) << opened.out << opened.err;
  for (int attempt = 0; attempt < 1000 && !fs::exists(seen); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The opener gets the data folder as its only argument, because on macOS the logs are kept
  // there.
  EXPECT_EQ(testing::read_text(seen), mac.data().string());

  testing::InvokeOutcome missing =
      mac.invoke("open_logs_folder", {{"SKARNWOLD_OPEN_PROGRAM", "/no/such/opener"}});
  // The message gives the player the path to open by hand and puts the technical cause last, after
  // "Details:".
  EXPECT_EQ(missing.answer, "The logs folder could not be opened. Your logs are in " +
                                mac.data().string() +
                                "; open that folder yourself, or copy its path.\n\nDetails: open "
                                "logs folder: No such file or directory");

  // An opener that finds nothing to open folders with ends with a status of its own.
  testing::write_text(opener, "#!/bin/sh\nexit 3\n");
  const std::string refused =
      mac.invoke("open_logs_folder", {{"SKARNWOLD_OPEN_PROGRAM", opener.string()}}).answer;
  EXPECT_TRUE(refused.ends_with(opener.string() + " ended with status 3")) << refused;
}

}  // namespace
}  // namespace skarnwold
