#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

// The records that cross from the back end to the page. Each is written as a JSON object whose
// members appear in the order declared here; an optional member without a value is written as null,
// never left out.
namespace skarnwold {

struct SetupState {
  bool whisky_installed = false;
  bool prefix_ready = false;
  bool client_installed = false;
  bool eqhost_set = false;
  bool ready = false;
  std::string whisky_download_url;
  std::string eq_dir;
  // The first step in either flavour: on macOS the same as whisky_installed, on Linux a Wine
  // program that answered "--version". The members after it tell the Linux page what to show:
  // the program in use (empty when none), its version line, why a found one does not count, the
  // distribution's install command (empty when unknown) and the download page.
  bool wine_installed = false;
  std::string wine_program;
  std::string wine_version;
  std::string wine_problem;
  std::string wine_package;
  std::string wine_download_url;
  // A client download that has not finished: the bytes it kept and counted in all (0 when none),
  // and whether it was running when the launcher last stopped, so that it resumes by itself.
  std::uint64_t client_download_kept = 0;
  std::uint64_t client_download_total = 0;
  bool client_download_was_running = false;
};

// What a player copies for a helper when something goes wrong: no secrets, only where things are
// and what the launcher last failed at.
struct Diagnostics {
  std::string version;
  std::string platform;  // "Linux 6.1.0-28-amd64 x86_64": system, release, machine
  std::string data_folder;
  std::string logs_folder;  // where launcher.log, wine.log and eqgame.log are (see state_dir)
  std::string game_folder;
  std::string prefix_folder;
  // Bytes free on the file system of each folder (or its nearest existing parent); nothing when
  // it cannot be told.
  std::optional<std::uint64_t> data_folder_free;
  std::optional<std::uint64_t> game_folder_free;
  std::string wine_path;
  bool wine_found = false;
  std::string wine_version;  // the first line "wine64 --version" printed; empty when none
  // The launcher log's last failed commands, oldest first, each line as the log holds it.
  std::vector<std::string> last_errors;
};

struct PreflightCheck {
  std::string key;
  std::string label;
  bool ok = false;
  std::string detail;
};

struct PreflightReport {
  bool ready = false;
  std::vector<PreflightCheck> checks;
};

struct ServerStatus {
  bool online = false;
  std::uint32_t players = 0;
  std::uint64_t uptime_seconds = 0;
  std::string server_name;
  std::string host;
  std::uint64_t last_check_unix = 0;
  // Why the server could not be reached, when the launcher can tell more than "down": empty, or
  // "untrusted_certificate" when the host's certificate was refused. Written only when set.
  std::string problem;
  // Why the status document could not be read ("the status server answered 503 Service
  // Unavailable"); empty when it was read. Written only when set.
  std::string unavailable;
};

struct ManifestFile {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
};

struct UpdateCheckResult {
  std::string manifest_version;
  std::vector<ManifestFile> files_to_update;
  std::uint64_t total_bytes = 0;
};

struct VerifyEntry {
  std::string name;
  bool ok = false;
  std::uint64_t size = 0;
  std::string detail;
};

// What Verify Install found: `ok` only when every file the release (or manifest) lists matches;
// `entries` the files that do not ("damaged" or "missing" in their detail, the listed size), and
// `repair_bytes` the sum of their sizes, the most a Repair fetches.
struct VerifyReport {
  bool ok = false;
  std::uint64_t files_checked = 0;
  std::vector<VerifyEntry> entries;
  std::uint64_t repair_bytes = 0;
  std::string version;
};

struct PatchEntry {
  std::string date;
  std::string title;
  std::string body;
};

struct ModState {
  bool old_models = false;
  bool classic_spells = false;
  bool takp_icons = false;
  std::string perf_preset;
};

struct ModPackInfo {
  std::string key;
  std::string label;
  bool installed = false;
  bool downloadable = false;
  std::optional<std::string> url;
  std::uint64_t bytes = 0;
  // A download of the pack that stopped before its end: the bytes kept and the whole length (0
  // when none), which the next download resumes.
  std::uint64_t download_kept = 0;
  std::uint64_t download_total = 0;
  // A newer release of the signed store changes the installed pack: its download is an update that
  // fetches at most `update_bytes` (the changed chunks as they travel) besides its index.
  bool update_offered = false;
  std::uint64_t update_bytes = 0;
};

struct LastCharacter {
  std::string name;
  std::string server;
  std::uint64_t last_played_unix = 0;
};

// Payload of "patch-progress".
struct PatchProgress {
  std::string stage;
  std::string current_file;
  std::uint32_t files_done = 0;
  std::uint32_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};

// Payload of "setup-progress".
struct SetupProgress {
  std::string stage;
  std::string step;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::uint8_t percent = 0;
  std::string detail;
};

// Payload of "mod-pack-progress".
struct DownloadProgress {
  std::string key;
  std::string stage;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::uint8_t percent = 0;
};

void to_json(Json& json, const SetupState& record);
void to_json(Json& json, const PreflightCheck& record);
void to_json(Json& json, const PreflightReport& record);
void to_json(Json& json, const ServerStatus& record);
void to_json(Json& json, const Diagnostics& record);
void to_json(Json& json, const ManifestFile& record);
void to_json(Json& json, const UpdateCheckResult& record);
void to_json(Json& json, const VerifyEntry& record);
void to_json(Json& json, const VerifyReport& record);
void to_json(Json& json, const PatchEntry& record);
void to_json(Json& json, const ModState& record);
void to_json(Json& json, const ModPackInfo& record);
void to_json(Json& json, const LastCharacter& record);
void to_json(Json& json, const PatchProgress& record);
void to_json(Json& json, const SetupProgress& record);
void to_json(Json& json, const DownloadProgress& record);

// Reads a ModState from the page's JSON: an object with all four members of exactly their JSON
// types; other members are ignored. The error names what is wrong.
Result<ModState> mod_state_from_json(const Json& json);

}  // namespace skarnwold
