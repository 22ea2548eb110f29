// The files a signed release deletes go only once the update has put every file in place: an
// update that stops leaves the game folder as it was, deletions included.
#include <gtest/gtest.h>

#include "signed_host_fixture.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;

TEST_F(SignedHostTest, AReleasesDeletionsWaitForEveryFileInPlace) {
  publish();
  ASSERT_EQ(call("apply_updates").kind, Answer::Kind::value);
  testing::write_text(game() / "Resources/old.txt", "old");
  testing::write_text(client_ / "Resources/new.txt", testing::random_bytes(20'000, 4));
  publish({"--delete", "Resources/old.txt"});
  // The new file's only chunk is missing: the update stops before it is in place.
  const std::string new_file = testing::read_text(client_ / "Resources/new.txt");
  fs::path missing;
  for (const auto& entry : fs::recursive_directory_iterator(host_ / host_layout::store_chunks)) {
    if (entry.is_regular_file() && entry.path().filename() == sha256_hex(new_file)) {
      missing = entry.path();
    }
  }
  ASSERT_FALSE(missing.empty());
  const std::string chunk_name = fs::relative(missing, host_).string();
  break_at("host", chunk_name, {.status = 404});
  EXPECT_EQ(call("apply_updates").kind, Answer::Kind::error);
  EXPECT_EQ(testing::read_text(game() / "Resources/old.txt"), "old");

  mend();
  ASSERT_EQ(call("apply_updates").kind, Answer::Kind::value);
  EXPECT_FALSE(fs::exists(game() / "Resources/old.txt"));
  EXPECT_EQ(testing::read_text(game() / "Resources/new.txt"), new_file);
}

}  // namespace
}  // namespace skarnwold
