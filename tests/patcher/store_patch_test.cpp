// Patching, checking and installing from the signed chunk store, against a real HTTPS host that
// serves what skarnwold-publish wrote: only the chunks that changed travel, a launch check with
// nothing new costs the release document alone, a stopped patch continues where it stopped, and
// whatever the host cannot prove is refused with nothing written to the game folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "base/minisign.h"
#include "outside/host_layout.h"
#include "patch_server_fixture.h"
#include "patcher/patcher.h"
#include "paths/clean_stamp.h"
#include "store/release.h"

extern char** environ;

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

// A patch host serving the store that publish() writes from client(), with a key pair made by the
// minisign program. Chunk objects can be made to answer with an error status (broken_).
class StoreHostTest : public PatchServerTest {
 protected:
  void SetUp() override {
    PatchServerTest::SetUp();
    ASSERT_EQ(run_program("/usr/bin/minisign", {"-G", "-W", "-p", (keys_ / "key.pub").string(),
                                                "-s", (keys_ / "key.sec").string()})
                  .exit_code,
              0);
    ::setenv("SKARNWOLD_PATCH_PUBKEY", read_text(keys_ / "key.pub").c_str(), 1);
    // "/mirror/…" is a second address of the same host, which never serves a stale document.
    server_.routes().Get("/(mirror/)?patch/store/(.*)",
                         [this](const httplib::Request& request, httplib::Response& response) {
                           const std::string name = "patch/store/" + request.matches[2].str();
                           while (is_held(name)) std::this_thread::sleep_for(10ms);
                           std::lock_guard lock(mutex_);
                           if (request.matches[1].str().empty() && !stale_release_.empty() &&
                               name == host_layout::store_release) {
                             response.set_content(stale_release_, "application/json");
                             return;
                           }
                           if (auto broken = broken_.find(name); broken != broken_.end()) {
                             response.status = broken->second;
                             return;
                           }
                           std::ifstream in(host_ / name, std::ios::binary);
                           if (!in) {
                             response.status = 404;
                             return;
                           }
                           response.set_content(std::string(std::istreambuf_iterator<char>(in), {}),
                                                "application/octet-stream");
                           served_.push_back(name);
                         });
    write_text(client_ / "eqgame.exe", random_bytes(1'500'000, 1));
    write_text(client_ / "Resources/spells_us.txt", random_bytes(400'000, 2));
    write_text(client_ / "eqclient.dll", random_bytes(70'000, 3));
    write_text(client_ / "empty.txt", "");
  }

  void TearDown() override {
    release_objects();
    ::unsetenv("SKARNWOLD_PATCH_PUBKEY");
    ::unsetenv("SKARNWOLD_PATCH_MIRRORS");
    PatchServerTest::TearDown();
  }

  void publish(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"store", client_.string(), host_.string(), "--key",
                                          (keys_ / "key.sec").string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const testing::ProgramRun run = run_program(SKARNWOLD_PUBLISH_PATH, arguments);
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }

  store::Index current_index() {
    const store::Release release =
        store::read_release_document_unchecked(read_text(host_ / host_layout::store_release))
            .value();
    return store::read_index_object(
               read_text(host_ / host_layout::store_index(release.index_sha256)),
               release.index_size, release.index_sha256)
        .value();
  }

  static std::set<std::string> chunk_objects(const store::Index& index) {
    std::set<std::string> names;
    for (const store::IndexFile& file : index.files) {
      for (const store::ChunkReference& chunk : file.chunks) {
        names.insert(host_layout::store_chunk(chunk.sha256));
      }
    }
    return names;
  }

  // The chunk objects served since the last call, as a set, and the count of them.
  std::multiset<std::string> take_served_chunks() {
    std::lock_guard lock(mutex_);
    std::multiset<std::string> chunks;
    for (const std::string& name : served_) {
      if (name.starts_with(host_layout::store_chunks)) chunks.insert(name);
    }
    served_.clear();
    return chunks;
  }

  void break_object(const std::string& name, int status) {
    std::lock_guard lock(mutex_);
    broken_[name] = status;
  }
  void mend_objects() {
    std::lock_guard lock(mutex_);
    broken_.clear();
  }

  // A held object's answer waits until release_objects().
  void hold_object(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.insert(name);
  }
  void release_objects() {
    std::lock_guard lock(mutex_);
    held_.clear();
  }
  bool is_held(const std::string& name) {
    std::lock_guard lock(mutex_);
    return held_.contains(name);
  }

  // The game folder holds exactly the client's files.
  void expect_game_is_client() {
    for (const auto& entry : fs::recursive_directory_iterator(client_)) {
      if (!entry.is_regular_file()) continue;
      const fs::path relative = fs::relative(entry.path(), client_);
      EXPECT_EQ(read_text(game() / relative), read_text(entry.path())) << relative;
    }
  }

  testing::TempDir keys_;
  testing::TempDir publisher_;
  fs::path client_ = publisher_ / "client";
  fs::path host_ = publisher_ / "host";
  std::vector<std::string> served_;
  std::map<std::string, int> broken_;
  std::set<std::string> held_;
  // What the patch host's address serves as its release document, as a cache that has not caught
  // up with a publish would; empty: the current one.
  std::string stale_release_;
};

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

// A cache in front of the patch host still serves the release document from before the last
// publish: the mirror after it offers the release already accepted, and the patch goes on.
TEST_F(StoreHostTest, AnOlderReleaseFromOneAddressSendsTheCheckToTheNext) {
  publish();
  const std::string first_release = read_text(host_ / host_layout::store_release);
  write_text(client_ / "eqclient.dll", random_bytes(70'000, 6));
  publish();
  ASSERT_EQ(value_of("check_for_updates")["manifest_version"], "2");
  {
    std::lock_guard lock(mutex_);
    stale_release_ = first_release;
  }
  EXPECT_TRUE(error_of("check_for_updates").starts_with(store::older_release_lead));
  ::setenv("SKARNWOLD_PATCH_MIRRORS", (server_.base_url() + "mirror/").c_str(), 1);
  const Answer patched = call("apply_updates");
  ASSERT_EQ(patched.kind, Answer::Kind::value) << patched.error;
  expect_game_is_client();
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

TEST_F(StoreHostTest, AMirrorServesWhenThePatchHostCannotBeReached) {
  publish();
  ::setenv("SKARNWOLD_PATCH_MIRRORS", server_.base_url().c_str(), 1);
  ::setenv("SKARNWOLD_PATCH_BASE_URL", "https://127.0.0.1:1/", 1);
  ASSERT_EQ(call("apply_updates").kind, Answer::Kind::value);
  expect_game_is_client();
}

// A damaged chunk at the patch host is asked of the mirror at once, however it is damaged; only
// when the mirror fails too does the patch fail, with the patch host's failure first.
TEST_F(StoreHostTest, ADamagedChunkIsTakenFromTheMirror) {
  publish();
  const store::Index index = current_index();
  const std::string chunk = host_layout::store_chunk(index.files.front().chunks.front().sha256);
  const std::string chunk_bytes = read_text(host_ / chunk);
  // The mirror serves a copy of the store made before the damage.
  testing::TempDir mirror;
  fs::copy(host_, mirror.path(), fs::copy_options::recursive);
  server_.routes().Get("/whole/(.*)",
                       [&](const httplib::Request& request, httplib::Response& response) {
                         std::ifstream in(mirror / request.matches[1].str(), std::ios::binary);
                         if (!in) {
                           response.status = 404;
                           return;
                         }
                         response.set_content(std::string(std::istreambuf_iterator<char>(in), {}),
                                              "application/octet-stream");
                       });
  ::setenv("SKARNWOLD_PATCH_MIRRORS", (server_.base_url() + "whole/").c_str(), 1);
  const auto mirror_asked_for_chunk = [&] {
    const std::vector<std::string> asked = requests();
    return std::count(asked.begin(), asked.end(), "GET /whole/" + chunk);
  };
  const fs::path data = home_ / "Library/Application Support/Skarnwold";
  const auto start_afresh = [&] {
    fs::remove_all(game());
    fs::create_directories(game());
    fs::remove_all(data / "patch-index");
  };

  const std::vector<std::pair<std::string, std::string>> damages = {
      {"a byte flipped",
       [&] {
         std::string bytes = chunk_bytes;
         bytes[bytes.size() / 2] ^= 1;
         return bytes;
       }()},
      {"longer than stated", chunk_bytes + "tail"},
      {"shorter than stated", chunk_bytes.substr(0, chunk_bytes.size() - 1)},
  };
  for (const auto& [name, damaged] : damages) {
    SCOPED_TRACE(name);
    start_afresh();
    write_text(host_ / chunk, damaged);
    const auto asked_before = mirror_asked_for_chunk();
    const Answer patched = call("apply_updates");
    ASSERT_EQ(patched.kind, Answer::Kind::value) << patched.error;
    expect_game_is_client();
    EXPECT_EQ(mirror_asked_for_chunk(), asked_before + 1);
  }

  // The mirror lacks the chunk: the patch host's damage is what the player reads.
  start_afresh();
  fs::remove(mirror / chunk);
  EXPECT_EQ(error_of("apply_updates"), "The patch server sent a damaged chunk (" +
                                           index.files.front().chunks.front().sha256 +
                                           "). The server may be damaged or tampered with.");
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

// Two files of one folder whose names differ only after the last dot ("zone.s3d", "zone.eqg") and
// which begin with the same chunks. A patch stopped while the first of them is half written (by a
// missing chunk, by Cancel, by kill -9 of the whole program) is resumed: each file gets its own
// signed bytes, and the digest cache, which the quick check trusts, vouches for no other bytes.
TEST_F(StoreHostTest, TwinsStoppedHalfWrittenAreEachWrittenWholeWhenResumed) {
  const std::string shared = random_bytes(500'000, 7);
  write_text(client_ / "maps/zone.s3d", shared + random_bytes(300'000, 8));
  write_text(client_ / "maps/zone.eqg", shared + random_bytes(200'000, 9));
  publish();
  const store::Index index = current_index();
  std::vector<const store::IndexFile*> twins;
  for (const store::IndexFile& file : index.files) {
    if (file.path.starts_with("maps/zone.")) twins.push_back(&file);
  }
  ASSERT_EQ(twins.size(), 2u);
  // The patch is held at the first twin's first chunk that the other does not share.
  const store::IndexFile& first = *twins[0];
  const store::IndexFile& second = *twins[1];
  std::size_t shared_chunks = 0;
  std::uint64_t shared_bytes = 0;
  while (shared_chunks < first.chunks.size() && shared_chunks < second.chunks.size() &&
         first.chunks[shared_chunks].sha256 == second.chunks[shared_chunks].sha256) {
    shared_bytes += first.chunks[shared_chunks].size;
    ++shared_chunks;
  }
  ASSERT_GT(shared_chunks, 1u);
  ASSERT_LT(shared_chunks, first.chunks.size());
  const std::string stop_at = host_layout::store_chunk(first.chunks[shared_chunks].sha256);

  // Waits until a temporary file in the twins' folder holds the shared chunks.
  const auto wait_until_half_written = [&] {
    for (auto waited = 0ms; waited < 60s; waited += 10ms) {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(game() / "maps", error)) {
        if (entry.path().extension() == ".skarnwold-tmp" &&
            entry.file_size(error) >= shared_bytes) {
          return;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the first twin was never half written";
  };
  struct Stop {
    std::string name;
    std::function<void()> stop;
  };
  const std::vector<Stop> stops = {
      {"a missing chunk",
       [&] {
         break_object(stop_at, 404);
         EXPECT_NE(error_of("apply_updates").find(first.chunks[shared_chunks].sha256),
                   std::string::npos);
         mend_objects();
       }},
      {"Cancel",
       [&] {
         hold_object(stop_at);
         std::future<Answer> patching =
             std::async(std::launch::async, [&] { return call("apply_updates"); });
         wait_until_half_written();
         EXPECT_EQ(call("cancel_work", {{"work", "patch"}}).kind, Answer::Kind::value);
         const Answer stopped = patching.get();
         EXPECT_EQ(stopped.error, patch_cancelled_text);
         release_objects();
       }},
      {"kill -9",
       [&] {
         hold_object(stop_at);
         std::string program = SKARNWOLD_INVOKE_PATH;
         std::string command = "apply_updates";
         std::vector<char*> argv{program.data(), command.data(), nullptr};
         posix_spawn_file_actions_t actions;
         posix_spawn_file_actions_init(&actions);
         posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
         posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
         pid_t child = -1;
         ASSERT_EQ(::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ), 0);
         posix_spawn_file_actions_destroy(&actions);
         wait_until_half_written();
         ::kill(child, SIGKILL);
         int status = 0;
         while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
         }
         EXPECT_TRUE(WIFSIGNALED(status));
         release_objects();
       }},
  };
  const fs::path data = home_ / "Library/Application Support/Skarnwold";
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.name);
    fs::remove_all(game());
    fs::create_directories(game());
    fs::remove_all(data / "patch-chunks");
    stop.stop();
    EXPECT_FALSE(fs::exists(game() / second.path));

    const Answer resumed = call("apply_updates");
    ASSERT_EQ(resumed.kind, Answer::Kind::value) << resumed.error;
    std::vector<std::string> wrong;
    for (const store::IndexFile& file : index.files) {
      if (!fs::exists(game() / file.path) ||
          read_text(game() / file.path) != read_text(client_ / file.path)) {
        wrong.push_back(file.path);
      }
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
    // The quick check lists every file whose bytes are not the signed ones.
    std::vector<std::string> listed;
    const Json check = value_of("check_for_updates");
    for (const Json& file : check["files_to_update"]) listed.push_back(file["path"]);
    EXPECT_EQ(listed, wrong);
  }
}

}  // namespace
}  // namespace skarnwold
