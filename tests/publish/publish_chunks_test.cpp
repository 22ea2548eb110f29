// skarnwold-publish store: the signed chunk store as the operator publishes it, and the checks a
// launcher makes on what it finds there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/json.h"
#include "base/minisign.h"
#include "outside/host_layout.h"
#include "store/index.h"
#include "store/release.h"
#include "test_support.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::random_bytes;
using testing::read_text;
using testing::run_program;
using testing::TempDir;
using testing::write_text;

// A folder with a key pair made by the minisign program (unprotected, so that no password is
// asked) and a small client: a large file of several chunks, small ones, an empty one.
class PublishStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ProgramRun made = run_program(
        "/usr/bin/minisign",
        {"-G", "-W", "-p", (folder / "key.pub").string(), "-s", (folder / "key.sec").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    key = minisign::parse_public_key(read_text(folder / "key.pub")).value();
    write_text(client / "eqgame.exe", random_bytes(2 * 1024 * 1024, 1));
    write_text(client / "Resources/spells.txt", std::string(200000, 's'));
    write_text(client / "Resources/old.txt", "to be removed");
    write_text(client / "empty.txt", "");
  }

  ProgramRun publish(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"store", client.string(), host.string(), "--key",
                                          (folder / "key.sec").string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run_program(SKARNWOLD_PUBLISH_PATH, arguments);
  }

  std::map<std::string, ino_t> chunk_files() {
    std::map<std::string, ino_t> found;
    for (const auto& entry : fs::recursive_directory_iterator(host / host_layout::store_chunks)) {
      struct stat status {};
      if (entry.is_regular_file() && ::stat(entry.path().c_str(), &status) == 0) {
        found[entry.path().filename().string()] = status.st_ino;
      }
    }
    return found;
  }

  Result<store::CheckedRelease> check(std::int64_t now) {
    return store::check_release(store::folder_source(host), key, now, folder / "accepted.json");
  }

  std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  TempDir folder;
  fs::path client = folder / "client";
  fs::path host = folder / "host";
  minisign::PublicKey key;
};

TEST_F(PublishStore, PublishesIncrementallyAndSaysWhatChanged) {
  ProgramRun first = publish();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_TRUE(first.out.starts_with("release 1: 4 files (4 added, 0 changed, 0 removed)\n"))
      << first.out;
  const std::map<std::string, ino_t> before = chunk_files();
  ASSERT_GT(before.size(), 10u);

  // An insertion in the middle of the large file, a new file and a removed one.
  std::string game = read_text(client / "eqgame.exe");
  game.insert(game.size() / 2, "patched!");
  write_text(client / "eqgame.exe", game);
  write_text(client / "Resources/new.txt", "new");
  fs::remove(client / "Resources/old.txt");
  ProgramRun second = publish({"--delete", "Resources/old.txt"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(second.out.starts_with("release 2: 4 files (1 added, 1 changed, 1 removed)\n"))
      << second.out;
  // One or two chunks around the insertion and the new file's: nothing else is new, and no chunk
  // already on the host was written again.
  const std::map<std::string, ino_t> after = chunk_files();
  std::size_t added = 0;
  for (const auto& [name, inode] : after) {
    auto old = before.find(name);
    if (old == before.end()) {
      ++added;
    } else {
      EXPECT_EQ(old->second, inode) << name << " was written again";
    }
  }
  EXPECT_GE(added, 2u);
  EXPECT_LE(added, 4u);
  EXPECT_NE(second.out.find("chunks: " + std::to_string(added) + " new of "), std::string::npos)
      << second.out;

  // The launcher's check reads the same files back, with the deletion.
  Result<store::CheckedRelease> checked = check(now());
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(checked->release.version, 2u);
  EXPECT_EQ(checked->index.deletions, std::vector<std::string>{"Resources/old.txt"});
  std::vector<std::string> paths;
  for (const store::IndexFile& file : checked->index.files) paths.push_back(file.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"Resources/new.txt", "Resources/spells.txt",
                                             "empty.txt", "eqgame.exe"}));
  // Every chunk of the large file is on the host and joins up to the file.
  std::string joined;
  for (const store::ChunkReference& chunk : checked->index.files.back().chunks) {
    const std::string object = read_text(host / host_layout::store_chunk(chunk.sha256));
    joined += store::read_chunk_object(object, chunk).value();
  }
  EXPECT_TRUE(joined == game);
}

// A table of items as a game ships them: rows of a few words and numbers, compressible but not
// trivially, so that a stronger level finds more to save.
std::string item_table(std::size_t rows) {
  static constexpr const char* words[] = {"sword", "shield", "bronze", "iron",   "ring",
                                          "cloak", "of",     "the",    "wolf",   "ember",
                                          "frost", "staff",  "rune",   "amulet", "boots"};
  std::string table = "id,name,weight,price,level\n";
  std::uint32_t state = 12345;
  const auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (std::size_t row = 0; row < rows; ++row) {
    table += std::to_string(row) + ",";
    for (int word = 0; word < 3; ++word) table += std::string(words[next() % 15]) + " ";
    table += "," + std::to_string(next() % 500) + "," + std::to_string(next() % 100000) + "," +
             std::to_string(next() % 70) + "\n";
  }
  return table;
}

// What the chunk objects under a host take.
std::uintmax_t stored_bytes(const fs::path& host) {
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(host / host_layout::store_chunks)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

TEST_F(PublishStore, TheLevelIsOneToNineteenAndAHigherOneStoresFewerBytes) {
  for (const char* level : {"0", "20", "-1", "3x", "", "99999999999999999999"}) {
    ProgramRun refused = publish({"--level", level});
    EXPECT_EQ(refused.exit_code, 2) << level;
    EXPECT_TRUE(refused.err.starts_with(
        "skarnwold-publish store: --level takes a zstd level from 1 to 19\n"))
        << level << ": " << refused.err;
    EXPECT_FALSE(fs::exists(host)) << level;
  }
  EXPECT_EQ(publish({"--level"}).err.find("--level needs a value"), 19u);
  EXPECT_EQ(publish({"--level", "3", "--level", "3"}).exit_code, 2);

  write_text(client / "Resources/items.txt", item_table(40000));
  std::map<std::string, std::uintmax_t> stored;
  for (const char* level : {"1", "19"}) {
    // A host of its own for each level, as a launcher that never met the other.
    fs::remove_all(host);
    fs::remove(folder / "accepted.json");
    ProgramRun published = publish({"--level", level});
    ASSERT_EQ(published.exit_code, 0) << published.err;
    stored[level] = stored_bytes(host);
    // The launcher reads the chunks back whatever their level.
    Result<store::CheckedRelease> checked = check(now());
    ASSERT_TRUE(checked) << checked.error().message;
    for (const store::IndexFile& file : checked->index.files) {
      std::string joined;
      for (const store::ChunkReference& chunk : file.chunks) {
        joined += store::read_chunk_object(read_text(host / host_layout::store_chunk(chunk.sha256)),
                                           chunk)
                      .value();
      }
      EXPECT_TRUE(joined == read_text(client / file.path)) << level << ": " << file.path;
    }
  }
  // The random program stores the same at every level; the table's chunks shrink.
  EXPECT_GT(stored["1"] - stored["19"], read_text(client / "Resources/items.txt").size() / 50)
      << stored["1"] << " " << stored["19"];
}

TEST_F(PublishStore, TheReleaseDocumentVerifiesWithMinisignAndExpiresAfterAWeek) {
  const std::int64_t started = now();
  ASSERT_EQ(publish().exit_code, 0);
  const Json document = Json::parse(read_text(host / host_layout::store_release));
  write_text(folder / "body", document["release"].get<std::string>());
  write_text(folder / "body.minisig", document["signature"].get<std::string>());
  ProgramRun verified = run_program("/usr/bin/minisign", {"-V", "-p", (folder / "key.pub").string(),
                                                          "-m", (folder / "body").string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  const store::Release release =
      store::read_release_document(read_text(host / host_layout::store_release), key).value();
  EXPECT_GE(release.expires - release.published, 7 * 86400);
  EXPECT_LE(release.published - started, 60);
  EXPECT_EQ(read_text(host / host_layout::store_release_copy(1)),
            read_text(host / host_layout::store_release));
}

TEST_F(PublishStore, KeepsTheChunksOfTheLastReleasesOnly) {
  // The chunks the current release names, read through its index.
  auto current_chunks = [&] {
    const store::Release release =
        store::read_release_document(read_text(host / host_layout::store_release), key).value();
    const store::Index index =
        store::read_index_object(read_text(host / host_layout::store_index(release.index_sha256)),
                                 release.index_size, release.index_sha256)
            .value();
    std::set<std::string> chunks;
    for (const store::IndexFile& file : index.files) {
      for (const store::ChunkReference& chunk : file.chunks) chunks.insert(chunk.sha256);
    }
    return chunks;
  };
  std::vector<std::set<std::string>> releases;
  for (int release = 1; release <= 3; ++release) {
    write_text(client / "eqgame.exe", random_bytes(300000, 100 + static_cast<unsigned>(release)));
    ProgramRun run = publish({"--keep", "2"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    releases.push_back(current_chunks());
  }
  std::set<std::string> kept = releases[1];
  kept.insert(releases[2].begin(), releases[2].end());
  std::set<std::string> on_host;
  for (const auto& [name, inode] : chunk_files()) on_host.insert(name);
  EXPECT_EQ(on_host, kept);
  EXPECT_FALSE(std::includes(kept.begin(), kept.end(), releases[0].begin(), releases[0].end()));
  EXPECT_FALSE(fs::exists(host / host_layout::store_release_copy(1)));
  EXPECT_TRUE(fs::exists(host / host_layout::store_release_copy(2)));
  std::size_t indexes = 0;
  for (const auto& entry : fs::directory_iterator(host / host_layout::store_indexes)) {
    indexes += entry.is_regular_file() ? 1u : 0u;
  }
  EXPECT_EQ(indexes, 2u);
}

// What a launcher refuses, each with the text the player reads.
// Packs ride in the client's release and chunk store: a chunk held by both is stored once, a pack
// not given again keeps its last published index, and no removal of old releases takes a chunk that
// a kept pack still names.
TEST_F(PublishStore, PacksShareTheStoreAndKeepTheirLastPublishedForm) {
  const fs::path pack = folder / "velmoor_ui";
  write_text(pack / "ui/copy-of-spells.txt", read_text(client / "Resources/spells.txt"));
  write_text(pack / "ui/skin.dds", random_bytes(300'000, 7));
  const ProgramRun first = publish({"--pack", "velmoor_ui", pack.string(), "--keep", "1"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("packs: 1 published, 0 kept as last published\n"), std::string::npos)
      << first.out;
  const store::Release released =
      store::read_release_document(read_text(host / host_layout::store_release), key).value();
  ASSERT_EQ(released.packs.size(), 1u);
  const store::IndexReference& reference = released.packs.at("velmoor_ui");
  const store::Index pack_index =
      store::read_index_object(read_text(host / host_layout::store_index(reference.sha256)),
                               reference.size, reference.sha256)
          .value();
  const store::Index client_index =
      store::read_index_object(read_text(host / host_layout::store_index(released.index_sha256)),
                               released.index_size, released.index_sha256)
          .value();
  std::set<std::string> named;
  for (const store::Index* index : {&client_index, &pack_index}) {
    for (const store::IndexFile& file : index->files) {
      for (const store::ChunkReference& chunk : file.chunks) named.insert(chunk.sha256);
    }
  }
  std::set<std::string> stored;
  for (const auto& [name, inode] : chunk_files()) stored.insert(name);
  EXPECT_EQ(stored, named);
  EXPECT_EQ(pack_index.files.front().chunks,
            client_index.files[1].chunks);  // the shared file, stored once

  // Two client-only publishes later, with only the newest release kept, the pack is still whole.
  write_text(client / "eqgame.exe", random_bytes(2 * 1024 * 1024, 2));
  ASSERT_EQ(publish({"--keep", "1"}).exit_code, 0);
  write_text(client / "eqgame.exe", random_bytes(2 * 1024 * 1024, 3));
  const ProgramRun third = publish({"--keep", "1"});
  ASSERT_EQ(third.exit_code, 0) << third.err;
  EXPECT_NE(third.out.find("packs: 0 published, 1 kept as last published\n"), std::string::npos)
      << third.out;
  const store::Release latest =
      store::read_release_document(read_text(host / host_layout::store_release), key).value();
  EXPECT_EQ(latest.version, 3u);
  EXPECT_EQ(latest.packs, released.packs);
  stored.clear();
  for (const auto& [name, inode] : chunk_files()) stored.insert(name);
  for (const store::IndexFile& file : pack_index.files) {
    for (const store::ChunkReference& chunk : file.chunks) {
      EXPECT_TRUE(stored.contains(chunk.sha256)) << file.path;
    }
  }

  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--pack", "Velmoor", pack.string()}, "not a pack key: Velmoor"},
      {{"--pack", "velmoor_ui", pack.string(), "--pack", "velmoor_ui", pack.string()},
       "pack given twice: velmoor_ui"},
      {{"--pack", "velmoor_ui"}, "--pack needs a KEY and a FOLDER"},
  };
  for (const auto& [arguments, text] : refused) {
    const ProgramRun run = publish(arguments);
    EXPECT_NE(run.exit_code, 0) << text;
    EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
  }
}

TEST_F(PublishStore, TheLauncherRefusesWhatTheHostCannotProve) {
  ASSERT_EQ(publish().exit_code, 0);
  const std::string first = read_text(host / host_layout::store_release);
  write_text(client / "eqgame.exe", "changed");
  ASSERT_EQ(publish().exit_code, 0);
  const std::string second = read_text(host / host_layout::store_release);
  const store::Release release = store::read_release_document(second, key).value();
  const fs::path index = host / host_layout::store_index(release.index_sha256);

  ASSERT_TRUE(check(now()));
  // An older release after a newer one was accepted.
  write_text(host / host_layout::store_release, first);
  EXPECT_EQ(check(now()).error().message,
            "The patch server offers an older release of the game files than this launcher "
            "already has. This happens for a few minutes after the server publishes an "
            "update, while its copies catch up: press Retry in a minute. If it lasts, the "
            "server may be out of date or tampered with.\n\nDetails: the server offers "
            "release 1; release 2 was accepted from it before.");
  write_text(host / host_layout::store_release, second);
  // Expired.
  EXPECT_TRUE(
      check(release.expires).error().message.starts_with("The patch server's release expired on "));
  // Signed by another key: one made the same way, in place of the operator's.
  ASSERT_EQ(
      run_program("/usr/bin/minisign", {"-G", "-W", "-f", "-p", (folder / "other.pub").string(),
                                        "-s", (folder / "key.sec").string()})
          .exit_code,
      0);
  ASSERT_EQ(publish().exit_code, 0);
  EXPECT_EQ(check(now()).error().message,
            "The patch server's release is not signed by this server's key. The server may be "
            "misconfigured or tampered with.");
  write_text(host / host_layout::store_release, second);
  // A tampered index, then none at all.
  std::string object = read_text(index);
  object[object.size() / 2] ^= 1;
  write_text(index, object);
  EXPECT_EQ(check(now()).error().message,
            "The patch server's index does not match its signed release. The server may be "
            "damaged or tampered with.");
  fs::remove(index);
  EXPECT_EQ(check(now()).error().message,
            "The patch server's release 2 names an index it does not have. The server may be "
            "damaged or out of date.");
  // A host without a release document has nothing the launcher takes.
  fs::remove(host / host_layout::store_release);
  EXPECT_TRUE(check(now()).error().message.starts_with(store::no_signed_release_text));
}

TEST_F(PublishStore, AProtectedKeyTakesItsPasswordFromStandardInput) {
  minisign::KeyPair pair = minisign::generate_key_pair();
  write_text(folder / "protected.sec",
             minisign::secret_key_file(pair.secret_key, "hunter2",
                                       {.operations = 1 << 16, .memory = 1 << 22})
                 .value());
  const std::string command = "'" + std::string(SKARNWOLD_PUBLISH_PATH) + "' store '" +
                              client.string() + "' '" + host.string() + "' --key '" +
                              (folder / "protected.sec").string() + "'";
  ProgramRun wrong = run_program("/bin/sh", {"-c", "echo nope | " + command});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_NE(wrong.err.find("wrong password"), std::string::npos) << wrong.err;
  EXPECT_FALSE(fs::exists(host / host_layout::store_release));
  ProgramRun right = run_program("/bin/sh", {"-c", "echo hunter2 | " + command});
  EXPECT_EQ(right.exit_code, 0) << right.err;
  EXPECT_TRUE(
      store::read_release_document(read_text(host / host_layout::store_release), pair.public_key));
}

}  // namespace
}  // namespace skarnwold
