// Mod packs from the signed chunk store on a launcher built with the patch key, against a real
// HTTPS host serving what skarnwold-publish wrote: a pack installs from its chunks, an update moves
// only the chunks that changed, a damaged chunk is taken from the mirror, a stopped download
// continues from what it kept, and nothing unsigned (no pack archive, no digest beside it) is ever
// asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include "net/download.h"
#include "outside/host_layout.h"
#include "signed_host_fixture.h"
#include "store/index.h"
#include "store/release.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::random_bytes;
using testing::read_text;
using testing::write_text;

constexpr std::string_view key = "velmoor_ui";

class StorePackTest : public SignedHostTest {
 protected:
  void SetUp() override {
    SignedHostTest::SetUp();
    write_text(pack_ / "ui/skin.dds", random_bytes(1'200'000, 11));
    write_text(pack_ / "ui/layout.xml", random_bytes(40'000, 12));
    write_text(pack_ / "readme.txt", "Velmoor UI for Skarnwold\n");
  }

  void publish_pack() { publish({"--pack", std::string(key), pack_.string()}); }

  Answer download() { return call("download_mod_pack", {{"key", key}}); }

  store::Release release() {
    return store::read_release_document_unchecked(stored(std::string(host_layout::store_release)))
        .value();
  }

  store::Index pack_index(const store::Release& of) {
    const store::IndexReference& reference = of.packs.at(std::string(key));
    return store::read_index_object(stored(host_layout::store_index(reference.sha256)),
                                    reference.size, reference.sha256)
        .value();
  }

  fs::path installed() const { return game() / "_mods" / key; }

  // The pack folder holds every file of the published pack, byte for byte.
  void expect_pack_installed() {
    for (const auto& entry : fs::recursive_directory_iterator(pack_)) {
      if (!entry.is_regular_file()) continue;
      const fs::path relative = fs::relative(entry.path(), pack_);
      EXPECT_EQ(read_text(installed() / relative), read_text(entry.path())) << relative;
    }
  }

  Json marker() { return Json::parse(read_text(installed() / ".installed")); }

  // The bytes of the store's chunk objects and of the index `index` that the requests asked for.
  std::uint64_t pack_bytes(const std::vector<std::string>& requests, const std::string& index) {
    std::uint64_t bytes = 0;
    for (const std::string& request : requests) {
      const std::string name = request.substr(request.find('/', 1) + 1);
      if (name.starts_with(host_layout::store_chunks) || name == index) {
        bytes += fs::file_size(host_ / name);
      }
    }
    return bytes;
  }

  static std::size_t archive_requests(const std::vector<std::string>& requests) {
    std::size_t count = 0;
    for (const std::string& request : requests) {
      if (request.find("patch/mods/") != std::string::npos || request.ends_with(".sha256")) ++count;
    }
    return count;
  }

  fs::path pack_ = keys_ / "packs" / key;
};

TEST_F(StorePackTest, InstallsFromTheStoreAndAnUpdateFetchesOnlyTheChangedChunks) {
  publish_pack();
  take_requests();
  const Answer first = download();
  ASSERT_EQ(first.kind, Answer::Kind::value) << first.error;
  EXPECT_EQ(first.value["installed"], true);
  expect_pack_installed();
  const store::Release published = release();
  EXPECT_EQ(marker()["release"], published.version);
  EXPECT_EQ(marker()["index"], published.packs.at(std::string(key)).sha256);
  EXPECT_EQ(archive_requests(take_requests()), 0u);

  // A file the player added to the pack stays through the update.
  write_text(installed() / "my-colours.ini", "gold");
  // A small change in the middle of the large file.
  std::string skin = read_text(pack_ / "ui/skin.dds");
  for (std::size_t at = 600'000; at < 600'200; ++at) skin[at] = 'x';
  write_text(pack_ / "ui/skin.dds", skin);
  publish_pack();
  const store::Release updated = release();
  ASSERT_EQ(updated.version, published.version + 1);
  std::set<std::string> before;
  for (const store::IndexFile& file : pack_index(published).files) {
    for (const store::ChunkReference& chunk : file.chunks) before.insert(chunk.sha256);
  }
  std::set<std::string> changed;
  std::uint64_t changed_bytes = 0;
  for (const store::IndexFile& file : pack_index(updated).files) {
    for (const store::ChunkReference& chunk : file.chunks) {
      if (!before.contains(chunk.sha256) && changed.insert(chunk.sha256).second) {
        changed_bytes += chunk.stored_size;
      }
    }
  }
  ASSERT_FALSE(changed.empty());
  // Until a check has seen the new release, the pack is simply installed; after it, the pack list
  // offers the update with the bytes it moves.
  EXPECT_EQ(value_of("get_mod_packs")[4]["update_offered"], false);
  take_requests();
  ASSERT_EQ(call("check_for_updates").kind, Answer::Kind::value);
  const Json offered = value_of("get_mod_packs")[4];
  EXPECT_EQ(offered["update_offered"], true) << offered;
  EXPECT_EQ(offered["update_bytes"], changed_bytes) << offered;

  const Answer second = download();
  ASSERT_EQ(second.kind, Answer::Kind::value) << second.error;
  expect_pack_installed();
  EXPECT_EQ(read_text(installed() / "my-colours.ini"), "gold");
  EXPECT_EQ(marker()["release"], updated.version);
  const std::vector<std::string> asked = take_requests();
  EXPECT_EQ(archive_requests(asked), 0u);
  // The check fetched the pack's new index, once; the update the changed chunks.
  const std::uint64_t index_bytes = updated.packs.at(std::string(key)).size;
  const std::uint64_t fetched =
      pack_bytes(asked, host_layout::store_index(updated.packs.at(std::string(key)).sha256));
  std::printf(
      "pack update: %llu bytes fetched for %zu changed chunks of %llu stored bytes and an "
      "index of %llu bytes\n",
      static_cast<unsigned long long>(fetched), changed.size(),
      static_cast<unsigned long long>(changed_bytes), static_cast<unsigned long long>(index_bytes));
  EXPECT_LE(fetched, changed_bytes * 12 / 10 + index_bytes);
  const Json current = value_of("get_mod_packs")[4];
  EXPECT_EQ(current["update_offered"], false) << current;
  EXPECT_EQ(current["update_bytes"], 0) << current;
}

// With the key, a host that cannot give the pack's signed index, or a release that offers no such
// pack, fails in the player's words; the archive and the digest beside it, tampered here, are
// never asked for, and nothing is installed.
TEST_F(StorePackTest, AKeyedLauncherNeverTakesThePackArchive) {
  write_text(keys_ / "tampered/evil.dll", "MZ not the operator's");
  ASSERT_EQ(testing::run_program(
                "/bin/sh", {"-c", "cd \"$0\" && exec tar czf \"$1\" .",
                            (keys_ / "tampered").string(), (keys_ / "tampered.tar.gz").string()})
                .exit_code,
            0);
  const std::string archive = read_text(keys_ / "tampered.tar.gz");
  const std::string archive_name = host_layout::mod_pack_archive(key);
  offer_unsigned(archive_name, archive);
  offer_unsigned(host_layout::archive_digest(archive_name),
                 sha256_hex(archive) + "  " + std::string(key) + ".tar.gz\n");

  // A release published without the pack.
  publish();
  const Answer not_offered = download();
  ASSERT_EQ(not_offered.kind, Answer::Kind::error);
  EXPECT_TRUE(not_offered.error.starts_with(
      "Velmoor UI is not offered by the patch server yet. The server's team may still be "
      "preparing it: try again after the server's next update"))
      << not_offered.error;

  // The next release offers it, but the host cannot give its index.
  publish_pack();
  const std::string index_name =
      host_layout::store_index(release().packs.at(std::string(key)).sha256);
  break_at("host", index_name, {.status = 404});
  const Answer missing_index = download();
  ASSERT_EQ(missing_index.kind, Answer::Kind::error);
  EXPECT_TRUE(
      missing_index.error.starts_with("The patch server's release 2 names an index of "
                                      "this pack that it does not have."))
      << missing_index.error;

  EXPECT_EQ(archive_requests(take_requests()), 0u);
  EXPECT_FALSE(fs::exists(installed() / "evil.dll"));
  EXPECT_FALSE(fs::exists(installed() / "readme.txt"));
  const Json packs = value_of("get_mod_packs");
  EXPECT_EQ(packs[4]["key"], key);
  EXPECT_EQ(packs[4]["installed"], false);
}

// A whole walk of a keyed launcher (first check, client install, patch, every pack, a repair)
// asks the host for nothing but the signed store's objects.
TEST_F(StorePackTest, AKeyedLauncherAsksOnlyForTheSignedStore) {
  write_text(keys_ / "packs/swz_core/swz.ini", "[swz]\nbags=sorted\n");
  publish({"--pack", std::string(key), pack_.string(), "--pack", "swz_core",
           (keys_ / "packs/swz_core").string()});
  take_requests();
  for (const auto& [command, arguments] : std::vector<std::pair<std::string, Json>>{
           {"check_for_updates", Json::object()},
           {"download_base_client", Json::object()},
           {"apply_updates", Json::object()},
           {"download_mod_pack", {{"key", "swz_core"}}},
           {"download_mod_pack", {{"key", key}}},
           {"check_for_updates", {{"full", true}}},
           {"apply_updates", Json::object()},
       }) {
    const Answer answer = call(command, arguments);
    EXPECT_EQ(answer.kind, Answer::Kind::value) << command << ": " << answer.error;
  }
  // The chosen folder holds no game, so the client installed in the data folder is the game folder,
  // and the packs went there.
  const Json packs = value_of("get_mod_packs");
  EXPECT_EQ(packs[3]["installed"], true) << packs;
  EXPECT_EQ(packs[4]["installed"], true) << packs;
  const std::vector<std::string> asked = take_requests();
  ASSERT_FALSE(asked.empty());
  for (const std::string& request : asked) {
    EXPECT_TRUE(request.starts_with("/host/patch/store/")) << request;
  }
}

TEST_F(StorePackTest, ADamagedPackChunkIsTakenFromTheMirror) {
  use_addresses({"host", "mirror"});
  publish_pack();
  const store::Index index = pack_index(release());
  const store::ChunkReference& chunk = index.files.back().chunks.front();
  const std::string name = host_layout::store_chunk(chunk.sha256);
  std::string damaged = stored(name);
  damaged[damaged.size() / 2] ^= 1;
  break_at("host", name, {.bytes = damaged});
  const Answer answer = download();
  ASSERT_EQ(answer.kind, Answer::Kind::value) << answer.error;
  expect_pack_installed();
  const std::vector<std::string> asked = take_requests();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/mirror/" + name), asked.end());
}

// A chunk the host lacks stops the download with the old pack untouched; the next download
// continues from what the first one wrote, without fetching it again.
TEST_F(StorePackTest, AStoppedPackDownloadResumesFromWhatItKept) {
  publish_pack();
  const store::Index index = pack_index(release());
  const store::IndexFile& skin = index.files.back();
  ASSERT_EQ(skin.path, "ui/skin.dds");
  ASSERT_GT(skin.chunks.size(), 6u);
  const std::string missing = host_layout::store_chunk(skin.chunks[3].sha256);
  break_at("host", missing, {.status = 404});
  const Answer stopped = download();
  ASSERT_EQ(stopped.kind, Answer::Kind::error);
  EXPECT_TRUE(stopped.error.starts_with("Velmoor UI could not be downloaded")) << stopped.error;
  EXPECT_FALSE(fs::exists(installed() / "readme.txt"));
  // The pack list offers to resume what the stopped download kept, out of the pack's whole size.
  const Json listed = value_of("get_mod_packs")[4];
  EXPECT_EQ(listed["installed"], false);
  std::uint64_t whole = 0;
  for (const store::IndexFile& file : index.files) whole += file.size;
  EXPECT_EQ(listed["download_total"], whole) << listed;
  EXPECT_GT(listed["download_kept"].get<std::uint64_t>(), 0u) << listed;
  EXPECT_LT(listed["download_kept"].get<std::uint64_t>(), whole) << listed;
  std::set<std::string> before_the_stop;
  for (const store::IndexFile& file : index.files) {
    const std::size_t count = &file == &skin ? 3 : file.chunks.size();
    for (std::size_t at = 0; at < count; ++at) {
      before_the_stop.insert("/host/" + host_layout::store_chunk(file.chunks[at].sha256));
    }
  }
  take_requests();

  mend();
  const Answer resumed = download();
  ASSERT_EQ(resumed.kind, Answer::Kind::value) << resumed.error;
  expect_pack_installed();
  const std::vector<std::string> second = take_requests();
  for (const std::string& request : second) {
    EXPECT_FALSE(before_the_stop.contains(request)) << request;
  }
  EXPECT_NE(std::find(second.begin(), second.end(), "/host/" + missing), second.end());
  EXPECT_FALSE(fs::exists(game() / "_mods" / ".velmoor_ui.new"));
}

// What an earlier download left in the fresh folder and the release does not name goes before the
// swap; a link among it goes as a link, and what it points at (here the game's own program) stays.
TEST_F(StorePackTest, LeftoversInTheFreshFolderGoWithoutFollowingTheirLinks) {
  publish_pack();
  write_text(game() / "eqgame.exe", "the game's own program");
  const fs::path fresh = game() / "_mods" / ".velmoor_ui.new";
  write_text(fresh / "stale/old.txt", "from another release");
  fs::create_symlink("../../eqgame.exe", fresh / "program-link");
  const Answer answer = download();
  ASSERT_EQ(answer.kind, Answer::Kind::value) << answer.error;
  expect_pack_installed();
  EXPECT_EQ(read_text(game() / "eqgame.exe"), "the game's own program");
  EXPECT_FALSE(fs::exists(installed() / "stale"));
  EXPECT_FALSE(fs::is_symlink(installed() / "program-link"));
}

// The player's Cancel stops a pack's download as it stops an archive's, with the same words; the
// next download continues from the files the stopped one wrote.
TEST_F(StorePackTest, ACancelledPackDownloadResumesFromWhatItKept) {
  publish_pack();
  const store::Index index = pack_index(release());
  const store::IndexFile& skin = index.files.back();
  ASSERT_GT(skin.chunks.size(), 6u);
  break_at("host", host_layout::store_chunk(skin.chunks[3].sha256), {.delay = 3s});
  std::future<Answer> running = std::async(std::launch::async, [&] { return download(); });
  const fs::path fresh = game() / "_mods" / ".velmoor_ui.new";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!(fs::exists(fresh / "readme.txt") && fs::exists(fresh / "ui/layout.xml")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(call("cancel_work", {{"work", "packs"}, {"key", key}}).kind, Answer::Kind::value);
  const Answer stopped = running.get();
  ASSERT_EQ(stopped.kind, Answer::Kind::error);
  EXPECT_EQ(stopped.error, download_cancelled_text);
  EXPECT_EQ(value_of("get_mod_packs")[4]["installed"], false);
  std::set<std::string> written;
  for (const store::IndexFile& file : index.files) {
    if (&file == &skin) continue;
    for (const store::ChunkReference& chunk : file.chunks) {
      written.insert("/host/" + host_layout::store_chunk(chunk.sha256));
    }
  }

  mend();
  take_requests();
  const Answer resumed = download();
  ASSERT_EQ(resumed.kind, Answer::Kind::value) << resumed.error;
  expect_pack_installed();
  for (const std::string& request : take_requests()) {
    EXPECT_FALSE(written.contains(request)) << request;
  }
}

}  // namespace
}  // namespace skarnwold
