/*
 * Turns the launcher's records into the JSON objects the page receives, and reads one of them,
 * ModState, back. The Json type picks the to_json overload by the record's type, both for a direct
 * conversion such as Json(progress) in events.cpp and for the elements of a list inside another
 * record. The member names are literals, so renaming a struct field does not change what the page
 * sees, and a new field reaches the page only once it gets a line here.
 */
#include "records/records.h"

namespace skarnwold {

void to_json(Json& json, const SetupState& record) {
  // Starting from an empty object drops whatever the target held before, so no member of an
  // earlier value can linger. The other overloads begin the same way.
  json = Json::object();
  json["whisky_installed"] = record.whisky_installed;
  json["prefix_ready"] = record.prefix_ready;
  json["client_installed"] = record.client_installed;
  json["eqhost_set"] = record.eqhost_set;
  json["ready"] = record.ready;
  json["whisky_download_url"] = record.whisky_download_url;
  json["eq_dir"] = record.eq_dir;
  json["wine_installed"] = record.wine_installed;
  json["wine_program"] = record.wine_program;
  json["wine_version"] = record.wine_version;
  json["wine_problem"] = record.wine_problem;
  json["wine_package"] = record.wine_package;
  json["wine_download_url"] = record.wine_download_url;
  json["client_download_kept"] = record.client_download_kept;
  json["client_download_total"] = record.client_download_total;
  json["client_download_was_running"] = record.client_download_was_running;
}

void to_json(Json& json, const PreflightCheck& record) {
  json = Json::object();
  json["key"] = record.key;
  json["label"] = record.label;
  json["ok"] = record.ok;
  json["detail"] = record.detail;
}

void to_json(Json& json, const PreflightReport& record) {
  json = Json::object();
  json["ready"] = record.ready;
  // The list becomes an array, each element written by the PreflightCheck overload above; no
  // checks give an empty array, not null.
  json["checks"] = record.checks;
}

void to_json(Json& json, const ServerStatus& record) {
  json = Json::object();
  json["online"] = record.online;
  json["players"] = record.players;
  json["uptime_seconds"] = record.uptime_seconds;
  json["server_name"] = record.server_name;
  json["host"] = record.host;
  json["last_check_unix"] = record.last_check_unix;
  // These two members are left out when empty, unlike an optional, which is written as null. A
  // status with neither text has six members, one with both has eight, so a reader must test for
  // their presence.
  if (!record.problem.empty()) json["problem"] = record.problem;
  if (!record.unavailable.empty()) json["unavailable"] = record.unavailable;
}

void to_json(Json& json, const Diagnostics& record) {
  json = Json::object();
  json["version"] = record.version;
  json["platform"] = record.platform;
  json["data_folder"] = record.data_folder;
  json["logs_folder"] = record.logs_folder;
  json["game_folder"] = record.game_folder;
  json["prefix_folder"] = record.prefix_folder;
  // Null says that the free space is unknown, which a 0 could not, since that means a full disk.
  // Both arms are wrapped in Json because the conditional needs one common type.
  json["data_folder_free"] =
      record.data_folder_free ? Json(*record.data_folder_free) : Json(nullptr);
  json["game_folder_free"] =
      record.game_folder_free ? Json(*record.game_folder_free) : Json(nullptr);
  json["wine_path"] = record.wine_path;
  json["wine_found"] = record.wine_found;
  json["wine_version"] = record.wine_version;
  json["last_errors"] = record.last_errors;
}

void to_json(Json& json, const ManifestFile& record) {
  json = Json::object();
  json["path"] = record.path;
  json["sha256"] = record.sha256;
  json["size"] = record.size;
}

void to_json(Json& json, const UpdateCheckResult& record) {
  json = Json::object();
  json["manifest_version"] = record.manifest_version;
  json["files_to_update"] = record.files_to_update;
  json["total_bytes"] = record.total_bytes;
}

void to_json(Json& json, const VerifyEntry& record) {
  json = Json::object();
  json["name"] = record.name;
  json["ok"] = record.ok;
  json["size"] = record.size;
  json["detail"] = record.detail;
}

void to_json(Json& json, const VerifyReport& record) {
  json = Json::object();
  json["ok"] = record.ok;
  json["files_checked"] = record.files_checked;
  // Each element goes through the VerifyEntry overload, so a change there also changes this
  // report.
  json["entries"] = record.entries;
  json["repair_bytes"] = record.repair_bytes;
  json["version"] = record.version;
}

void to_json(Json& json, const PatchEntry& record) {
  json = Json::object();
  json["date"] = record.date;
  json["title"] = record.title;
  json["body"] = record.body;
}

// The names written here are the ones mod_state_from_json asks for, so a written state can be read
// back; rename a member in both or reading fails.
void to_json(Json& json, const ModState& record) {
  json = Json::object();
  json["old_models"] = record.old_models;
  json["classic_spells"] = record.classic_spells;
  json["takp_icons"] = record.takp_icons;
  json["perf_preset"] = record.perf_preset;
}

void to_json(Json& json, const ModPackInfo& record) {
  json = Json::object();
  json["key"] = record.key;
  json["label"] = record.label;
  json["installed"] = record.installed;
  json["downloadable"] = record.downloadable;
  // The member stays present without an address, as null, so the page can tell "no address" from
  // an empty text.
  json["url"] = record.url ? Json(*record.url) : Json(nullptr);
  json["bytes"] = record.bytes;
  json["download_kept"] = record.download_kept;
  json["download_total"] = record.download_total;
  json["update_offered"] = record.update_offered;
  json["update_bytes"] = record.update_bytes;
}

void to_json(Json& json, const LastCharacter& record) {
  json = Json::object();
  json["name"] = record.name;
  json["server"] = record.server;
  json["last_played_unix"] = record.last_played_unix;
}

void to_json(Json& json, const PatchProgress& record) {
  json = Json::object();
  json["stage"] = record.stage;
  json["current_file"] = record.current_file;
  json["files_done"] = record.files_done;
  json["files_total"] = record.files_total;
  json["bytes_done"] = record.bytes_done;
  json["bytes_total"] = record.bytes_total;
}

void to_json(Json& json, const SetupProgress& record) {
  json = Json::object();
  json["stage"] = record.stage;
  json["step"] = record.step;
  json["received"] = record.received;
  json["total"] = record.total;
  // Written as a number, not a character, although the field is eight bits wide. It was worked out
  // when the event was built and is not derived again from the two counts above.
  json["percent"] = record.percent;
  json["detail"] = record.detail;
}

void to_json(Json& json, const DownloadProgress& record) {
  json = Json::object();
  json["key"] = record.key;
  json["stage"] = record.stage;
  json["received"] = record.received;
  json["total"] = record.total;
  json["percent"] = record.percent;
}

// Stops at the first problem and returns only its error; the state is filled in a local, so a
// caller never gets a half-read one.
Result<ModState> mod_state_from_json(const Json& json) {
  if (!json.is_object()) return fail("invalid type: expected a ModState object");
  ModState state;
  struct Flag {
    const char* name;
    bool* target;
  };
  // Pairs each member name with the field it fills, so the three flags share one set of checks.
  // The order decides which error is reported: an empty object fails on "old_models". The pointers
  // lead into the local state and are used only inside this loop.
  for (const Flag& flag :
       {Flag{"old_models", &state.old_models}, Flag{"classic_spells", &state.classic_spells},
        Flag{"takp_icons", &state.takp_icons}}) {
    const Json* member = find_member(json, flag.name);
    if (member == nullptr) return fail(std::string("missing field `") + flag.name + "`");
    // Nothing is converted: 1, "true" and null are all refused, and a missing flag is an error
    // rather than false.
    if (!member->is_boolean())
      return fail(std::string("invalid type for `") + flag.name + "`: expected a boolean");
    *flag.target = member->get<bool>();
  }
  const Json* preset = find_member(json, "perf_preset");
  if (preset == nullptr) return fail("missing field `perf_preset`");
  // A null preset is present but not text, so it gets this error and not the missing one. The text
  // itself is not compared with any list of presets.
  if (!preset->is_string()) return fail("invalid type for `perf_preset`: expected a string");
  state.perf_preset = preset->get<std::string>();
  return state;
}

}  // namespace skarnwold
