// Writing client files from chunks the disk already holds, without a patch host: the player's stop
// and the order of what is made durable.
#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/chunker.h"
#include "base/sha256.h"
#include "store/patch_files.h"
#include "test_support.h"

namespace skarnwold::store {
namespace {
namespace fs = std::filesystem;
using testing::random_bytes;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A file of the index as the publishing tool would describe `bytes` (each chunk stored as it is).
IndexFile file_of(const std::string& path, std::string_view bytes) {
  IndexFile file{.path = path, .size = bytes.size(), .sha256 = sha256_hex(bytes)};
  std::size_t offset = 0;
  for (const std::size_t size : chunk_sizes(bytes)) {
    const auto length = static_cast<std::uint32_t>(size);
    file.chunks.push_back({sha256_hex(bytes.substr(offset, size)), length, length});
    offset += size;
  }
  return file;
}

class PatchFilesTest : public ::testing::Test {
 protected:
  ChunkPatchOptions options() {
    return {.game_folder = folder_ / "game",
            .staging = folder_ / "staging",
            .addresses = {"https://127.0.0.1:1/"},
            .lead = "The game files could not be updated",
            .cancelled_text = "Stopped."};
  }
  fs::path game() const { return folder_ / "game"; }

  TempDir folder_;
};

// A large file made entirely of chunks another file holds needs no transfer at all; the player's
// stop still ends it between two chunks, and nothing of it takes its name.
TEST_F(PatchFilesTest, CancelStopsAFileBuiltFromTheDiskBetweenChunks) {
  const std::string bytes = random_bytes(6'000'000, 1);
  write_text(game() / "old.bin", bytes);
  CancelFlag cancel;
  ChunkPatchOptions patch = options();
  patch.client_options.cancel = &cancel;
  patch.on_progress = [&](const ChunkProgress&) { cancel.cancel(); };
  const Result<ChunkPatchSummary> patched =
      patch_files({file_of("old.bin", bytes), file_of("copy.bin", bytes)}, patch);
  ASSERT_FALSE(patched);
  EXPECT_EQ(patched.error().message, "Stopped.");
  EXPECT_FALSE(fs::exists(game() / "copy.bin"));
  EXPECT_EQ(read_text(game() / "old.bin"), bytes);
}

// Files written whole wait to share one flush of the disk before they take their names; a later
// file that takes its chunks from the new version of one still waiting reads them from its
// temporary part, and every file ends whole under its name, with no temporary part left.
TEST_F(PatchFilesTest, FilesWaitingForTheirFlushServeTheFilesAfterThem) {
  const std::string old_x = random_bytes(700'000, 3);
  const std::string old_y = random_bytes(500'000, 4);
  write_text(game() / "x.bin", old_x);
  write_text(game() / "y.bin", old_y);
  std::vector<std::string> placed;
  ChunkPatchOptions patch = options();
  patch.on_placed = [&](const IndexFile& file, int) { placed.push_back(file.path); };
  // "a" takes x's old bytes; "b" the same bytes, from a's new version; x then takes y's bytes.
  const Result<ChunkPatchSummary> patched =
      patch_files({file_of("a.bin", old_x), file_of("b.bin", old_x), file_of("x.bin", old_y),
                   file_of("y.bin", old_y)},
                  patch);
  ASSERT_TRUE(patched) << patched.error().message;
  EXPECT_EQ(patched->files_written, 3u);
  EXPECT_EQ(read_text(game() / "a.bin"), old_x);
  EXPECT_EQ(read_text(game() / "b.bin"), old_x);
  EXPECT_EQ(read_text(game() / "x.bin"), old_y);
  EXPECT_EQ(read_text(game() / "y.bin"), old_y);
  EXPECT_EQ(placed, (std::vector<std::string>{"a.bin", "b.bin", "x.bin", "y.bin"}));
  for (const auto& entry : fs::directory_iterator(game())) {
    EXPECT_FALSE(entry.path().filename().string().find("skarnwold") != std::string::npos)
        << entry.path();
  }
}

// A mod pack links its top-level folders into the game folder, each an absolute link to the pack's
// own folder. A release that adds a file under such a folder is refused in words that say what to
// do, and the pack's folder gets nothing.
TEST_F(PatchFilesTest, AFileUnderAFolderThatAModPackLinkedIsRefusedInWords) {
  const std::string bytes = random_bytes(100'000, 2);
  write_text(game() / "x.bin", bytes);
  fs::create_directories(game() / "_mods/pack/Resources");
  fs::create_symlink(game() / "_mods/pack/Resources", game() / "Resources");
  const Result<ChunkPatchSummary> patched =
      patch_files({file_of("x.bin", bytes), file_of("Resources/new.bin", bytes)}, options());
  ASSERT_FALSE(patched);
  EXPECT_TRUE(patched.error().message.starts_with(
      "The game files could not be updated. The update adds \"Resources/new.bin\", but "
      "\"Resources\" in the game folder is a link to another folder, as a mod pack makes. Switch "
      "off the mod pack that links it, then press Retry."))
      << patched.error().message;
  EXPECT_TRUE(fs::is_empty(game() / "_mods/pack/Resources"));
}

}  // namespace
}  // namespace skarnwold::store
