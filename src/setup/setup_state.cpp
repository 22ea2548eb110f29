/*
 * Looks at the disk and the settings to tell how far setup has come, and opens the pages and the
 * folder a player may need. get_setup_state fills the flags and the counts of an unfinished
 * download, while get_preflight turns the same tests into labelled rows with a detail for each.
 * Both look afresh on every call and change nothing; a missing piece is a false flag or a failed
 * row, and only a failing check_wine, wine_program or folder lookup fails the call. The openers at
 * the end start the platform's open program, and only the one for the logs waits for its outcome.
 */
#include "setup/setup_state.h"

#include <chrono>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "outside/settings.h"
#include "paths/paths.h"
#include "setup/client_download_record.h"
#include "setup/wine_check.h"
#include "setup/wine_prefix.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

std::string host_line() {
  return "Host=" + settings::login_server();
}

// The login server file counts only when it is readable UTF-8 text holding the host line; any
// other state is "not pinned", never an error.
bool login_server_pinned(const fs::path& game_folder) {
  Result<std::string> content = read_file(game_folder / login_server_file_name);
  return content && is_valid_utf8(*content) && content->find(host_line()) != std::string::npos;
}

PreflightCheck check(std::string key, std::string label, bool ok, std::string detail) {
  return PreflightCheck{
      .key = std::move(key), .label = std::move(label), .ok = ok, .detail = std::move(detail)};
}

// The first row names the flavour's Wine: Whisky on macOS, the Wine program on Linux.
PreflightCheck wine_row(const WineCheck& wine) {
  if (settings::platform() == settings::Platform::macos) {
    return check("whisky", "Whisky installed", wine.installed,
                 wine.installed ? settings::whisky_app_path()
                                : "Download from " + settings::whisky_download_url());
  }
  std::string detail;
  if (wine.installed) {
    // The version is added only when it is known: "/usr/bin/wine (wine-9.0)" with one,
    // "/usr/bin/wine" without.
    detail = path_text(wine.program.path) + (wine.version.empty() ? "" : " (" + wine.version + ")");
  } else if (!wine.problem.empty()) {
    detail = wine.problem;
  } else if (!wine.package.empty()) {
    detail = "Install with " + wine.package;
  } else {
    detail = "Download from " + settings::wine_download_url();
  }
  return check("wine", "Wine installed", wine.installed, std::move(detail));
}

}  // namespace

Result<SetupState> get_setup_state() {
  SetupState state;
  const WineCheck wine = TRY(check_wine());
  state.wine_installed = wine.installed;
  state.wine_version = wine.version;
  state.wine_problem = wine.problem;
  state.wine_package = wine.package;
  state.wine_download_url = settings::wine_download_url();
  if (settings::platform() == settings::Platform::macos) {
    state.whisky_installed = wine.installed;
  }
  if (wine.program.found) state.wine_program = path_text(wine.program.path);
  const fs::path data = TRY(data_dir());
  // The registry file is the test, not the folder: a prefix folder without that file does not
  // count as ready.
  state.prefix_ready = path_exists(data / prefix_folder_name / prefix_registry_file_name);
  const fs::path game_folder = TRY(eq_dir());
  state.client_installed = path_exists(game_folder / game_program_name);
  state.eqhost_set = login_server_pinned(game_folder);
  state.ready =
      state.wine_installed && state.prefix_ready && state.client_installed && state.eqhost_set;
  state.whisky_download_url = settings::whisky_download_url();
  state.eq_dir = path_text(game_folder);
  // Once the game program is in place, a leftover record is not read, and the download fields keep
  // their defaults.
  if (!state.client_installed) {
    if (const std::optional<ClientDownloadRecord> record = read_client_download_record(data)) {
      state.client_download_kept = record->kept;
      state.client_download_total = record->total;
      // A record also says "running" while this process downloads. Only one that says so with no
      // download here was left by an earlier run, so a running record gives false during a
      // download and true after a restart.
      state.client_download_was_running = record->running && !client_download_running_here();
    }
  }
  return state;
}

Result<PreflightReport> get_preflight() {
  PreflightReport report;
  // Where Wine should be is asked first, whatever the first row then finds, so that a missing
  // home folder is reported as such.
  TRY(wine_program());
  const WineCheck wine = TRY(check_wine());
  report.checks.push_back(wine_row(wine));

  const fs::path prefix = TRY(data_dir()) / prefix_folder_name;
  const bool prefix_ready = path_exists(prefix / prefix_registry_file_name);
  report.checks.push_back(
      check("wine_prefix", "Wine prefix initialized", prefix_ready,
            prefix_ready ? path_text(prefix) : "Run setup to initialize prefix"));

  const fs::path game_folder = TRY(eq_dir());
  report.checks.push_back(
      check("client_dir", "EQ client folder", path_exists(game_folder), path_text(game_folder)));
  const bool client = path_exists(game_folder / game_program_name);
  report.checks.push_back(check("client_files", "RoF2 client files", client,
                                client ? "eqgame.exe present" : "Run setup to download client"));

  const bool pinned = login_server_pinned(game_folder);
  report.checks.push_back(check("eqhost", "Login server pinned to Skarnwold", pinned,
                                pinned ? host_line() : "eqhost.txt missing or wrong host"));

  // Starts true and is cleared by the first row that is not ok, so a row added above counts
  // without a change here.
  report.ready = true;
  for (const PreflightCheck& row : report.checks) report.ready = report.ready && row.ok;
  return report;
}

// The open program is started and left alone: its exit is collected in the background and never
// looked at.
Status start_open_program(const std::string& what, std::string_view error_prefix) {
  // Only a failure to start the program is reported; a browser that starts and then fails still
  // gives success.
  Result<int> started = start_detached({.program = settings::open_program(), .arguments = {what}});
  if (!started) return fail(std::string(error_prefix), started.error());
  return {};
}

Status open_whisky_download() {
  return start_open_program(settings::whisky_download_url(), "open browser: ");
}

Status open_wine_download() {
  return start_open_program(settings::wine_download_url(), "open browser: ");
}

Status open_logs_folder() {
  const fs::path data = TRY(state_dir());
  const std::string where = path_text(data);
  // Built before anything is tried, so that each failure below names the folder and the player can
  // reach the logs by hand.
  const std::string sentence =
      "The logs folder could not be opened. Your logs are in " + where +
      "; open that folder yourself, or copy its path.\n\nDetails: open logs folder: ";
  // The open program needs an existing folder, and nothing may have created this one yet.
  if (Status created = create_folders(data); !created) {
    return fail(sentence, created.error());
  }
  const std::string program = settings::open_program();
  // The wait is bounded because an open program may stay in the foreground as long as its window
  // is open. An empty result therefore counts as success, and only an exit seen within the five
  // seconds is judged.
  Result<std::optional<ProcessExit>> opened = run_and_wait_at_most(
      {.program = program, .arguments = {data.string()}}, std::chrono::seconds(5));
  if (!opened) return fail(sentence, opened.error());
  // The code is itself optional, and an empty one compares unequal to 0, so an end by a signal
  // takes this branch too. A code of 3 gives "ended with status 3", no code gives "was stopped by
  // a signal".
  if (*opened && (*opened)->code != 0) {
    const std::optional<int> code = (*opened)->code;
    return fail(
        sentence + program +
        (code ? " ended with status " + std::to_string(*code) : " was stopped by a signal"));
  }
  return {};
}

}  // namespace skarnwold
