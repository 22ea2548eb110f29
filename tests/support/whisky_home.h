#pragma once

// A temporary home folder laid out as a Mac with Whisky would be, for the setup and launch tests:
// the Whisky application folder (found through SKARNWOLD_WHISKY_APP_PATH), a stand-in wine64 at
// Whisky's Wine path, and helpers to run one command through skarnwold-invoke and read its answer
// and events.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "test_support.h"

namespace skarnwold::testing {

// One command's outcome as skarnwold-invoke reports it.
struct InvokeOutcome {
  int exit_code = -1;
  Json answer;               // the value, or the error text as a JSON string
  std::vector<Json> events;  // each {"event": NAME, "payload": PAYLOAD}, in order
  std::string out;           // everything on standard output (the answer is its last line)
  std::string err;
};

// A stand-in Wine program. It records its arguments, working folder and environment in "last-run"
// beside itself, answers "--version" with "wine-9.0 (Stand-in)", writes one line to each output
// stream, creates "system.reg" in WINEPREFIX when asked for "wineboot --init", and then runs
// `ending` ("exit 0", "exit 3", "kill -9 $$").
inline std::string fake_wine_script(const std::string& ending = "exit 0") {
  return "#!/bin/sh\n"
         "if [ \"$1\" = --version ]; then echo 'wine-9.0 (Stand-in)'; exit 0; fi\n"
         "record=\"$(dirname \"$0\")/last-run\"\n"
         "{ printf 'args:'; printf ' [%s]' \"$@\"; printf '\\ncwd: %s\\n' \"$(pwd)\";"
         " env | LC_ALL=C sort; } > \"$record.tmp\"\n"
         "mv \"$record.tmp\" \"$record\"\n"
         "if [ \"$1\" = wineboot ] && [ \"$2\" = --init ]; then\n"
         "  : > \"$WINEPREFIX/system.reg\"\n"
         "fi\n"
         "echo 'wine says hello'\n"
         "echo 'wine complains' >&2\n" +
         ending + "\n";
}

// One skarnwold-invoke run read as an outcome: the answer from the last line of standard output,
// the events from the JSON lines of standard error.
inline InvokeOutcome invoke_outcome(const ProgramRun& run) {
  InvokeOutcome outcome{.exit_code = run.exit_code, .out = run.out, .err = run.err};
  std::string last_line;
  std::istringstream out_lines(run.out);
  for (std::string line; std::getline(out_lines, line);) {
    if (!line.empty()) last_line = line;
  }
  if (Result<Json> answer = parse_json(last_line)) outcome.answer = std::move(*answer);
  std::istringstream err_lines(run.err);
  for (std::string line; std::getline(err_lines, line);) {
    Result<Json> event = parse_json(line);
    if (event && event->is_object() && event->contains("event")) {
      outcome.events.push_back(std::move(*event));
    }
  }
  return outcome;
}

class WhiskyHome {
 public:
  WhiskyHome() {
    std::filesystem::create_directories(application());
    std::filesystem::create_directories(wine().parent_path());
  }

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path application() const { return home_ / "Applications/Whisky.app"; }
  std::filesystem::path data() const { return home_ / "Library/Application Support/Skarnwold"; }
  std::filesystem::path game() const { return data() / "everquest_rof2"; }
  std::filesystem::path wine() const {
    return home_ / "Library/Application Support/com.orrinvale.Whisky/Libraries/Wine/bin/wine64";
  }
  // What the stand-in wine64 recorded about its last run: "args: [a] [b]", "cwd: PATH", then the
  // environment as sorted NAME=value lines.
  std::filesystem::path wine_record() const { return wine().parent_path() / "last-run"; }

  // Puts a stand-in wine64 (fake_wine_script) at Whisky's Wine path.
  void install_fake_wine(const std::string& ending = "exit 0") const {
    write_text(wine(), fake_wine_script(ending));
    ::chmod(wine().c_str(), 0755);
  }

  // Waits until the stand-in wine64 has recorded a run, for commands that do not wait for it.
  bool wait_for_wine_record(std::chrono::seconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(wine_record())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The settings every run gets: the Whisky application here and a fixed download address.
  std::map<std::string, std::string> environment(
      std::map<std::string, std::string> extra = {}) const {
    extra.emplace("SKARNWOLD_WHISKY_APP_PATH", application().string());
    extra.emplace("SKARNWOLD_WHISKY_DOWNLOAD_URL", "https://whisky.test/download");
    extra.emplace("SKARNWOLD_LOGIN_SERVER", "login.test:5999");
    return extra;
  }

  InvokeOutcome invoke(const std::string& command,
                       std::map<std::string, std::string> extra = {}) const {
    return invoke_outcome(run_invoke(home(), {command}, environment(std::move(extra))));
  }

 private:
  TempDir home_;
};

}  // namespace skarnwold::testing
