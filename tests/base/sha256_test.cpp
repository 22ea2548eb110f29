/*
 * Checks SHA-256 against published vectors and a table of known digests. Each table row is hashed
 * in three ways that must agree: as one string, piece by piece through a `Sha256` object, and from
 * a file. The sizes sit on both sides of the points where the work is split, the hash's own block
 * and the file read block.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace skarnwold {
namespace {

// "skarnwold\n" repeated and cut to `size` bytes: what `yes skarnwold | head -c SIZE` prints.
std::string pattern(std::size_t size) {
  // Appends ten bytes at a time and then cuts the excess: size 3 gives "ska", size 0 never enters
  // the loop.
  std::string text;
  while (text.size() < size) text += "skarnwold\n";
  text.resize(size);
  return text;
}

struct KnownDigest {
  std::size_t size;
  const char* digest;  // from coreutils' sha256sum
};

// Around SHA-256's own 64-byte block (padding needs 9 bytes, so 55 and 56 differ in block count)
// and around the block size in which files are read.
constexpr KnownDigest known_digests[] = {
    {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {3, "15d3a52f3a69b6da3b76b5575a48c1d16ad5087dbf1cc4e33d1428f59a0bb7a1"},
    {55, "e0080611778c82f0bd71955d696797f3b4163b5a45c017d7f2ae39907e26d576"},
    {56, "9b1a800b4e4b9a4c85e097b6bf0a6dfeb82c2522933f9c9d49f36436f0d9570d"},
    {64, "e7f974614de6865ec69e14447d51cab715cfa2c77d9809b1ed9d2d6a4cdf2a07"},
    {262143, "e7e66a8aa5b9a1a8900dd5dff956fa14cab1e075324efdd5d3bae22d296feed5"},
    {262144, "195b1dbb32af6a270ea82a9e3b5ff4f92e1a71cf13ba2e8b50354cc291c8596c"},
    {262145, "9c032ee9df8ab856f38bb04c2f088a00fdad1bd1a4c040de3b6deefad76f2d9c"},
    {524295, "e6bd85d46f9fe5c8633be2172f0db55318e342deb2c3435749c51d7573e91441"},
};

TEST(Sha256, StandardVectors) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes plus 9 of padding make 65, one more than a block holds, so this vector takes two
  // blocks where "abc" takes one.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, KnownDigestsWholeInChunksAndFromFiles) {
  // If the read block changes, the sizes 262143 to 262145 no longer surround it and the table
  // needs new rows. The last size, 524295, is two blocks and 7 bytes, so it ends in a short third
  // read.
  static_assert(sha256_file_block_size == 262144, "the table's sizes straddle the read block");
  testing::TempDir folder;
  for (const KnownDigest& row : known_digests) {
    const std::string content = pattern(row.size);
    EXPECT_EQ(sha256_hex(content), row.digest) << row.size;

    // 63 and 65 shift the cut against the 64-byte block with every update, 64 keeps it aligned,
    // and 4097 spans many blocks with one byte over.
    for (std::size_t chunk :
         {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{4097}}) {
      if (row.size > 70000 && chunk < 64) continue;  // byte-by-byte over large inputs is slow
      Sha256 hash;
      // `substr` shortens the last piece. For size 0 there is no update at all, and finishing must
      // still give the digest of nothing.
      for (std::size_t offset = 0; offset < content.size(); offset += chunk) {
        hash.update(std::string_view(content).substr(offset, chunk));
      }
      EXPECT_EQ(hash.finish_hex(), row.digest) << row.size << " in chunks of " << chunk;
    }

    const auto file = folder / ("file-" + std::to_string(row.size));
    testing::write_text(file, content);
    Result<std::string> digest = sha256_file(file);
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, row.digest) << row.size;
  }
}

TEST(Sha256, StartsAfreshAfterFinishing) {
  Sha256 hash;
  hash.update("ab");
  // Called for its effect of resetting the object, without which the next digest would cover
  // "ababc".
  hash.finish_hex();
  hash.update("abc");
  EXPECT_EQ(hash.finish_hex(), sha256_hex("abc"));
}

TEST(Sha256, FileErrorsAreTheSystemsText) {
  testing::TempDir folder;
  Result<std::string> missing = sha256_file(folder / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  // On Linux a folder can be opened for reading and fails only when it is read, so this reaches a
  // later step than the missing file does.
  Result<std::string> a_folder = sha256_file(folder.path());
  ASSERT_FALSE(a_folder);
  EXPECT_EQ(a_folder.error().message, "Is a directory");
}

}  // namespace
}  // namespace skarnwold
