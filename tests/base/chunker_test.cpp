// Content-defined chunking and the zstd frames of the chunk store.
#include "base/chunker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <numeric>
#include <random>
#include <set>

#include "base/sha256.h"
#include "base/zstd.h"
#include "test_support.h"

namespace skarnwold {
namespace {

// The standard fixes the output of mt19937_64, so a size and seed give the same bytes on every
// platform. The cut positions pinned in the first test below depend on that: changing this
// function changes its input and breaks the expected numbers.
std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  // Each generator word fills eight bytes, and the last one is cut short when the size is no
  // multiple of eight: 300 bytes take 37 whole words and four bytes of a 38th.
  for (std::size_t at = 0; at < size; at += 8) {
    const std::uint64_t word = generator();
    for (std::size_t byte = 0; byte < 8 && at + byte < size; ++byte) {
      // Shifting takes the low byte first whatever the machine's byte order; copying the word's
      // memory would not.
      bytes[at + byte] = static_cast<char>(word >> (8 * byte));
    }
  }
  return bytes;
}

// The digests of a byte string's chunks.
std::vector<std::string> chunk_digests(std::string_view data) {
  std::vector<std::string> digests;
  for (std::size_t size : chunk_sizes(data)) {
    // The view always begins at the next chunk: the digest takes its front, then remove_prefix
    // moves past it. The sizes were worked out beforehand from the whole data, so shrinking the
    // view does not affect them.
    digests.push_back(sha256_hex(data.substr(0, size)));
    data.remove_prefix(size);
  }
  return digests;
}

TEST(Chunker, SizesStayWithinTheLimitsAndAverageNearTheTarget) {
  const std::string data = random_bytes(32 * 1024 * 1024, 1);
  const std::vector<std::size_t> sizes = chunk_sizes(data);
  ASSERT_GT(sizes.size(), 1u);
  EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}), data.size());
  // The last chunk is left out because it is whatever remains at the end and may be shorter than
  // the minimum.
  for (std::size_t index = 0; index + 1 < sizes.size(); ++index) {
    EXPECT_GE(sizes[index], chunk_size_minimum);
    EXPECT_LE(sizes[index], chunk_size_maximum);
  }
  const double average = static_cast<double>(data.size()) / static_cast<double>(sizes.size());
  // For these 32 MiB the two bounds allow between 410 and 682 chunks.
  EXPECT_GT(average, 48.0 * 1024);
  EXPECT_LT(average, 80.0 * 1024);
  // The boundaries are part of the host's format: the same bytes must be cut the same way by
  // every launcher and tool ever built. These are the first cuts of this input.
  EXPECT_EQ(std::vector<std::size_t>(sizes.begin(), sizes.begin() + 4),
            (std::vector<std::size_t>{80550, 75445, 71616, 66276}));
}

TEST(Chunker, DataWithoutVarietyIsCutAtTheMaximum) {
  // Zero bytes offer no boundary, so only the maximum ends a chunk. The expected list adds up to
  // the 1048581 input bytes only when that maximum is 262144.
  const std::vector<std::size_t> sizes = chunk_sizes(std::string(1024 * 1024 + 5, '\0'));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{chunk_size_maximum, chunk_size_maximum,
                                             chunk_size_maximum, chunk_size_maximum, 5}));
  EXPECT_EQ(chunk_sizes(std::string(100, 'x')), std::vector<std::size_t>{100});
  // Empty data gives no chunk at all, not one chunk of size zero.
  EXPECT_TRUE(chunk_sizes("").empty());
}

// An edit changes only the chunks around it: every chunk of the old data that does not touch the
// edit appears unchanged in the new data.
TEST(Chunker, AnEditMovesOnlyNearbyBoundaries) {
  const std::string original = random_bytes(8 * 1024 * 1024, 2);
  const std::size_t middle = original.size() / 2 + 12345;
  struct Edit {
    const char* name;
    std::string data;
  };
  // The insertions and the deletion shift all that follows them, while the overwrite keeps later
  // offsets. The single byte at the start is the hardest on a cutter that goes by offset: every
  // later byte moves by one, so fixed-size blocks would all differ.
  const std::vector<Edit> edits = {
      {"insertion", original.substr(0, middle) + random_bytes(1000, 3) + original.substr(middle)},
      {"deletion", original.substr(0, middle) + original.substr(middle + 5000)},
      {"overwrite",
       original.substr(0, middle) + random_bytes(300, 4) + original.substr(middle + 300)},
      {"insertion at the start", "x" + original},
  };
  const std::vector<std::string> before = chunk_digests(original);
  const std::set<std::string> old_chunks(before.begin(), before.end());
  for (const Edit& edit : edits) {
    const std::vector<std::string> after = chunk_digests(edit.data);
    std::size_t new_chunks = 0;
    // Chunks are looked up by digest alone, so an old chunk counts as kept wherever it now stands.
    for (const std::string& digest : after) new_chunks += old_chunks.contains(digest) ? 0u : 1u;
    // At least one chunk must differ, or the edit went unnoticed. At about 64 KiB a chunk the 8
    // MiB hold some 128 chunks, so three new ones means the cuts fall back into step soon after
    // the edit.
    EXPECT_GE(new_chunks, 1u) << edit.name;
    EXPECT_LE(new_chunks, 3u) << edit.name << ": " << after.size() << " chunks";
  }
}

TEST(Chunker, FilesAreCutAsTheSameBytesInMemory) {
  testing::TempDir folder;
  // Sizes around the reading block (4 MiB) and its refills, which must not move a boundary.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000},
                           std::size_t{4 * 1024 * 1024 + 777}, std::size_t{9 * 1024 * 1024 + 1}}) {
    // The size doubles as the seed, so each file has content of its own.
    const std::string data = random_bytes(size, size);
    testing::write_text(folder / "file", data);
    const int descriptor = ::open((folder / "file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    ::lseek(descriptor, 100, SEEK_SET);  // the walk reads from the start whatever the offset
    std::vector<std::size_t> sizes;
    std::string joined;
    ASSERT_TRUE(for_each_chunk(descriptor, [&](std::string_view chunk) -> Status {
      sizes.push_back(chunk.size());
      joined += chunk;
      return {};
    }));
    ::close(descriptor);
    // For the empty file both lists must be empty: the callback is not called with an empty chunk.
    EXPECT_EQ(sizes, chunk_sizes(data)) << size;
    // A plain comparison keeps a failure from printing megabytes of random bytes, as EXPECT_EQ
    // would.
    EXPECT_TRUE(joined == data) << size;
  }
}

TEST(Chunker, AFailingCallStopsTheWalk) {
  testing::TempDir folder;
  // 1 MiB is at least four chunks even at the maximum size, so a walk that ignored the failure
  // would call more than once.
  testing::write_text(folder / "file", random_bytes(1024 * 1024, 5));
  const int descriptor = ::open((folder / "file").c_str(), O_RDONLY | O_CLOEXEC);
  int calls = 0;
  Status walked = for_each_chunk(descriptor, [&](std::string_view) -> Status {
    ++calls;
    return fail("stop");
  });
  ::close(descriptor);
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message, "stop");
  // This callback succeeds, so the failure can only come from the descriptor that cannot be read.
  EXPECT_FALSE(for_each_chunk(-1, [](std::string_view) -> Status { return {}; }));
}

TEST(Zstd, FramesRoundTripAndRefuseWhatWasNotWritten) {
  ZstdCompressor compressor;
  const std::string text(100000, 'a');
  const std::string frame = compressor.compress(text).value();
  EXPECT_LT(frame.size(), 1000u);
  // zstd_decompress wants the exact size of the content, while the bounded form takes an upper
  // limit; the refusals below lean on this difference.
  EXPECT_EQ(zstd_decompress(frame, text.size()).value(), text);
  EXPECT_EQ(zstd_decompress_bounded(frame, text.size()).value(), text);
  // Random bytes do not shrink: the store keeps such chunks as they are.
  const std::string noise = random_bytes(65536, 6);
  EXPECT_GE(compressor.compress(noise).value().size(), noise.size());

  // In the bounded rows the limit of 1048576 leaves room even for the 200000 bytes of two frames,
  // so those are refused for their form and not for their size.
  const std::map<std::string, Result<std::string>> refused = {
      {"another size", zstd_decompress(frame, text.size() - 1)},
      {"a larger size", zstd_decompress(frame, text.size() + 1)},
      {"trailing bytes", zstd_decompress(frame + "x", text.size())},
      {"two frames", zstd_decompress(frame + frame, text.size())},
      {"cut short", zstd_decompress(frame.substr(0, frame.size() - 2), text.size())},
      {"not zstd", zstd_decompress(text.substr(0, 100), text.size())},
      {"over the limit", zstd_decompress_bounded(frame, text.size() - 1)},
      {"bounded, cut short", zstd_decompress_bounded(frame.substr(0, frame.size() - 2), 1 << 20)},
      {"bounded, two frames", zstd_decompress_bounded(frame + frame, 1 << 20)},
      {"bounded, empty", zstd_decompress_bounded("", 1 << 20)},
  };
  for (const auto& [name, outcome] : refused) {
    ASSERT_FALSE(outcome) << name;
    EXPECT_TRUE(outcome.error().message.starts_with("zstd: ")) << name;
  }
}

}  // namespace
}  // namespace skarnwold
