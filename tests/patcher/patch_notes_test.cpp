// The changelog dialect, and get_patch_notes through the dispatcher over real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "game_folder_fixture.h"
#include "patcher/patcher.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;

// Checks which lines open a changelog entry, how a heading splits, what is kept of a body, and
// which changelog the command reads. The parser cases run on literal text; the command cases put
// files in a temporary home and go through the dispatcher. Both sides are compared in JSON form,
// so the same expected entries serve parser results and command answers.
std::vector<Json> as_json(const std::vector<PatchEntry>& entries) {
  std::vector<Json> values;
  for (const PatchEntry& entry : entries) values.push_back(Json(entry));
  return values;
}

Json entry(const char* date, const char* title, const char* body) {
  return Json(PatchEntry{date, title, body});
}

TEST(ParseChangelog, Headings) {
  struct Case {
    const char* text;
    std::vector<Json> entries;
  };
  // The bytes E2 80 94 are an em dash, and the first one splits a heading: "a — b — c" gives "a"
  // and "b — c", while a hyphen splits nothing. A heading needs a blank after ##, and text before
  // the first heading is dropped. The em space literal is broken in two because the E of "Em"
  // would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"## 2024-03-01 \xE2\x80\x94 Spring patch\n", {entry("2024-03-01", "Spring patch", "")}},
      {"## Hotfix", {entry("Hotfix", "", "")}},
      {"## 2024-03-01 - Hyphen only", {entry("2024-03-01 - Hyphen only", "", "")}},
      {"## a \xE2\x80\x94 b \xE2\x80\x94 c", {entry("a", "b \xE2\x80\x94 c", "")}},
      {"##\n##x\n# Title\n### Deeper", {}},
      {"## \nbody", {entry("", "", "body")}},
      {"##\xE2\x80\x83"
       "Em space is not a blank",
       {}},
      {"# Changelog\nIntro line\n\n## One\nfirst", {entry("One", "", "first")}},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(as_json(parse_changelog(row.text)), row.entries) << row.text;
  }
}

TEST(ParseChangelog, BodiesKeepInnerLinesAndTrimTheOuterOnes) {
  // Blank lines next to the headings go, while the one between the items and the indentation of "
  // - indented b" stay. The ### line is body text, not a new entry.
  const std::string text =
      "## One \xE2\x80\x94 First\n"
      "\n"
      "\n"
      "- item a\n"
      "\n"
      "  - indented b\n"
      "### Sub-heading\n"
      "\n"
      "## Two\n"
      "- item c\n";
  const std::vector<Json> expected = {
      entry("One", "First", "- item a\n\n  - indented b\n### Sub-heading"),
      entry("Two", "", "- item c"),
  };
  EXPECT_EQ(as_json(parse_changelog(text)), expected);

  // With CRLF endings an empty line still holds a carriage return. It must count as blank, and no
  // carriage return may be left in a title or body, for the result to be the same.
  std::string crlf;
  for (char letter : text) {
    if (letter == '\n') crlf += '\r';
    crlf += letter;
  }
  EXPECT_EQ(as_json(parse_changelog(crlf)), expected);
}

class PatchNotesTest : public GameFolderTest {};

TEST_F(PatchNotesTest, FirstEightEntriesOfTheGameFoldersChangelog) {
  std::string text = "# Changelog\n";
  for (int number = 1; number <= 10; ++number) {
    text += "## 2024-01-" + std::to_string(number) + " \xE2\x80\x94 Patch " +
            std::to_string(number) + "\n- change " + std::to_string(number) + "\n";
  }
  testing::write_text(game() / "CHANGELOG.md", text);
  // A lower-ranked changelog that must lose to the one in the game folder.
  testing::write_text(home_ / "skarnwold-dist/CHANGELOG.md", "## Not this one\n");
  Json notes = value_of("get_patch_notes");
  ASSERT_EQ(notes.size(), 8u);
  // Entries keep the file's order, so the first eight of the ten are answered, not the latest
  // dates.
  EXPECT_EQ(notes[0], entry("2024-01-1", "Patch 1", "- change 1"));
  EXPECT_EQ(notes[7], entry("2024-01-8", "Patch 8", "- change 8"));
}

// Files are added from the last candidate to the first and none is removed, so each step shows the
// new file winning over those already there.
TEST_F(PatchNotesTest, CandidatesAreTriedInOrder) {
  testing::write_text(home_ / "Games/everquest_rof2/CHANGELOG.md", "## Games\n");
  EXPECT_EQ(value_of("get_patch_notes"), Json::array({entry("Games", "", "")}));
  testing::write_text(home_ / "skarnwold-dist/CHANGELOG.md", "## Dist\n");
  EXPECT_EQ(value_of("get_patch_notes"), Json::array({entry("Dist", "", "")}));
  // A changelog without headings still wins and answers an empty list; the search does not go on
  // to the next candidate.
  testing::write_text(game() / "CHANGELOG.md", "no headings at all\n");
  EXPECT_EQ(value_of("get_patch_notes"), Json::array());
}

TEST_F(PatchNotesTest, Errors) {
  EXPECT_EQ(error_of("get_patch_notes"), "CHANGELOG.md not found");

  // The byte FF never occurs in valid UTF-8, so the file is found but refused as text.
  testing::write_text(game() / "CHANGELOG.md", "## Bad \xFF byte\n");
  EXPECT_TRUE(error_of("get_patch_notes").starts_with("read changelog: "));

  // A folder of that name exists, so it is chosen, and then cannot be read.
  fs::remove(game() / "CHANGELOG.md");
  fs::create_directory(game() / "CHANGELOG.md");
  // A readable candidate further down shows that a failed read is reported rather than passed
  // over.
  testing::write_text(home_ / "skarnwold-dist/CHANGELOG.md", "## Dist\n");
  EXPECT_EQ(error_of("get_patch_notes"), "read changelog: Is a directory");
}

TEST_F(PatchNotesTest, GameFolderErrorsPassUnchanged) {
  // A file where the data folder's parent must be: the game folder cannot be resolved.
  fs::remove_all(home_ / "Library");
  testing::write_text(home_ / "Library", "");
  const std::string patch_notes_error = error_of("get_patch_notes");
  EXPECT_TRUE(patch_notes_error.starts_with("create data dir: ")) << patch_notes_error;
  // Both commands must give the identical text, so neither may put a prefix of its own before the
  // game folder's error.
  EXPECT_EQ(error_of("verify_install"), patch_notes_error);
}

}  // namespace
}  // namespace skarnwold
