/*
 * Pins the JSON text the launcher's records turn into, the reading of ModState back from JSON, and
 * what the emit helpers hand to an event sink. The record rows convert a struct to Json and
 * compare the dumped text with a literal, so a renamed, moved or retyped member shows up as a
 * failure. The event tests pass a collecting sink to the helpers and look at the event name and
 * the computed percent, then use a throwing and an empty sink to show that delivery problems stay
 * inside the helpers.
 */
#include "records/records.h"

#include <gtest/gtest.h>

#include <vector>

#include "records/events.h"

namespace skarnwold {
namespace {

TEST(Records, SerialiseWithTheirMembersInOrder) {
  struct Case {
    // The record converts to Json as its row is built, so the conversion under test has already
    // run when the loop starts.
    Json json;
    std::string expected;
  };
  // Members left out of an initialiser keep their defaults but are still written: the SetupState
  // row gives 7 values and expects 16 members. ServerStatus differs, as its empty seventh value
  // leaves no trace in the text and "unavailable" appears only when it is set.
  const Case cases[] = {
      {SetupState{true, false, true, false, false, "https://w", "/eq"},
       R"({"whisky_installed":true,"prefix_ready":false,"client_installed":true,"eqhost_set":false,"ready":false,"whisky_download_url":"https://w","eq_dir":"/eq","wine_installed":false,"wine_program":"","wine_version":"","wine_problem":"","wine_package":"","wine_download_url":"","client_download_kept":0,"client_download_total":0,"client_download_was_running":false})"},
      {PreflightReport{false, {{"wine", "Wine", true, "ok"}}},
       R"({"ready":false,"checks":[{"key":"wine","label":"Wine","ok":true,"detail":"ok"}]})"},
      {ServerStatus{true, 12, 3600, "Skarnwold", "h", 1700000000},
       R"({"online":true,"players":12,"uptime_seconds":3600,"server_name":"Skarnwold","host":"h","last_check_unix":1700000000})"},
      {ServerStatus{false, 0, 0, "Skarnwold", "h", 5, "", "the status document is not JSON"},
       R"({"online":false,"players":0,"uptime_seconds":0,"server_name":"Skarnwold","host":"h","last_check_unix":5,"unavailable":"the status document is not JSON"})"},
      {UpdateCheckResult{"1.2", {{"a b.txt", "ab", 18446744073709551615u}}, 5},
       R"({"manifest_version":"1.2","files_to_update":[{"path":"a b.txt","sha256":"ab","size":18446744073709551615}],"total_bytes":5})"},
      {VerifyReport{false, 4, {{"eqgame.exe", false, 1000000, "damaged"}}, 1000000, "7.1"},
       R"({"ok":false,"files_checked":4,"entries":[{"name":"eqgame.exe","ok":false,"size":1000000,"detail":"damaged"}],"repair_bytes":1000000,"version":"7.1"})"},
      {PatchEntry{"2026-01-02", "T", "line\n"},
       R"({"date":"2026-01-02","title":"T","body":"line\n"})"},
      {ModState{true, false, true, "balanced"},
       R"({"old_models":true,"classic_spells":false,"takp_icons":true,"perf_preset":"balanced"})"},
      {ModPackInfo{"k", "L", false, false, std::nullopt, 0},
       R"({"key":"k","label":"L","installed":false,"downloadable":false,"url":null,"bytes":0,"download_kept":0,"download_total":0,"update_offered":false,"update_bytes":0})"},
      {ModPackInfo{"k", "L", true, true, "https://x/k.tar.gz", 7, 0, 0, true, 4096},
       R"({"key":"k","label":"L","installed":true,"downloadable":true,"url":"https://x/k.tar.gz","bytes":7,"download_kept":0,"download_total":0,"update_offered":true,"update_bytes":4096})"},
      {LastCharacter{"Aria", "skarnwold", 5},
       R"({"name":"Aria","server":"skarnwold","last_played_unix":5})"},
      {PatchProgress{"done", "", 2, 2, 400, 400},
       R"({"stage":"done","current_file":"","files_done":2,"files_total":2,"bytes_done":400,"bytes_total":400})"},
      {SetupProgress{"downloading", "client", 1, 2, 50, ""},
       R"({"stage":"downloading","step":"client","received":1,"total":2,"percent":50,"detail":""})"},
      {DownloadProgress{"k", "done", 9, 0, 0},
       R"({"key":"k","stage":"done","received":9,"total":0,"percent":0})"},
  };
  // Comparing text rather than parsed Json makes member order and number form count.
  // 18446744073709551615 is the largest 64-bit unsigned value and would come out changed if it
  // passed through a signed integer or a double.
  for (const Case& row : cases) EXPECT_EQ(row.json.dump(), row.expected);
}

TEST(Records, ModStateNeedsAllFourMembersWithTheirTypes) {
  // The members come in reverse order with an unknown one added: reading goes by name, ignores
  // "extra", and writing restores the fixed order.
  Result<ModState> state = mod_state_from_json(Json::parse(
      R"({"perf_preset":"low","takp_icons":true,"classic_spells":false,"old_models":true,"extra":1})"));
  ASSERT_TRUE(state);
  EXPECT_EQ(Json(*state).dump(),
            R"({"old_models":true,"classic_spells":false,"takp_icons":true,"perf_preset":"low"})");
  // One fault per row: a missing member, the number 1 where a boolean belongs, null where text
  // belongs, and an array instead of an object. None is coerced or replaced by a default.
  for (const char* bad :
       {R"({"classic_spells":false,"takp_icons":true,"perf_preset":"low"})",
        R"({"old_models":1,"classic_spells":false,"takp_icons":true,"perf_preset":"low"})",
        R"({"old_models":true,"classic_spells":false,"takp_icons":true,"perf_preset":null})",
        "[]"}) {
    EXPECT_FALSE(mod_state_from_json(Json::parse(bad))) << bad;
  }
}

TEST(EventHelpers, ApplyTheirPercentRules) {
  struct Case {
    std::string stage;
    std::uint64_t received;
    std::uint64_t total;
    int setup;
    int download;
  };
  // With a total of 0 there is nothing to divide by: setup then reports 100 for "done" and 0
  // otherwise, while the download event reports 0 even for "done". Otherwise the share is cut down
  // to a whole number and capped: 2 of 3 gives 66, 150 of 100 gives 100, and one byte short of
  // 8'400'000'001 stays at 99.
  const Case cases[] = {
      {"downloading", 5, 0, 0, 0},
      {"done", 0, 0, 100, 0},
      {"done", 1, 0, 100, 0},
      {"downloading", 150, 100, 100, 100},
      {"downloading", 1, 3, 33, 33},
      {"extracting", 2, 3, 66, 66},
      {"downloading", 8'400'000'000, 8'400'000'001, 99, 99},
  };
  for (const Case& row : cases) {
    std::vector<Json> sent;
    EventSink sink = [&](std::string_view event, const Json& payload) {
      sent.push_back(Json{{"event", event}, {"payload", payload}});
    };
    emit_setup(sink, "client", row.stage, row.received, row.total, "");
    emit_progress(sink, "pack", row.stage, row.received, row.total);
    // Each helper must send exactly one event, and the indexing below relies on both being there.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["event"], "setup-progress");
    EXPECT_EQ(sent[0]["payload"]["percent"], row.setup) << row.stage << row.received;
    EXPECT_EQ(sent[1]["event"], "mod-pack-progress");
    EXPECT_EQ(sent[1]["payload"]["percent"], row.download) << row.stage << row.received;
  }
}

TEST(EventHelpers, AFailingSinkNeverReachesTheCommand) {
  // An exception leaving a helper would end the test as a failure, so reaching SUCCEED is the
  // whole check. The second call covers a sink that holds no function.
  EventSink failing = [](std::string_view, const Json&) { throw std::runtime_error("closed"); };
  emit_patch(failing, PatchProgress{});
  emit_setup(EventSink{}, "client", "done", 1, 0, "");
  SUCCEED();
}

}  // namespace
}  // namespace skarnwold
