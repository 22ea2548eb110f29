/*
 * Runs get_last_character against a temporary home and checks which `<name>_Skarnwold.ini` entry
 * of the game folder it reports. Each test builds its own WhiskyHome, lays out entries with chosen
 * modification times, invokes the command and compares the answer with the JSON that last()
 * builds, or with null or an error text. The steps of a test build on one disk: in the first, each
 * added match is newer than the one before, so their order matters.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "whisky_home.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::WhiskyHome;

// Sets the entry's own modification time (a link's, not its target's).
void set_time(const fs::path& path, std::int64_t seconds, long nanoseconds = 0) {
  const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                             {static_cast<time_t>(seconds), nanoseconds}};
  // Following links would fail here for a dangling one. A failed ASSERT leaves only this helper;
  // the calling test runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void character_file(const fs::path& path, std::int64_t seconds, long nanoseconds = 0) {
  testing::write_text(path, "[Settings]\n");
  // Must come after the write, which itself sets the modification time to now.
  set_time(path, seconds, nanoseconds);
}

Json last(const std::string& name, std::uint64_t seconds) {
  return {{"name", name}, {"server", "Skarnwold"}, {"last_played_unix", seconds}};
}

constexpr std::int64_t ten_o_clock = 1'700'000'000;
constexpr std::int64_t eleven_o_clock = ten_o_clock + 3600;

TEST(LastCharacter, NewestCharacterFileWinsAndOtherNamesArePassedOver) {
  WhiskyHome mac;
  character_file(mac.game() / "Aldric_Skarnwold.ini", ten_o_clock);
  // 0.9 s past the hour: an answer rounded to the nearest second would be eleven_o_clock + 1.
  character_file(mac.game() / "Brenna_Skarnwold.ini", eleven_o_clock, 900'000'000);
  // Newer, but not character files of this server.
  for (const std::string name :
       {"UI_Brenna_Skarnwold.ini", "Brenna_Skarnwold.ini.bak", "Brenna.bak_Skarnwold.ini",
        "brenna_skarnwold.ini", "Brenna_OtherServer.ini", "Brenna_Skarnwold.INI",
        "Bad\xff_Skarnwold.ini"}) {
    // A minute newer than Brenna, so a single one wrongly accepted would win. The variants in
    // letter case need a case-sensitive file system; elsewhere they would name Brenna's own file
    // and move its time.
    character_file(mac.game() / name, eleven_o_clock + 60);
  }
  testing::InvokeOutcome found = mac.invoke("get_last_character");
  ASSERT_EQ(found.exit_code, 0) << found.out << found.err;
  // The fraction of a second is dropped.
  EXPECT_EQ(found.answer, last("Brenna", eleven_o_clock));

  // Within the same second the fraction decides.
  character_file(mac.game() / "Cara_Skarnwold.ini", eleven_o_clock, 900'000'001);
  EXPECT_EQ(mac.invoke("get_last_character").answer, last("Cara", eleven_o_clock));

  // A folder counts like a file, and so does a link, by its own time (here a dangling one).
  fs::create_directories(mac.game() / "Dain_Skarnwold.ini");
  set_time(mac.game() / "Dain_Skarnwold.ini", eleven_o_clock + 1);
  EXPECT_EQ(mac.invoke("get_last_character").answer, last("Dain", eleven_o_clock + 1));
  fs::create_symlink(mac.game() / "gone", mac.game() / "Eryn_Skarnwold.ini");
  set_time(mac.game() / "Eryn_Skarnwold.ini", eleven_o_clock + 2);
  EXPECT_EQ(mac.invoke("get_last_character").answer, last("Eryn", eleven_o_clock + 2));

  // The bare suffix is a character with an empty name.
  character_file(mac.game() / "_Skarnwold.ini", eleven_o_clock + 3);
  EXPECT_EQ(mac.invoke("get_last_character").answer, last("", eleven_o_clock + 3));
}

TEST(LastCharacter, FirstListedWinsATieAndTimesBeforeTheEpochAreZero) {
  WhiskyHome mac;
  for (const char* name : {"Ash_Skarnwold.ini", "Birch_Skarnwold.ini", "Cedar_Skarnwold.ini"}) {
    // All three share one time, 250 ns after second -5, still before the epoch. The expected
    // seconds are unsigned, so the answer must be 0 and not a wrapped huge number.
    character_file(mac.game() / name, -5, 250);
  }
  std::string first_listed;
  DIR* listing = ::opendir(mac.game().c_str());
  ASSERT_NE(listing, nullptr);
  // readdir promises no sorted order, so the expected winner is read from the folder itself, which
  // must stay unchanged until the invoke.
  while (const dirent* entry = ::readdir(listing)) {
    if (std::string_view(entry->d_name).ends_with("_Skarnwold.ini")) {
      first_listed = entry->d_name;
      break;
    }
  }
  ::closedir(listing);
  // "_Skarnwold.ini" has 14 characters: "Ash_Skarnwold.ini" has 17, which leaves "Ash".
  const std::string name = first_listed.substr(0, first_listed.size() - 14);
  EXPECT_EQ(mac.invoke("get_last_character").answer, last(name, 0));
}

TEST(LastCharacter, NothingToFindIsNullAndAnUnlistableFolderIsAnError) {
  WhiskyHome mac;
  testing::InvokeOutcome no_folder = mac.invoke("get_last_character");
  EXPECT_EQ(no_folder.exit_code, 0);
  EXPECT_EQ(no_folder.answer, nullptr);

  testing::write_text(mac.game() / "eqgame.exe", "MZ");
  testing::write_text(mac.game() / "Brenna_OtherServer.ini", "");
  testing::InvokeOutcome no_match = mac.invoke("get_last_character");
  EXPECT_EQ(no_match.exit_code, 0);
  EXPECT_EQ(no_match.answer, nullptr);

  // An override naming a regular file: it exists, but cannot be listed.
  fs::remove_all(mac.game());
  testing::write_text(mac.home() / "not-a-folder", "");
  testing::write_text(mac.data() / "eqdir.txt", (mac.home() / "not-a-folder").string());
  // Unlike the two null answers with exit code 0, this one exits with 1 and answers with the
  // system's text for ENOTDIR.
  testing::InvokeOutcome unlistable = mac.invoke("get_last_character");
  EXPECT_EQ(unlistable.exit_code, 1);
  EXPECT_EQ(unlistable.answer, "read eq dir: Not a directory");
}

}  // namespace
}  // namespace skarnwold
