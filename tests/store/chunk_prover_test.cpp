// The prover and the writer together, fed objects as the transfers hand them on: a file whose
// every chunk was proven holds exactly the index's bytes, and a chunk that fails its proof never
// reaches a file.
#include "store/chunk_prover.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/chunker.h"
#include "base/sha256.h"
#include "base/zstd.h"
#include "net/download.h"
#include "store/file_writer.h"
#include "store/index.h"
#include "test_support.h"

namespace skarnwold::store {
namespace {
namespace fs = std::filesystem;
using testing::random_bytes;
using testing::read_text;
using testing::TempDir;

// A file of the index as the publishing tool describes `bytes`, with its chunk objects.
struct Published {
  IndexFile file;
  std::vector<std::string> objects;
};

Published publish(const std::string& path, std::string_view bytes) {
  Published published{.file = {.path = path, .size = bytes.size(), .sha256 = sha256_hex(bytes)}};
  ZstdCompressor compressor;
  std::size_t offset = 0;
  for (const std::size_t size : chunk_sizes(bytes)) {
    const std::string_view chunk = bytes.substr(offset, size);
    published.objects.push_back(chunk_object(chunk, compressor).value());
    published.file.chunks.push_back({sha256_hex(chunk), static_cast<std::uint32_t>(size),
                                     static_cast<std::uint32_t>(published.objects.back().size())});
    offset += size;
  }
  return published;
}

struct Outcome {
  WriterEnd end = WriterEnd::written;
  std::optional<std::size_t> damaged;
  std::size_t refetches = 0;
};

// Writes `files` into an empty game folder from `objects` (one per fetch of the plan, in order),
// through a prover whose refetch answers `again` for every chunk; `before_drop` sees the game
// folder before the writer drops a damaged file's part.
Outcome write_through_prover(const fs::path& game_folder, const std::vector<IndexFile>& files,
                             const std::vector<std::string>& objects,
                             const std::optional<std::string>& again,
                             const std::function<void()>& before_drop = {}) {
  fs::create_directories(game_folder);
  const BeneathFolder game = BeneathFolder::open(game_folder).value();
  const PatchPlan plan = plan_patch(files, std::vector<FileOnDisk>(files.size()), {});
  EXPECT_EQ(plan.to_fetch.size(), objects.size());
  ChunkQueue arrived(1 << 20);
  ChunkQueue proven(1 << 20);
  Outcome outcome;
  ChunkProver prover(plan, arrived, proven, [&](std::size_t, const std::string& address) {
    EXPECT_EQ(address, "https://host/");
    ++outcome.refetches;
    return again;
  });
  const FileWriterOptions options{
      .game = &game, .game_folder = game_folder, .staging = game_folder / "../staging"};
  FileWriter writer(files, plan, options, proven);
  std::thread proving([&] { prover.run(); });
  std::thread writing([&] {
    outcome.end = writer.run();
    proven.refuse();
    arrived.refuse();
  });
  for (std::size_t index = 0; index < objects.size(); ++index) {
    if (!arrived.push(
            {.fetch = plan.to_fetch[index], .bytes = objects[index], .address = "https://host/"})) {
      break;
    }
  }
  arrived.close();
  proving.join();
  writing.join();
  outcome.damaged = prover.damaged();
  if (outcome.damaged) {
    if (before_drop) before_drop();
    writer.drop_current();
  }
  return outcome;
}

class ChunkProverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = publish("first.bin", first_bytes_);
    second_ = publish("maps/second.bin", second_bytes_);
    ASSERT_GT(second_.objects.size(), 3u);
  }
  std::vector<std::string> objects() const {
    std::vector<std::string> all = first_.objects;
    all.insert(all.end(), second_.objects.begin(), second_.objects.end());
    return all;
  }
  fs::path game() const { return folder_ / "game"; }

  TempDir folder_;
  // Compressible and not: the objects are zstd frames and stored bytes both.
  const std::string first_bytes_ = std::string(300'000, 'a') + random_bytes(200'000, 1);
  const std::string second_bytes_ = random_bytes(900'000, 2);
  Published first_;
  Published second_;
};

// The writer never hashes a whole file: what it wrote must still be, byte for byte, the file the
// index signs.
TEST_F(ChunkProverTest, FilesWhoseChunksWereAllProvenHaveTheIndexDigest) {
  const Outcome outcome =
      write_through_prover(game(), {first_.file, second_.file}, objects(), std::nullopt);
  EXPECT_EQ(outcome.end, WriterEnd::written);
  EXPECT_FALSE(outcome.damaged);
  EXPECT_EQ(outcome.refetches, 0u);
  EXPECT_EQ(sha256_hex(read_text(game() / "first.bin")), first_.file.sha256);
  EXPECT_EQ(sha256_hex(read_text(game() / "maps/second.bin")), second_.file.sha256);
}

// A damaged object (a flipped byte, one cut short, another chunk's object) is asked for again; when
// the next address sends it whole the file is whole, and when no address does, the files before it
// stay written and not one byte of it reaches a file.
TEST_F(ChunkProverTest, AChunkThatFailsItsProofNeverReachesAFile) {
  const std::size_t bad = first_.objects.size() + 2;
  const std::string whole = objects()[bad];
  const std::vector<std::pair<std::string, std::string>> damages = {
      {"a flipped byte",
       [&] {
         std::string flipped = whole;
         flipped[flipped.size() / 2] ^= 1;
         return flipped;
       }()},
      {"cut short", whole.substr(0, whole.size() - 1)},
      {"another chunk's object", objects()[bad + 1]},
  };
  std::uint64_t before_bad = 0;
  for (std::size_t chunk = 0; chunk < 2; ++chunk) before_bad += second_.file.chunks[chunk].size;
  const std::string chunk_bytes = second_bytes_.substr(before_bad, second_.file.chunks[2].size);
  for (const auto& [name, damaged] : damages) {
    SCOPED_TRACE(name);
    std::vector<std::string> sent = objects();
    sent[bad] = damaged;

    fs::remove_all(game());
    Outcome outcome = write_through_prover(game(), {first_.file, second_.file}, sent, chunk_bytes);
    EXPECT_EQ(outcome.end, WriterEnd::written);
    EXPECT_EQ(outcome.refetches, 1u);
    EXPECT_EQ(sha256_hex(read_text(game() / "maps/second.bin")), second_.file.sha256);

    fs::remove_all(game());
    const fs::path part = game() / temporary_file_path("maps/second.bin");
    outcome = write_through_prover(game(), {first_.file, second_.file}, sent, std::nullopt, [&] {
      // The part holds the chunks before the damaged one, and nothing after them.
      EXPECT_EQ(read_text(part), second_bytes_.substr(0, before_bad));
    });
    EXPECT_EQ(outcome.end, WriterEnd::starved);
    EXPECT_EQ(outcome.damaged, bad);
    EXPECT_EQ(read_text(game() / "first.bin"), first_bytes_);
    EXPECT_FALSE(fs::exists(game() / "maps/second.bin"));
    EXPECT_FALSE(fs::exists(part));
  }
}

}  // namespace
}  // namespace skarnwold::store
