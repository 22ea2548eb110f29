// The digest cache of the launch check: what it trusts, what it refuses, and that the answers of
// check_for_updates stay those of reading every file.
#include "patcher/digest_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "patch_server_fixture.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;

FileIdentity identity_of(const fs::path& path) {
  struct stat status;
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return FileIdentity::of(status);
}

// Waits until the file system clock has moved past the file's change time, so that a digest read
// from now on is trusted (unless its modification time was set into the future).
void wait_until_settled(const fs::path& path) {
  const FileIdentity identity = identity_of(path);
  while (file_system_clock_ns() <= identity.changed_ns) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void set_modified_ns(const fs::path& path, std::int64_t modified_ns) {
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {modified_ns / 1'000'000'000, modified_ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class DigestCacheTest : public PatchServerTest {
 protected:
  fs::path cache_file() const {
    return home_ / "Library/Application Support/Skarnwold" / digest_cache_file_name;
  }

  Json files_to_update(const Json& arguments = Json::object()) {
    Answer answer = call("check_for_updates", arguments);
    EXPECT_EQ(answer.kind, Answer::Kind::value) << answer.error;
    return answer.value["files_to_update"];
  }

  // The digest the cache file holds for the path at the file's present identity, as hexadecimal.
  std::string cached_digest(const std::string& path) {
    const DigestCache cache = DigestCache::load(cache_file(), game());
    const DigestCache::Digest* digest = cache.find(path, identity_of(game() / path));
    if (digest == nullptr) return "";
    std::string text;
    for (const unsigned char byte : *digest) {
      static constexpr char hex[] = "0123456789abcdef";
      text += hex[byte >> 4];
      text += hex[byte & 15];
    }
    return text;
  }

  // Writes a cache for the game folder that says `path` holds `content` at its present identity.
  void plant(const std::string& path, const std::string& content) {
    DigestCache cache = DigestCache::load(cache_file(), game());
    const FileIdentity identity = identity_of(game() / path);
    cache.record(path, identity, sha256_hex(content), file_system_clock_ns(),
                 time_granularity_ns(identity));
    ASSERT_TRUE(cache.save(cache_file()));
    ASSERT_EQ(cached_digest(path), sha256_hex(content));
  }
};

TEST_F(DigestCacheTest, ARewriteOfTheSameSizeWithItsTimeSetBackIsStillFound) {
  const ManifestFile file = publish("data/a.dat", "current content");
  testing::write_text(game() / file.path, "current content");
  serve_manifest({file});
  wait_until_settled(game() / file.path);
  EXPECT_EQ(files_to_update(), Json::array());
  ASSERT_EQ(cached_digest(file.path), file.sha256);

  // Same size, same modification time: only the change time (and maybe the inode) tells.
  const FileIdentity before = identity_of(game() / file.path);
  testing::write_text(game() / file.path, "changed content");
  set_modified_ns(game() / file.path, before.modified_ns);
  ASSERT_EQ(identity_of(game() / file.path).modified_ns, before.modified_ns);
  EXPECT_EQ(files_to_update(), Json::array({file}));
  // Read again and recorded: its digest is now the changed content's.
  wait_until_settled(game() / file.path);
  EXPECT_EQ(files_to_update(), Json::array({file}));
  EXPECT_EQ(cached_digest(file.path), sha256_hex("changed content"));
}

TEST_F(DigestCacheTest, TheFullCheckReadsEveryFileWhateverTheCacheHolds) {
  const ManifestFile file = publish("a.dat", "right");
  testing::write_text(game() / file.path, "right");
  serve_manifest({file});
  wait_until_settled(game() / file.path);
  // A cache that is wrong about a file it has not seen change is believed by the quick check...
  plant(file.path, "wrong");
  EXPECT_EQ(files_to_update(), Json::array({file}));
  // ...and not by the full one, which records what it read.
  EXPECT_EQ(files_to_update({{"full", true}}), Json::array());
  EXPECT_EQ(cached_digest(file.path), file.sha256);
  EXPECT_EQ(files_to_update(), Json::array());
  EXPECT_EQ(files_to_update({{"full", false}}), Json::array());

  const Answer wrong_type = call("check_for_updates", {{"full", "yes"}});
  EXPECT_EQ(wrong_type.kind, Answer::Kind::argument_error);
  EXPECT_EQ(wrong_type.error,
            "invalid args `full` for command `check_for_updates`: invalid type: string, expected "
            "a boolean");
}

TEST_F(DigestCacheTest, TimesNotOlderThanTheClockReadingAreNotTrusted) {
  // A file changed in the same clock tick as the reading taken before its identity may change
  // again in that tick without its identity showing it.
  testing::write_text(game() / "a.dat", "content");
  const FileIdentity identity = identity_of(game() / "a.dat");
  DigestCache cache = DigestCache::load(cache_file(), game());
  cache.record("a.dat", identity, sha256_hex("content"), identity.changed_ns, 1);
  EXPECT_EQ(cache.find("a.dat", identity), nullptr);
  cache.record("a.dat", identity, sha256_hex("content"), identity.changed_ns + 1, 1);
  EXPECT_NE(cache.find("a.dat", identity), nullptr);

  // A modification time not older than the moment the cache is written: the entry is left out of
  // the file, and the check reads the file every time.
  const ManifestFile file = publish("a.dat", "content");
  serve_manifest({file});
  set_modified_ns(game() / file.path, file_system_clock_ns() + 3600'000'000'000);
  wait_until_settled(game() / file.path);
  cache.record(file.path, identity_of(game() / file.path), sha256_hex("other"),
               std::numeric_limits<std::int64_t>::max(), 1);
  ASSERT_TRUE(cache.save(cache_file()));
  EXPECT_EQ(DigestCache::load(cache_file(), game()).size(), 0u);
  EXPECT_EQ(files_to_update(), Json::array());
  EXPECT_EQ(cached_digest(file.path), "");
}

TEST_F(DigestCacheTest, ADamagedOrForeignCacheIsIgnoredAndRebuilt) {
  const ManifestFile file = publish("a.dat", "right");
  testing::write_text(game() / file.path, "right");
  serve_manifest({file});
  wait_until_settled(game() / file.path);

  struct Case {
    std::string name;
    std::function<void()> spoil;
  };
  auto edit_bytes = [this](const std::function<void(std::string&)>& edit) {
    std::string content = testing::read_text(cache_file());
    edit(content);
    testing::write_text(cache_file(), content);
  };
  const Case cases[] = {
      {"cut short",
       [&] { edit_bytes([](std::string& bytes) { bytes.resize(bytes.size() / 2); }); }},
      {"one byte changed",
       [&] { edit_bytes([](std::string& bytes) { bytes[bytes.size() / 2] ^= 1; }); }},
      {"another format version", [&] { edit_bytes([](std::string& bytes) { bytes[8] ^= 2; }); }},
      {"empty", [&] { testing::write_text(cache_file(), ""); }},
      {"not a cache", [&] { testing::write_text(cache_file(), std::string(5000, 'x')); }},
      {"another game folder",
       [&] {
         DigestCache other = DigestCache::load(cache_file(), home_ / "elsewhere");
         other.record(file.path, identity_of(game() / file.path), sha256_hex("wrong"),
                      file_system_clock_ns(), 1);
         ASSERT_TRUE(other.save(cache_file()));
       }},
  };
  for (const Case& row : cases) {
    plant(file.path, "wrong");
    row.spoil();
    EXPECT_EQ(files_to_update(), Json::array()) << row.name;
    EXPECT_EQ(cached_digest(file.path), file.sha256) << row.name;
  }

  // A cache that cannot be read or written is no error either.
  fs::remove(cache_file());
  fs::create_directory(cache_file());
  EXPECT_EQ(files_to_update(), Json::array());
}

TEST_F(DigestCacheTest, ApplyUpdatesRecordsTheFilesItPutsInPlace) {
  const ManifestFile first = publish("first.dat", "first content");
  const ManifestFile last = publish("last.dat", "last content");
  const ManifestFile gone = publish("gone.dat", "gone");
  testing::write_text(game() / gone.path, "gone");
  serve_manifest({gone});
  wait_until_settled(game() / gone.path);
  EXPECT_EQ(files_to_update(), Json::array());
  ASSERT_EQ(cached_digest(gone.path), gone.sha256);

  // The last file is served late, so that the first one's change time is older than the moment
  // the cache is written.
  server_.routes().set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
    if (request.path == "/files/last.dat")
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  serve_manifest({first, last});
  EXPECT_EQ(value_of("apply_updates"), 2);
  EXPECT_EQ(cached_digest(first.path), first.sha256);
  // Paths the manifest no longer lists are dropped.
  EXPECT_EQ(
      DigestCache::load(cache_file(), game()).find(gone.path, identity_of(game() / gone.path)),
      nullptr);
  EXPECT_EQ(files_to_update(), Json::array());
}

constexpr std::int64_t second_ns = 1'000'000'000;

// The rule alone, with the clock readings and the granularity given: a file's times are trusted
// only when they are older than the reading cut down to the step its file system stamps in, both
// when a read is recorded and when a placed file is saved.
TEST(DigestCacheRule, TimesAreComparedWithTheReadingCutDownToTheGranularity) {
  testing::TempDir folder;
  const fs::path file = folder / "digests";
  // A whole, even second, as every coarse file system stamps it.
  constexpr std::int64_t stamped = 1'700'000'000 * second_ns;
  const FileIdentity identity{
      .device = 1, .inode = 2, .size = 3, .modified_ns = stamped, .changed_ns = stamped};
  const std::string digest = sha256_hex("content");
  struct Row {
    const char* name;
    std::int64_t granularity_ns;
    std::int64_t read_after_ns;
    bool trusted;
  };
  const Row rows[] = {
      {"whole seconds, read later in the same second", second_ns, 400'000'000, false},
      {"whole seconds, read at the end of the same second", second_ns, second_ns - 1, false},
      {"whole seconds, read in the next second", second_ns, second_ns, true},
      {"two-second steps, read in the next second", 2 * second_ns, second_ns + 500'000'000, false},
      {"two-second steps, read two seconds later", 2 * second_ns, 2 * second_ns, true},
      {"hundredths, read in the same hundredth", 10'000'000, 9'999'999, false},
      {"hundredths, read in the next hundredth", 10'000'000, 10'000'000, true},
      {"fine times, read later", 1, 1, true},
      {"fine times, read at the same moment", 1, 0, false},
  };
  for (const Row& row : rows) {
    DigestCache read;
    read.record("a.dat", identity, digest, stamped + row.read_after_ns, row.granularity_ns);
    EXPECT_EQ(read.find("a.dat", identity) != nullptr, row.trusted) << row.name;

    // A placed file has no reading of its own: the moment the cache is written decides.
    DigestCache placed = DigestCache::load(file, folder.path());
    placed.record("a.dat", identity, digest, std::numeric_limits<std::int64_t>::max(),
                  row.granularity_ns);
    ASSERT_TRUE(placed.save(file, stamped + row.read_after_ns)) << row.name;
    EXPECT_EQ(DigestCache::load(file, folder.path()).find("a.dat", identity) != nullptr,
              row.trusted)
        << row.name;
  }
}

TEST(DigestCacheRule, TheGranularityIsToldFromTheTimes) {
  constexpr std::int64_t whole = 1'700'000'000 * second_ns;
  struct Row {
    std::int64_t modified_ns;
    std::int64_t changed_ns;
    std::int64_t granularity_ns;
  };
  const Row rows[] = {
      {whole, whole + 3 * second_ns, second_ns},
      {whole + 10'000'000, whole + 250'000'000, 10'000'000},
      {whole + 500'000'000, whole, 100'000'000},
      // An archive's whole-second modification time beside a fine change time.
      {whole, whole + 123'456'789, 1},
      {-3 * second_ns, -second_ns, second_ns},
      {-second_ns + 5'000, whole, 1'000},
  };
  for (const Row& row : rows) {
    const FileIdentity identity{.modified_ns = row.modified_ns, .changed_ns = row.changed_ns};
    EXPECT_EQ(time_granularity_ns(identity), row.granularity_ns)
        << row.modified_ns << " " << row.changed_ns;
  }
  EXPECT_EQ(truncate_to_granularity(-1, second_ns), -second_ns);
  EXPECT_EQ(truncate_to_granularity(whole + 1'999'999'999, 2 * second_ns), whole);
  EXPECT_EQ(truncate_to_granularity(whole + 7, 1), whole + 7);
}

// The game folder on a file system that stamps whole seconds, as ext4 does with 128-byte inodes:
// an image made for the test and loop-mounted over the folder, which needs root and loop devices.
class CoarseTimesTest : public DigestCacheTest {
 protected:
  void SetUp() override {
    DigestCacheTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system image needs root";
    const fs::path image = home_ / "coarse-times.img";
    { std::ofstream(image).close(); }
    fs::resize_file(image, 16 * 1024 * 1024);
    const testing::ProgramRun made =
        testing::run_program("/sbin/mkfs.ext4", {"-q", "-F", "-I", "128", image.string()});
    if (made.exit_code != 0) GTEST_SKIP() << "mkfs.ext4 -I 128 failed here: " << made.err;
    const testing::ProgramRun mounted =
        testing::run_program("/bin/mount", {"-o", "loop", image.string(), game().string()});
    if (mounted.exit_code != 0) GTEST_SKIP() << "cannot mount a loop image here: " << mounted.err;
    mounted_ = true;
  }

  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(testing::run_program("/bin/umount", {game().string()}).exit_code, 0);
    }
  }

  bool mounted_ = false;
};

TEST_F(CoarseTimesTest, ASameSizeRewriteInTheSecondOfTheCheckIsSeen) {
  const ManifestFile file = publish("a.dat", "first content");
  serve_manifest({file});
  const fs::path local = game() / file.path;
  // The write, the check and the rewrite must fall within one second for the rewrite to leave
  // the identity as it was; a try that crosses into the next second is made again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    while (file_system_clock_ns() % second_ns > 50'000'000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fs::remove(cache_file());
    testing::write_text(local, "first content");
    const FileIdentity written = identity_of(local);
    ASSERT_EQ(written.changed_ns % second_ns, 0) << "the file system stamps whole seconds";
    EXPECT_EQ(files_to_update(), Json::array());

    testing::write_text(local, "other content");
    if (identity_of(local) != written) continue;
    EXPECT_EQ(files_to_update(), Json::array({file}));
    EXPECT_EQ(files_to_update({{"full", true}}), Json::array({file}));
    // Once the second has passed, what was read is trusted again.
    while (truncate_to_granularity(file_system_clock_ns(), second_ns) <= written.changed_ns) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(files_to_update(), Json::array({file}));
    EXPECT_EQ(cached_digest(file.path), sha256_hex("other content"));
    return;
  }
  FAIL() << "no try fitted within one second";
}

}  // namespace
}  // namespace skarnwold
