// The manifest reader, the out-of-date test over real files, and the temporary file names.
#include "patcher/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/sha256.h"
#include "net/download.h"
#include "patcher/patcher.h"
#include "test_support.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;

// Feeds literal JSON to the parser and checks the parsed fields or the error text, then turns to
// real files in a temporary folder, judging each against a manifest entry built from chosen
// content. The parser cases share this head, two required members without their braces, so that a
// case spells out only the members it is about. Path rules have a test of their own because
// parsing does not apply them to deletions: a delete entry of ../x is read as it stands, while the
// selection skips a file entry that leaves the game folder.
constexpr const char* valid_head = R"("version": "1.2", "patch_url_base": "https://h/files")";

// Empty members add no comma, so manifest_with("") is well-formed JSON that merely lacks files.
// Naming a member of the head again, such as version, produces a duplicate key.
std::string manifest_with(const std::string& members) {
  return "{" + std::string(valid_head) + (members.empty() ? "" : ", " + members) + "}";
}

// The first size, 1125899906842624, is 2^50, the largest that is accepted, so this case holds the
// upper bound from below.
TEST(ParseManifest, ReadsEveryMemberInOrderAndIgnoresUnknownOnes) {
  Result<Manifest> manifest = parse_manifest(R"({
    "extra": {"anything": [1, 2]}, "version": "1.2", "patch_url_base": "https://h/files",
    "files": [
      {"path": "b/eqgame.exe", "sha256": "AB", "size": 1125899906842624, "note": null},
      {"path": "a.txt", "sha256": "cd", "size": 0}
    ],
    "delete": ["old.dll", "../x"]})");
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->version, "1.2");
  EXPECT_EQ(manifest->patch_url_base, "https://h/files");
  ASSERT_EQ(manifest->files.size(), 2u);
  // Comparing the JSON forms checks path, digest and size at once. The digest stays "AB" as
  // written: parsing does not fold case, which is left to the digest comparison.
  EXPECT_EQ(Json(manifest->files[0]), Json(ManifestFile{"b/eqgame.exe", "AB", 1125899906842624u}));
  EXPECT_EQ(manifest->files[1].path, "a.txt");
  EXPECT_EQ(manifest->delete_paths, (std::vector<std::string>{"old.dll", "../x"}));

  // An absent delete member means an empty list; a null one is an error, as the next test shows.
  Result<Manifest> without_delete = parse_manifest(manifest_with(R"("files": [])"));
  ASSERT_TRUE(without_delete) << without_delete.error().message;
  EXPECT_TRUE(without_delete->files.empty());
  EXPECT_TRUE(without_delete->delete_paths.empty());
}

TEST(ParseManifest, RejectsWhatIsNotStrictlyAManifest) {
  // Left open after the digest, so each case supplies its own size and then closes the object and
  // the array.
  const std::string file_head = R"("files": [{"path": "a", "sha256": "00", )";
  // A size must be written as a plain whole number: 1e3 and 1.0 are refused although their values
  // are whole, and 18446744073709551616 is 2^64, one more than 64 bits can hold. The rest cover
  // duplicate and missing members, wrong types, a top level that is no object, and text that
  // breaks off.
  const std::string rejected[] = {
      manifest_with(R"("files": [], "delete": null)"),
      manifest_with(file_head + R"("size": -1}])"),
      manifest_with(file_head + R"("size": 1.5}])"),
      manifest_with(file_head + R"("size": 1e3}])"),
      manifest_with(file_head + R"("size": 1.0}])"),
      manifest_with(file_head + R"("size": 18446744073709551616}])"),
      manifest_with(file_head + R"("size": "12"}])"),
      manifest_with(file_head + R"("size": null}])"),
      manifest_with(file_head + R"("size": 1, "size": 1}])"),
      manifest_with(R"("files": [{"path": "a", "size": 1}])"),
      manifest_with(R"("files": [{"path": 7, "sha256": "00", "size": 1}])"),
      manifest_with(R"("files": ["a"])"),
      manifest_with(R"("files": {})"),
      manifest_with(R"("files": [], "delete": [1])"),
      manifest_with(R"("files": [], "version": "again")"),
      manifest_with(""),
      R"({"patch_url_base": "x", "files": []})",
      R"({"version": null, "patch_url_base": "x", "files": []})",
      R"([])",
      R"({"version": "1", )",
  };
  for (const std::string& text : rejected) {
    Result<Manifest> manifest = parse_manifest(text);
    EXPECT_FALSE(manifest) << text;
    // The expectation above does not stop the loop, so the error is read only when there is one.
    if (!manifest) {
      EXPECT_FALSE(manifest.error().message.empty());
    }
  }
  EXPECT_EQ(parse_manifest(manifest_with(R"("files": [], "delete": null)")).error().message,
            "invalid type for `delete`: null, expected an array");
}

TEST(ParseManifest, RefusesASizeBeyondAnyRealFile) {
  // 2^50 + 1 and 2^64 - 1: above the bound; the largest size read is 2^50 (the test above).
  for (const char* size : {"1125899906842625", "18446744073709551615"}) {
    // The size is spliced in as bare digits, so the parser sees a JSON number. Both values fit in
    // 64 unsigned bits, so it is the bound that refuses them, not the number's range.
    Result<Manifest> manifest = parse_manifest(manifest_with(
        std::string(R"("files": [{"path": "a", "sha256": "00", "size": )") + size + "}]"));
    ASSERT_FALSE(manifest) << size;
    // The message gives the entry's index and repeats the size digit for digit; passing 2^64 - 1
    // through a double would already change it.
    EXPECT_EQ(manifest.error().message, std::string("files[0]: `size` ") + size +
                                            " is larger than any real file (at most "
                                            "1125899906842624 bytes)");
  }
}

TEST(ManifestPaths, OnlyRelativePathsWithoutParentStepsOrNulAreUsable) {
  // Only a whole component equal to ".." is a parent step, so "..a", "b.." and "..." are ordinary
  // names. A backslash does not separate components, which makes a\..\b a single name.
  for (const char* usable : {"eqgame.exe", "a/b/c.txt", "with space.txt", "..a/b..", "./x", "a/./b",
                             "...", "a\\..\\b"}) {
    EXPECT_TRUE(is_usable_manifest_path(usable)) << usable;
  }
  // String views carry the explicit length 3 that keeps the NUL inside "a\0b"; as a C string it
  // would end after "a" and be usable. The path a/.. is refused even though it would not leave the
  // folder.
  for (std::string_view unusable :
       {std::string_view("/etc/passwd"), std::string_view("//x"), std::string_view(".."),
        std::string_view("../x"), std::string_view("a/../../x"), std::string_view("a/.."),
        std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_usable_manifest_path(unusable)) << unusable;
  }
}

TEST(Digests, MatchByLengthAndAsciiCase) {
  const std::string digest = sha256_hex("abc");
  std::string upper = digest;
  for (char& letter : upper) letter = static_cast<char>(std::toupper(letter));
  EXPECT_TRUE(digests_match(digest, upper));
  // A SHA-256 digest is 64 hex digits; 63 matching ones must not pass as a prefix, nor may a
  // trailing blank be trimmed away.
  EXPECT_FALSE(digests_match(digest, digest.substr(0, 63)));
  EXPECT_FALSE(digests_match(digest, digest + " "));
  EXPECT_FALSE(digests_match(digest, ""));
}

// A folder is a dependable unreadable path: reading it fails whatever rights the test runs with,
// unlike a file with its permissions removed.
TEST(Sha256Of, ErrorNamesThePath) {
  testing::TempDir folder;
  Result<std::string> digest = sha256_of(folder.path());
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message, "read " + folder.path().string() + ": Is a directory");
}

class NeedsUpdateTest : public ::testing::Test {
 protected:
  // Digest and size come from the content passed in, never from the disk, so an entry can
  // deliberately disagree with the file of that name.
  ManifestFile describe(const std::string& path, const std::string& content) {
    return ManifestFile{path, sha256_hex(content), content.size()};
  }
  testing::TempDir game_;
};

TEST_F(NeedsUpdateTest, JudgesBySizeThenDigest) {
  // "hellp" is as long as "hello", so only the digest can tell them apart; "hell" has 4 bytes
  // against 5 and already differs in size.
  testing::write_text(game_ / "same.txt", "hello");
  testing::write_text(game_ / "other.txt", "hellp");
  testing::write_text(game_ / "short.txt", "hell");
  fs::create_directory(game_ / "folder");
  fs::create_symlink(game_ / "same.txt", game_ / "link.txt");
  fs::create_symlink(game_ / "nowhere", game_ / "dangling.txt");

  ManifestFile upper_case = describe("same.txt", "hello");
  for (char& letter : upper_case.sha256) letter = static_cast<char>(std::toupper(letter));
  ManifestFile short_digest = describe("same.txt", "hello");
  short_digest.sha256.pop_back();
  ManifestFile folder = describe("folder", "");
  folder.size = fs::file_size(game_ / "same.txt");  // irrelevant: a folder cannot be read

  struct Case {
    ManifestFile file;
    bool outdated;
  };
  // Whatever cannot be confirmed as current counts as outdated: a missing file, a dangling link, a
  // folder or a digest one digit short. A link to a matching file is followed and counts as
  // current.
  const Case cases[] = {
      {describe("same.txt", "hello"), false},   {upper_case, false},
      {describe("link.txt", "hello"), false},   {short_digest, true},
      {describe("other.txt", "hello"), true},   {describe("short.txt", "hello"), true},
      {describe("missing.txt", "hello"), true}, {describe("dangling.txt", "hello"), true},
      {describe("folder", "hello"), true},      {folder, true},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(needs_update(game_.path(), row.file), row.outdated) << row.file.path;
  }
}

TEST_F(NeedsUpdateTest, SelectionKeepsManifestOrderDuplicatesAndSkipsUnusablePaths) {
  // Enough files of varied sizes that several threads take part and finish out of order.
  std::vector<ManifestFile> files;
  std::vector<std::string> expected;
  for (int index = 0; index < 40; ++index) {
    const std::string name = "f" + std::to_string(index);
    // Sizes run unevenly: index 0 gives an empty file, index 37 gives 293003 bytes and index 38
    // only 922, so a later file can well be finished before an earlier one.
    const std::string content(static_cast<std::size_t>((index * 7919) % 300000), 'x');
    testing::write_text(game_ / name, content);
    ManifestFile file = describe(name, content);
    if (index % 3 == 0) {
      // Changing one digit keeps the digest's length and the file's size, so these files are told
      // apart only by hashing their content.
      file.sha256[0] = file.sha256[0] == '0' ? '1' : '0';
      expected.push_back(name);
    }
    files.push_back(file);
  }
  // The same entry twice must be selected twice; nothing is merged.
  files.push_back(describe("missing", "m"));
  files.push_back(describe("missing", "m"));
  expected.push_back("missing");
  expected.push_back("missing");
  // This file exists with other content than its entry describes, and the absolute path below
  // names no file. Both would be selected as outdated if their paths were not refused first.
  testing::write_text(game_.path().parent_path() / "outside-file", "o");
  files.push_back(describe("../outside-file", "changed"));
  files.push_back(describe((game_ / "absolute").string(), "a"));

  std::vector<std::string> selected;
  for (const ManifestFile& file : select_out_of_date(game_.path(), files)) {
    selected.push_back(file.path);
  }
  EXPECT_EQ(selected, expected);
  EXPECT_TRUE(select_out_of_date(game_.path(), {}).empty());
}

// The whole name is kept, so that two files of one folder never share a temporary name.
TEST(TemporaryFilePath, KeepsTheWholeName) {
  struct Case {
    const char* target;
    const char* temporary;
  };
  // Replacing the extension instead of appending would give zone.s3d and zone.eqg the same
  // temporary name. A trailing dot is kept too, hence the two dots in a row.
  const Case cases[] = {
      {"/g/eqgame.exe", "/g/eqgame.exe.skarnwold-tmp"},
      {"/g/maps/zone.s3d", "/g/maps/zone.s3d.skarnwold-tmp"},
      {"/g/maps/zone.eqg", "/g/maps/zone.eqg.skarnwold-tmp"},
      {"/g/a/archive.tar.gz", "/g/a/archive.tar.gz.skarnwold-tmp"},
      {"/g/README", "/g/README.skarnwold-tmp"},
      {"/g/.hidden", "/g/.hidden.skarnwold-tmp"},
      {"/g/.hidden.ini", "/g/.hidden.ini.skarnwold-tmp"},
      {"/g/trailing.", "/g/trailing..skarnwold-tmp"},
      {"/g/with space.txt", "/g/with space.txt.skarnwold-tmp"},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(temporary_file_path(row.target), fs::path(row.temporary)) << row.target;
  }
}

}  // namespace
}  // namespace skarnwold
