/*
 * Builds zip archives on disk, renames or damages parts of some, unpacks them with
 * extract_client_archive and checks the files left behind, the progress events and the exact error
 * texts. Each test runs in a fresh ClientArchiveTest, whose work folder holds source files,
 * archive and destination side by side, so an entry that climbs one level out of the destination
 * lands where a test can see it. The order is source files, then archive, then any byte patches,
 * then extract(). Events collects what the extraction reports, and the tests read it once
 * extract() has returned.
 */
#include "setup/client_archive.h"

#include <zip.h>

#include <gtest/gtest.h>

#include <mutex>

#include "test_support.h"
#include "zip_fixtures.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;

// Collects progress payloads in arrival order. The mutex guards appends only: tests read payloads
// without it, which relies on no event arriving after extract() has returned.
struct Events {
  std::mutex lock;
  std::vector<Json> payloads;
  // The returned lambda keeps a pointer to this object, so the Events must outlive every copy of
  // the sink. An event with another name fails the test but its payload is still recorded.
  EventSink sink() {
    return [this](std::string_view event, const Json& payload) {
      std::lock_guard guard(lock);
      EXPECT_EQ(event, "setup-progress");
      payloads.push_back(payload);
    };
  }
};

class ClientArchiveTest : public ::testing::Test {
 protected:
  fs::path source() const { return work_ / "source"; }
  fs::path archive() const { return work_ / "client.zip"; }
  fs::path destination() const { return work_ / "data"; }

  // Creates the work folder's data folder before each test, so extraction starts with an existing,
  // empty destination. The archive is not created here, which ErrorTextsNameTheStepAndThePath
  // relies on for its first check.
  void SetUp() override { fs::create_directories(destination()); }

  Status extract() { return extract_client_archive(events_.sink(), archive(), destination()); }

  testing::TempDir work_;
  Events events_;
};

TEST_F(ClientArchiveTest, UnpacksSafeEntriesAndSkipsTheRest) {
  testing::write_text(source() / "everquest_rof2/eqgame.exe", "MZ game");
  testing::write_text(source() / "everquest_rof2/Resources/a.txt", "resource");
  // The text "escaped" plus the name would show which entry got through. The file "win" is written
  // but never put in the archive, so data/win can come only from the backslash entry.
  for (const char* name : {"up", "root", "win", "nulXname.txt"}) {
    testing::write_text(source() / name, std::string("escaped ") + name);
  }
  fs::create_directories(source() / "backslash");
  // Harmless names go in first, because the names under test cannot be made as ordinary source
  // files or would be changed on the way in. They are altered inside the finished archive below.
  testing::zip_with_info_zip(
      source(), archive(),
      {"everquest_rof2/", "everquest_rof2/eqgame.exe", "everquest_rof2/Resources/a.txt", "up",
       "root", "backslash", "nulXname.txt"});
  // The folder entry is stored as "backslash/", with the slash, so the rename has to use that
  // spelling. Its new name has backslashes as separators and must come out as the nested folders
  // win/folder.
  testing::rename_entries(
      archive(), {{"up", "../x.txt"}, {"root", "/etc/x"}, {"backslash/", "win\\folder\\"}});
  // The explicit length 8 is needed, since a plain C string would stop at the NUL after "nul". Old
  // and new text are both 8 bytes, so nothing in the archive moves and its recorded offsets stay
  // right.
  testing::patch_bytes(archive(), "nulXname", std::string("nul\0name", 8));

  // Skipped entries are not failures: the extraction as a whole still has to succeed.
  ASSERT_TRUE(extract()) << extract().error().message;
  EXPECT_EQ(testing::read_text(destination() / "everquest_rof2/eqgame.exe"), "MZ game");
  EXPECT_EQ(testing::read_text(destination() / "everquest_rof2/Resources/a.txt"), "resource");
  EXPECT_TRUE(fs::is_directory(destination() / "win/folder"));
  // Nothing outside the destination, and the NUL-named entry is skipped rather than renamed.
  std::vector<std::string> found;
  // Walks the whole work folder, not just the destination. "../x.txt" would appear as x.txt beside
  // client.zip, and "/etc/x" with its leading slash dropped would appear as data/etc/x.
  for (const auto& entry : fs::recursive_directory_iterator(work_.path())) {
    found.push_back(fs::relative(entry.path(), work_.path()).string());
  }
  // Directory iteration has no defined order, so both lists are sorted before they are compared.
  std::sort(found.begin(), found.end());
  const std::vector<std::string> sources{"source",
                                         "source/backslash",
                                         "source/everquest_rof2",
                                         "source/everquest_rof2/Resources",
                                         "source/everquest_rof2/Resources/a.txt",
                                         "source/everquest_rof2/eqgame.exe",
                                         "source/nulXname.txt",
                                         "source/root",
                                         "source/up",
                                         "source/win"};
  // The comparison is exact, so everything beside the destination has to be listed too, including
  // client.zip.notes. A helper that starts leaving another file in the work folder breaks this
  // test.
  std::vector<std::string> expected{"client.zip",
                                    "client.zip.notes",
                                    "data",
                                    "data/everquest_rof2",
                                    "data/everquest_rof2/Resources",
                                    "data/everquest_rof2/Resources/a.txt",
                                    "data/everquest_rof2/eqgame.exe",
                                    "data/win",
                                    "data/win/folder"};
  expected.insert(expected.end(), sources.begin(), sources.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  // Under 32 MiB: no extraction event.
  EXPECT_TRUE(events_.payloads.empty());
}

TEST_F(ClientArchiveTest, SkipsEntriesOnTheLaunchersOwnFilesInTheDataFolder) {
  // What the launcher keeps in the data folder before the client is unpacked.
  testing::write_text(destination() / "eqdir.txt", "/home/player/eq");
  testing::write_text(destination() / "launcher.json", R"({"enabled": []})");
  testing::write_text(destination() / "prefix/system.reg", "registry");
  // Covers exact names, other letter case, new files below prefix, and temporary names built
  // around a kept file's name. The variants in case are separate files only on a case-sensitive
  // file system, which this test needs.
  const std::vector<std::string> hostile{"eqdir.txt",
                                         "EQDIR.TXT",
                                         "launcher.json",
                                         "prefix/system.reg",
                                         "prefix/drive_c/run.bat",
                                         "Prefix/drive_c/run.bat",
                                         "client-download.zip",
                                         "eqgame.log",
                                         "digest-cache.bin",
                                         ".eqdir.txt.123.tmp",
                                         ".launcher.json.456.tmp"};
  for (const std::string& name : hostile) testing::write_text(source() / name, "from the host");
  testing::write_text(source() / "everquest_rof2/eqgame.exe", "MZ game");
  // Names that only resemble the launcher's are the client's own.
  testing::write_text(source() / "everquest_rof2/eqdir.txt", "client copy");
  // "prefixes.txt" begins with "prefix", so a rule that compared only the start of the name,
  // rather than the whole first path component, would wrongly skip it. The eqdir.txt above differs
  // from the launcher's only by its folder.
  testing::write_text(source() / "prefixes.txt", "client file");
  std::vector<std::string> entries = hostile;
  entries.insert(entries.end(),
                 {"everquest_rof2/eqgame.exe", "everquest_rof2/eqdir.txt", "prefixes.txt"});
  testing::zip_with_info_zip(source(), archive(), entries);

  ASSERT_TRUE(extract()) << extract().error().message;
  EXPECT_EQ(testing::read_text(destination() / "eqdir.txt"), "/home/player/eq");
  EXPECT_EQ(testing::read_text(destination() / "launcher.json"), R"({"enabled": []})");
  EXPECT_EQ(testing::read_text(destination() / "prefix/system.reg"), "registry");
  // "prefix/drive_c" checks that nothing new is added to the existing prefix folder, while
  // "Prefix" checks that no second folder differing only in case appears.
  for (const char* name :
       {"EQDIR.TXT", "prefix/drive_c", "Prefix", "client-download.zip", "eqgame.log",
        "digest-cache.bin", ".eqdir.txt.123.tmp", ".launcher.json.456.tmp"}) {
    EXPECT_FALSE(fs::exists(destination() / name)) << name;
  }
  EXPECT_EQ(testing::read_text(destination() / "everquest_rof2/eqgame.exe"), "MZ game");
  EXPECT_EQ(testing::read_text(destination() / "everquest_rof2/eqdir.txt"), "client copy");
  EXPECT_EQ(testing::read_text(destination() / "prefixes.txt"), "client file");
}

TEST_F(ClientArchiveTest, ReportsEveryMoreThan32MiBWithTheEntryIndexAndOverwrites) {
  // Made with libzip: three 20 MiB entries; only the second crosses the 32 MiB mark.
  testing::write_text(destination() / "everquest_rof2/part1.bin", "older and longer content");
  // One repeated letter deflates to very little, so the archive is far smaller than 60 MiB. The
  // total expected below is therefore the unpacked size.
  const std::string block(20 * 1024 * 1024, 'z');
  int error = 0;
  zip_t* writer = zip_open(archive().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(writer, nullptr);
  for (const char* name :
       {"everquest_rof2/part0.bin", "everquest_rof2/part1.bin", "everquest_rof2/part2.bin"}) {
    // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
    // block must live until then, and one block can serve all three entries.
    zip_source_t* data = zip_source_buffer(writer, block.data(), block.size(), 0);
    ASSERT_GE(zip_file_add(writer, name, data, ZIP_FL_ENC_UTF_8), 0);
  }
  ASSERT_EQ(zip_close(writer), 0);

  ASSERT_TRUE(extract());
  for (const char* name : {"part0.bin", "part1.bin", "part2.bin"}) {
    EXPECT_EQ(testing::read_text(destination() / "everquest_rof2" / name), block) << name;
  }
  const std::uint64_t mebibytes_40 = 40 * 1024 * 1024;
  // Running totals are 20, 40 and 60 MiB. At 40 more than 32 MiB have passed since the start, so
  // an event is sent; at 60 only 20 MiB have passed since that event, so none follows. 40 of 60 is
  // 66.67 percent, cut to 66, and the 1 in "1 / 3 files" is the second entry's index counted from
  // zero.
  EXPECT_EQ(Json(events_.payloads).dump(), Json({{{"stage", "extracting"},
                                                  {"step", "client"},
                                                  {"received", mebibytes_40},
                                                  {"total", 60 * 1024 * 1024},
                                                  {"percent", 66},
                                                  {"detail", "1 / 3 files"}}})
                                               .dump());
}

// Entries are unpacked several at a time, yet the failure reported is the first one in the
// archive's order: the large second entry, damaged near its end, fails after the small third one,
// damaged too, has failed already. The game program, last, is not written.
TEST_F(ClientArchiveTest, ReportsTheFirstFailingEntryInOrderWhicheverFailsFirst) {
  std::string large(16 * 1024 * 1024, 'b');
  // The marker is 12 bytes long and starts 16 bytes before the end, so nearly all of the entry is
  // read before its checksum can turn out wrong.
  large.replace(large.size() - 16, 12, "late damage!");
  testing::write_text(source() / "everquest_rof2/a.txt", "first");
  testing::write_text(source() / "everquest_rof2/large.bin", large);
  testing::write_text(source() / "everquest_rof2/small.txt", "early damage");
  testing::write_text(source() / "everquest_rof2/eqgame.exe", "MZ game");
  // With sh -c the first argument after the script becomes $0, here the source folder, and the
  // rest become "$@". The option -0 stores the entries uncompressed, so their text can be found in
  // the archive and patched.
  ASSERT_EQ(testing::run_program(
                "/bin/sh", {"-c", "cd \"$0\" && exec zip -q -0 \"$@\"", source().string(),
                            archive().string(), "everquest_rof2/a.txt", "everquest_rof2/large.bin",
                            "everquest_rof2/small.txt", "everquest_rof2/eqgame.exe"})
                .exit_code,
            0);
  // Both patches keep the length and leave the recorded CRC as it was, so only the checksum
  // comparison can notice them.
  testing::patch_bytes(archive(), "late damage!", "late damage?");
  testing::patch_bytes(archive(), "early damage", "early damagf");

  EXPECT_EQ(extract().error().message,
            "extract " + (destination() / "everquest_rof2/large.bin").string() + ": CRC error");
  std::vector<std::string> left;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(destination() / "everquest_rof2")) {
    left.push_back(entry.path().filename().string());
  }
  // a.txt comes before the failing entry and stays. Neither damaged file is left behind, not even
  // in part, although large.bin was almost fully unpacked.
  EXPECT_EQ(left, std::vector<std::string>{"a.txt"});
}

TEST_F(ClientArchiveTest, UnpacksZip64AndEmptyArchives) {
  // zip writes a stream from standard input as a Zip64 entry named "-", with Zip64 end records.
  ASSERT_EQ(testing::run_program(
                "/bin/sh", {"-c", "printf 'zip64 body' | zip -q \"$0\" -", archive().string()})
                .exit_code,
            0);
  // Makes sure the zip program really wrote a Zip64 end record, whose signature this is. Otherwise
  // the test could pass on an ordinary archive and prove nothing about Zip64.
  ASSERT_NE(testing::read_text(archive()).find(std::string("PK\x06\x06", 4)), std::string::npos);
  ASSERT_TRUE(extract());
  EXPECT_EQ(testing::read_text(destination() / "-"), "zip64 body");

  // An archive without entries (libzip and zip write none, so its one record is written here)
  // unpacks nothing and succeeds.
  testing::write_text(archive(), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_TRUE(extract());
}

TEST_F(ClientArchiveTest, ErrorTextsNameTheStepAndThePath) {
  EXPECT_EQ(extract().error().message, "open zip: No such file or directory");

  testing::write_text(archive(), "not a zip at all, just some text that is long enough to scan");
  EXPECT_EQ(extract().error().message, "read archive: Not a zip archive");

  testing::write_text(source() / "everquest_rof2/eqgame.exe", "MZ game");
  testing::write_text(source() / "everquest_rof2/secret.txt", "hidden");
  fs::remove(archive());
  testing::zip_with_info_zip(source(), archive(), {"everquest_rof2/eqgame.exe"});
  // zip adds to an archive that exists already, so secret.txt becomes the second entry, index 1 in
  // the error text.
  ASSERT_EQ(testing::run_program(
                "/bin/sh", {"-c", "cd \"$0\" && exec zip -q -P pw \"$1\" \"$2\"", source().string(),
                            archive().string(), "everquest_rof2/secret.txt"})
                .exit_code,
            0);
  // The encrypted second entry fails the first pass, before anything is written.
  EXPECT_EQ(extract().error().message, "scan entry 1: Encryption method not supported");
  EXPECT_FALSE(fs::exists(destination() / "everquest_rof2"));

  // A file where a folder must be, and a folder where a file must be.
  fs::remove(archive());
  testing::zip_with_info_zip(source(), archive(), {"everquest_rof2/eqgame.exe"});
  testing::write_text(destination() / "everquest_rof2", "");
  EXPECT_EQ(extract().error().message,
            "mkdir " + (destination() / "everquest_rof2").string() + ": Not a directory");
  fs::remove(destination() / "everquest_rof2");
  fs::create_directories(destination() / "everquest_rof2/eqgame.exe");
  EXPECT_EQ(
      extract().error().message,
      "create " + (destination() / "everquest_rof2/eqgame.exe").string() + ": Is a directory");

  // Damaged data: the stored bytes no longer match the recorded CRC.
  fs::remove_all(destination() / "everquest_rof2");
  // Without this, zip would update the old archive instead of starting a new one.
  fs::remove(archive());
  ASSERT_EQ(testing::run_program(
                "/bin/sh", {"-c", "cd \"$0\" && exec zip -q -0 \"$1\" \"$2\"", source().string(),
                            archive().string(), "everquest_rof2/eqgame.exe"})
                .exit_code,
            0);
  testing::patch_bytes(archive(), "MZ game", "MZ gamf");
  EXPECT_EQ(extract().error().message,
            "extract " + (destination() / "everquest_rof2/eqgame.exe").string() + ": CRC error");
}

}  // namespace
}  // namespace skarnwold
