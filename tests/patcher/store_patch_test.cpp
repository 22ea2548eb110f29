// Patching, checking and installing from the signed chunk store, against a real HTTPS host that
// serves what skarnwold-publish wrote: only the chunks that changed travel, a launch check with
// nothing new costs the release document alone, a stopped patch continues where it stopped, and
// whatever the host cannot prove is refused with nothing written to the game folder. The mirrors
// and the stops half-way through a file are in store_patch_recovery_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "base/minisign.h"
#include "outside/host_layout.h"
#include "patcher/patcher.h"
#include "paths/clean_stamp.h"
#include "store/release.h"
#include "store_host_fixture.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::random_bytes;
using testing::read_text;
using testing::run_program;
using testing::write_text;

// "2026-12-23 10:00 UTC", as the expiry text gives a time.
std::string expiry_text(std::int64_t seconds) {
  const std::string time = store::rfc3339_utc(seconds);
  return time.substr(0, 10) + " " + time.substr(11, 5) + " UTC";
}

TEST_F(StoreHostTest, PatchesByFetchingOnlyTheChunksThatChangedAndChecksWithOneRequest) {
  publish();
  const store::Index first = current_index();
  ASSERT_EQ(call("apply_updates").kind, Answer::Kind::value);
  expect_game_is_client();
  EXPECT_EQ(take_served_chunks().size(), chunk_objects(first).size());

  // Small edits: bytes inserted into the large file, a few overwritten in another, a new file.
  std::string program = read_text(client_ / "eqgame.exe");
  program.insert(700'000, "a small insertion");
  write_text(client_ / "eqgame.exe", program);
  std::string spells = read_text(client_ / "Resources/spells_us.txt");
  spells.replace(10, 5, "EDITS");
  write_text(client_ / "Resources/spells_us.txt", spells);
  write_text(client_ / "Resources/new.txt", random_bytes(30'000, 4));
  publish();
  const store::Index second = current_index();
  std::set<std::string> changed;
  for (const std::string& name : chunk_objects(second)) {
    if (!chunk_objects(first).contains(name)) changed.insert(name);
  }
  ASSERT_LT(changed.size(), chunk_objects(second).size() / 2);

  {
    std::lock_guard lock(events_mutex_);
    events_.clear();
  }
  const Answer patched = call("apply_updates");
  ASSERT_EQ(patched.kind, Answer::Kind::value) << patched.error;
  EXPECT_EQ(patched.value, 3);
  expect_game_is_client();
  const std::multiset<std::string> fetched = take_served_chunks();
  EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()), changed);
  EXPECT_EQ(fetched.size(), changed.size()) << "a chunk was fetched twice";
  // The events count the bytes that travelled.
  std::uint64_t stored = 0;
  for (const std::string& name : changed) stored += fs::file_size(host_ / name);
  const Json last = events().back().payload;
  EXPECT_EQ(last["stage"], "done");
  EXPECT_EQ(last["bytes_done"], stored);
  EXPECT_EQ(last["bytes_total"], stored);

  // Nothing new: the check asks for the release document only, the index being held.
  const std::size_t asked = requests().size();
  const Json check = value_of("check_for_updates");
  EXPECT_EQ(check["files_to_update"].size(), 0u);
  EXPECT_EQ(check["manifest_version"], "2");
  const std::vector<std::string> after = requests();
  EXPECT_EQ(
      std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(asked), after.end()),
      std::vector<std::string>{"GET /patch/store/release.json"});
  // The next check takes the clean result for granted only while no file changed.
  EXPECT_EQ(value_of("check_for_updates")["files_to_update"].size(), 0u);
  write_text(game() / "eqclient.dll", "changed behind the launcher's back");
  const Json changed_check = value_of("check_for_updates");
  ASSERT_EQ(changed_check["files_to_update"].size(), 1u);
  EXPECT_EQ(changed_check["files_to_update"][0]["path"], "eqclient.dll");
}

TEST_F(StoreHostTest, AStoppedPatchContinuesWithoutFetchingAChunkAgain) {
  publish();
  const store::Index index = current_index();
  // The large file's fourth chunk is missing on the host: the patch stops there.
  const store::IndexFile& program =
      *std::find_if(index.files.begin(), index.files.end(),
                    [](const store::IndexFile& file) { return file.path == "eqgame.exe"; });
  ASSERT_GT(program.chunks.size(), 6u);
  const std::string missing = host_layout::store_chunk(program.chunks[3].sha256);
  break_object(missing, 404);
  const std::string failed = error_of("apply_updates");
  EXPECT_TRUE(failed.starts_with("The game files could not be updated")) << failed;
  EXPECT_NE(failed.find(program.chunks[3].sha256), std::string::npos) << failed;
  EXPECT_FALSE(fs::exists(game() / "eqgame.exe"));
  // Everything before the missing chunk arrived: the files before the program in place, the
  // program's first chunks in its temporary file.
  std::set<std::string> before_the_stop;
  for (const store::IndexFile& file : index.files) {
    const std::size_t count = &file == &program ? 3 : file.chunks.size();
    for (std::size_t chunk = 0; chunk < count; ++chunk) {
      before_the_stop.insert(host_layout::store_chunk(file.chunks[chunk].sha256));
    }
  }
  const std::multiset<std::string> first = take_served_chunks();
  for (const std::string& name : before_the_stop) EXPECT_TRUE(first.contains(name)) << name;

  mend_objects();
  ASSERT_EQ(call("apply_updates").kind, Answer::Kind::value);
  expect_game_is_client();
  // The next call fetches none of them again. (Chunks after the stop that were still on their way
  // may come again: a host without validators cannot resume them.)
  const std::multiset<std::string> second = take_served_chunks();
  for (const std::string& name : second) EXPECT_FALSE(before_the_stop.contains(name)) << name;
  EXPECT_TRUE(second.contains(missing));
}

// The update looks at the game folder while the release document is on its way, not after it:
// the folder's lock, which drops the launch check's clean stamp, is taken while the host holds
// its answer back. The index the check kept is the release's, so the update starts from that look
// and finds nothing to write.
TEST_F(StoreHostTest, TheUpdateLooksAtTheDiskWhileTheReleaseIsOnItsWay) {
  publish();
  ASSERT_EQ(call("apply_updates").kind, Answer::Kind::value);
  EXPECT_EQ(value_of("check_for_updates")["files_to_update"].size(), 0u);
  ASSERT_TRUE(read_clean_stamp(game()));

  hold_object(std::string(host_layout::store_release));
  std::future<Answer> patching =
      std::async(std::launch::async, [&] { return call("apply_updates"); });
  bool looked_while_held = false;
  for (auto waited = 0ms; waited < 60s && !looked_while_held; waited += 10ms) {
    looked_while_held = !read_clean_stamp(game());
    if (!looked_while_held) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(looked_while_held);
  EXPECT_EQ(patching.wait_for(0s), std::future_status::timeout);
  release_objects();
  const Answer patched = patching.get();
  ASSERT_EQ(patched.kind, Answer::Kind::value) << patched.error;
  EXPECT_EQ(patched.value, 0);
  expect_game_is_client();
}

// A repair (a full check, then the update) fetches only the chunk that a damaged byte spoiled.
TEST_F(StoreHostTest, ARepairFetchesOnlyTheChunksThatDiffer) {
  publish();
  ASSERT_EQ(call("apply_updates").kind, Answer::Kind::value);
  take_served_chunks();
  std::string program = read_text(game() / "eqgame.exe");
  program[1'000'000] ^= 0x20;
  write_text(game() / "eqgame.exe", program);

  const Answer checked = call("check_for_updates", {{"full", true}});
  ASSERT_EQ(checked.kind, Answer::Kind::value) << checked.error;
  EXPECT_EQ(checked.value["files_to_update"].size(), 1u);
  ASSERT_EQ(call("apply_updates").kind, Answer::Kind::value);
  expect_game_is_client();
  EXPECT_EQ(take_served_chunks().size(), 1u);
}

TEST_F(StoreHostTest, InstallsTheClientFromChunksWithoutAnArchive) {
  publish();
  ASSERT_EQ(call("download_base_client").kind, Answer::Kind::value);
  const fs::path installed = home_ / "Library/Application Support/Skarnwold/everquest_rof2";
  for (const auto& entry : fs::recursive_directory_iterator(client_)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), client_);
    EXPECT_EQ(read_text(installed / relative), read_text(entry.path())) << relative;
  }
  EXPECT_FALSE(fs::exists(home_ / "Library/Application Support/Skarnwold/client-download.zip"));
  for (const std::string& request : requests()) {
    EXPECT_EQ(request.find("patch/client/"), std::string::npos) << request;
  }
}

// The install reads chunks of any level the operator published at, byte for byte.
class StoreLevelTest : public StoreHostTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(StoreLevelTest, InstallsByteExact) {
  std::string table;
  for (int row = 0; row < 30000; ++row) {
    table += std::to_string(row) + ",spell of the " + std::to_string(row * 7919 % 1009) + " wolf," +
             std::to_string(row % 97) + "\n";
  }
  write_text(client_ / "Resources/spells_us.txt", table);
  publish({"--level", GetParam()});
  ASSERT_EQ(call("download_base_client").kind, Answer::Kind::value);
  const fs::path installed = home_ / "Library/Application Support/Skarnwold/everquest_rof2";
  for (const auto& entry : fs::recursive_directory_iterator(client_)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), client_);
    EXPECT_TRUE(read_text(installed / relative) == read_text(entry.path())) << relative;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, StoreLevelTest, ::testing::Values("1", "12", "19"));

// An install stopped half-way is offered again with what it kept, and its bar starts there.
TEST_F(StoreHostTest, AStoppedInstallResumesFromWhatItKept) {
  publish();
  const store::Index index = current_index();
  const store::IndexFile& program =
      *std::find_if(index.files.begin(), index.files.end(),
                    [](const store::IndexFile& file) { return file.path == "eqgame.exe"; });
  break_object(host_layout::store_chunk(program.chunks[3].sha256), 404);
  EXPECT_FALSE(error_of("download_base_client").empty());
  const Json stopped = value_of("get_setup_state");
  const std::uint64_t kept = stopped["client_download_kept"].get<std::uint64_t>();
  const std::uint64_t total = stopped["client_download_total"].get<std::uint64_t>();
  EXPECT_GT(kept, 0u) << stopped;
  EXPECT_LT(kept, total) << stopped;
  EXPECT_EQ(stopped["client_download_was_running"], false) << stopped;

  mend_objects();
  {
    std::lock_guard lock(events_mutex_);
    events_.clear();
  }
  ASSERT_EQ(call("download_base_client").kind, Answer::Kind::value);
  // The first count of the resumed install starts at what was kept (less what was still on its way
  // at the stop), out of the same whole.
  std::optional<Json> first;
  for (const Event& event : events()) {
    if (event.payload.value("total", 0) > 0) {
      first = event.payload;
      break;
    }
  }
  ASSERT_TRUE(first);
  EXPECT_GT((*first)["received"].get<std::uint64_t>(), 0u) << *first;
  EXPECT_EQ((*first)["total"], total) << *first;
  EXPECT_EQ(value_of("get_setup_state")["client_download_kept"], 0);
}

// The game folder cannot be resolved (a file stands where the data folder's parent must be): the
// update fails as the unsigned one does, and nothing is written, on the disk or the host.
TEST_F(StoreHostTest, AnUpdateWithoutAGameFolderFailsAndWritesNothing) {
  publish();
  ASSERT_EQ(call("apply_updates").kind, Answer::Kind::value);
  write_text(client_ / "eqclient.dll", random_bytes(70'000, 10));
  publish();
  const std::vector<std::string> game_before = game_entries();
  fs::remove_all(home_ / "Library");
  write_text(home_ / "Library", "a file where a folder must be");
  const std::size_t asked = requests().size();

  const std::string failed = error_of("apply_updates");
  EXPECT_TRUE(failed.starts_with("create data dir: ")) << failed;
  EXPECT_EQ(read_text(home_ / "Library"), "a file where a folder must be");
  EXPECT_EQ(game_entries(), game_before);
  EXPECT_NE(read_text(game() / "eqclient.dll"), read_text(client_ / "eqclient.dll"));
  const std::vector<std::string> after = requests();
  EXPECT_EQ(
      std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(asked), after.end()),
      std::vector<std::string>{});
}

// What the host cannot prove is refused before anything is written to the game folder.
TEST_F(StoreHostTest, RefusesWhatTheHostCannotProve) {
  publish();
  const std::string first_release = read_text(host_ / host_layout::store_release);
  write_text(client_ / "eqclient.dll", random_bytes(70'000, 5));
  publish();
  const std::string second_release = read_text(host_ / host_layout::store_release);
  const store::Index index = current_index();
  const store::Release release = store::read_release_document_unchecked(second_release).value();
  const fs::path index_object = host_ / host_layout::store_index(release.index_sha256);
  const std::string index_bytes = read_text(index_object);
  // The first file in the index's order is the first written: its first chunk, tampered.
  const std::string& chunk = index.files.front().chunks.front().sha256;
  const fs::path chunk_object = host_ / host_layout::store_chunk(chunk);
  const std::string chunk_bytes = read_text(chunk_object);

  struct Refusal {
    std::string name;
    std::function<void()> tamper;
    std::string text;
  };
  const auto flipped = [](std::string bytes) {
    bytes[bytes.size() / 2] ^= 1;
    return bytes;
  };
  // In this order: the first case accepts release 2 (its index is sound), which the older release
  // then falls behind; the key pair changes last.
  const std::vector<Refusal> refusals = {
      {"a tampered chunk", [&] { write_text(chunk_object, flipped(chunk_bytes)); },
       "The patch server sent a damaged chunk (" + chunk +
           "). The server may be damaged or tampered with."},
      {"an older release", [&] { write_text(host_ / host_layout::store_release, first_release); },
       "The patch server offers an older release of the game files than this launcher "
       "already has. This happens for a few minutes after the server publishes an "
       "update, while its copies catch up: press Retry in a minute. If it lasts, the "
       "server may be out of date or tampered with.\n\nDetails: the server offers "
       "release 1; release 2 was accepted from it before."},
      {"a tampered index", [&] { write_text(index_object, flipped(index_bytes)); },
       "The patch server's index does not match its signed release. The server may be damaged "
       "or tampered with."},
      {"a release whose index is missing", [&] { fs::remove(index_object); },
       "The patch server's release 2 names an index it does not have. The server may be damaged "
       "or out of date."},
      {"an expired release",
       [&] {
         // Signed by a key the launcher trusts, but expired a day ago.
         store::Release expired = release;
         expired.expires = expired.published - 86400;
         const minisign::KeyPair pair = minisign::generate_key_pair();
         ::setenv("SKARNWOLD_PATCH_PUBKEY", minisign::public_key_file(pair.public_key).c_str(), 1);
         write_text(host_ / host_layout::store_release,
                    store::write_release_document(expired, pair.secret_key));
       },
       "The patch server's release expired on " + expiry_text(release.published - 86400) +
           ", and this computer's clock says it is "},
      {"a release signed by another key",
       [&] {
         ASSERT_EQ(run_program("/usr/bin/minisign",
                               {"-G", "-W", "-f", "-p", (keys_ / "other.pub").string(), "-s",
                                (keys_ / "key.sec").string()})
                       .exit_code,
                   0);
         publish();
       },
       "The patch server's release is not signed by this server's key. The server may be "
       "misconfigured or tampered with."},
  };
  const fs::path data = home_ / "Library/Application Support/Skarnwold";
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    write_text(host_ / host_layout::store_release, second_release);
    write_text(index_object, index_bytes);
    write_text(chunk_object, chunk_bytes);
    ::setenv("SKARNWOLD_PATCH_PUBKEY", read_text(keys_ / "key.pub").c_str(), 1);
    // The index held from an earlier case would stand in for the host's.
    fs::remove_all(data / "patch-index");
    refusal.tamper();
    const std::string refused = error_of("apply_updates");
    // The expiry's text goes on with the computer's date, which the test does not hold still.
    EXPECT_EQ(refused.substr(0, refusal.text.size()), refusal.text);
    EXPECT_EQ(refused.size() == refusal.text.size(), refusal.name != "an expired release")
        << refused;
    EXPECT_EQ(game_entries(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace skarnwold
