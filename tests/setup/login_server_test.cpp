/*
 * Runs setup_eqhost through the command-line tool in a temporary home folder and compares
 * eqhost.txt byte for byte with the pinned text. The game folder is the default one unless
 * eqdir.txt in the data folder names another, so tests write that file before invoking. Failures
 * are checked by exit code and by an answer that names the failing step followed by the system's
 * error.
 */
#include <gtest/gtest.h>

#include "whisky_home.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::WhiskyHome;

// Both lines end in CRLF, and nothing may follow the second.
constexpr const char* pinned = "[LoginServer]\r\nHost=login.test:5999\r\n";

TEST(SetupEqhost, WritesExactlyTheTwoLinesAndReplacesAnythingThere) {
  WhiskyHome mac;
  testing::InvokeOutcome first = mac.invoke("setup_eqhost");
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(first.answer, nullptr);
  // The game folder did not exist: it is created with its parents.
  const std::string written = testing::read_text(mac.game() / "eqhost.txt");
  EXPECT_EQ(written, pinned);
  // 15 is "[LoginServer]" with its CRLF, 5 is "Host=", then 15 for the host and 2 for the last
  // CRLF: 37 bytes.
  EXPECT_EQ(written.size(), 15 + 5 + std::string("login.test:5999").size() + 2);
  EXPECT_EQ(mac.invoke("get_setup_state").answer["eqhost_set"], true);

  testing::write_text(mac.game() / "eqhost.txt",
                      "[LoginServer]\nHost=elsewhere:5999\nHost=more:1\n[Other]\nx=1\n");
  ASSERT_EQ(mac.invoke("setup_eqhost").exit_code, 0);
  EXPECT_EQ(testing::read_text(mac.game() / "eqhost.txt"), pinned);
}

TEST(SetupEqhost, WritesIntoTheOverrideFolderCreatingIt) {
  WhiskyHome mac;
  const fs::path chosen = mac.home() / "games/new/rof2";
  // The newline at the end must not become part of the folder name.
  testing::write_text(mac.data() / "eqdir.txt", chosen.string() + "\n");
  ASSERT_EQ(mac.invoke("setup_eqhost").exit_code, 0);
  EXPECT_EQ(testing::read_text(chosen / "eqhost.txt"), pinned);
}

TEST(SetupEqhost, Failures) {
  WhiskyHome mac;
  fs::create_directories(mac.game() / "eqhost.txt");
  testing::InvokeOutcome folder_in_the_way = mac.invoke("setup_eqhost");
  EXPECT_EQ(folder_in_the_way.exit_code, 1);
  EXPECT_EQ(folder_in_the_way.answer, "write eqhost: Is a directory");

  testing::write_text(mac.home() / "plain-file", "");
  // The parent of the chosen folder is a plain file, so creating the folder fails before any write
  // of eqhost.txt is tried.
  testing::write_text(mac.data() / "eqdir.txt", (mac.home() / "plain-file/rof2").string());
  fs::remove_all(mac.game());
  testing::InvokeOutcome through_a_file = mac.invoke("setup_eqhost");
  EXPECT_EQ(through_a_file.exit_code, 1);
  EXPECT_EQ(through_a_file.answer, "create eq dir: Not a directory");
}

}  // namespace
}  // namespace skarnwold
