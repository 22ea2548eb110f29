// Where a patch takes each chunk from, decided from the index and a look at the disk alone.
#include "store/patch_plan.h"

#include <gtest/gtest.h>

namespace skarnwold::store {
namespace {

// Chunks are named by one letter; each is 10 bytes long.
std::string digest(char letter) {
  // Sixty-four characters is the length of a hex SHA-256 digest. Equal letters give equal digests,
  // so a letter that appears again in a row is the same chunk again.
  return std::string(64, letter);
}

IndexFile file_of(const std::string& path, const std::string& letters) {
  // Every file gets the same whole-file digest, so no expected origin can hang on it; only the
  // chunks tell the files apart.
  IndexFile file{.path = path, .size = 10 * letters.size(), .sha256 = digest('z')};
  for (const char letter : letters) file.chunks.push_back({digest(letter), 10, 10});
  return file;
}

// What the look found: "=" a file in place, otherwise its old chunks' letters, and after a "|" how
// many leading chunks its kept part holds.
FileOnDisk disk_of(const std::string& found) {
  FileOnDisk disk;
  // A file in place lists no old chunks, so when "=" serves another file as "file1@0", the offset
  // can only come from that file's own index entry.
  if (found == "=") {
    disk.in_place = true;
    return disk;
  }
  // Without a bar this is npos, which is above every index, so the loop below takes all the
  // letters.
  const std::size_t bar = found.find('|');
  for (std::size_t at = 0; at < found.size() && at < bar; ++at) {
    // The offset is where the chunk lay in the old file: "ba" puts b at 0 and a at 10, so a new
    // "ab" is read as "old@10 old@0".
    disk.old_chunks.emplace_back(digest(found[at]), 10 * at);
  }
  // "c|2" gives one old chunk and two kept ones; "|5" gives no old chunks and five kept ones.
  if (bar != std::string::npos) disk.kept_chunks = std::stoul(found.substr(bar + 1));
  return disk;
}

// Prints only the fields that matter for the source: the numbers after "net" and "staged" are
// fetch numbers, and the one after "file" is a position in the list of files.
std::string origin_text(const ChunkOrigin& origin) {
  switch (origin.source) {
    case ChunkSource::old_version:
      return "old@" + std::to_string(origin.offset);
    case ChunkSource::other_file:
      return "file" + std::to_string(origin.file) + "@" + std::to_string(origin.offset);
    case ChunkSource::kept_part:
      return "kept";
    case ChunkSource::kept_chunk:
      return "staged" + std::to_string(origin.fetch);
    case ChunkSource::network:
      return "net" + std::to_string(origin.fetch);
  }
  // Reached only when the source is none of the cases above; "?" matches no expected row, so the
  // test fails instead of passing unnoticed.
  return "?";
}

TEST(PatchPlan, TakesEachChunkFromTheNearestPlaceThatHoldsIt) {
  struct Row {
    const char* name;
    std::vector<std::string> files;  // each file's chunk letters, written in this order
    std::vector<std::string> disk;   // disk_of() of each file
    std::string staged;              // letters of chunks kept in the staging folder
    // One string per file, with its origins in chunk order and a space between them; a file in
    // place has no origins and gives "".
    std::vector<std::string> origins;
    // Fetch numbers that must travel. A staged chunk keeps its number but is left out: "staged0
    // net1" goes with {1}.
    std::vector<std::size_t> to_fetch;
    // Counts chunks taken from the disk or from an earlier file. The second "net0" of "aba" does
    // not count, nor do the chunks of a file in place.
    std::size_t reused;
  };
  const std::vector<Row> rows = {
      {"nothing on disk: one fetch per distinct chunk, a chunk taken twice fetched once",
       {"aba", "c"},
       {"", ""},
       "",
       {"net0 net1 net0", "net2"},
       {0, 1, 2},
       0},
      {"a file in place is left alone", {"ab"}, {"="}, "", {""}, {}, 0},
      {"its own old version, wherever the chunk lay", {"ab"}, {"ba"}, "", {"old@10 old@0"}, {}, 2},
      {"its own old version before another file's",
       {"a", "a"},
       {"xa", "a"},
       "",
       {"old@10", "old@0"},
       {},
       2},
      {"the old version of a file written after it is still there",
       {"a", "b"},
       {"", "a"},
       "",
       {"file1@0", "net0"},
       {0},
       1},
      {"the old version of a file written before it is gone",
       {"b", "a"},
       {"a", ""},
       "",
       {"net0", "net1"},
       {0, 1},
       0},
      {"a file in place serves every file, before it or after",
       {"a", "ab"},
       {"", "="},
       "",
       {"file1@0", ""},
       {},
       1},
      {"a file written earlier in the call serves the later ones",
       {"ab", "cb"},
       {"", ""},
       "",
       {"net0 net1", "net2 file0@10"},
       {0, 1, 2},
       1},
      {"a kept part serves the chunks it holds, the rest as usual",
       {"abc"},
       {"c|2"},
       "",
       {"kept kept old@0"},
       {},
       3},
      {"a staged chunk travels no more",
       {"ab", "b"},
       {"", ""},
       "a",
       {"staged0 net1", "file0@10"},
       {1},
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<IndexFile> files;
    std::vector<FileOnDisk> disk;
    // The two lists run in step: disk[index] is what the look found for files[index].
    for (std::size_t index = 0; index < row.files.size(); ++index) {
      files.push_back(file_of("f" + std::to_string(index), row.files[index]));
      disk.push_back(disk_of(row.disk[index]));
    }
    std::set<std::string> staged;
    for (const char letter : row.staged) staged.insert(digest(letter));
    const PatchPlan plan = plan_patch(files, disk, staged);
    std::vector<std::string> origins;
    for (const FilePlan& file : plan.files) {
      std::string text;
      for (const ChunkOrigin& origin : file.chunks) {
        text += (text.empty() ? "" : " ") + origin_text(origin);
      }
      origins.push_back(text);
    }
    EXPECT_EQ(origins, row.origins);
    EXPECT_EQ(plan.to_fetch, row.to_fetch);
    EXPECT_EQ(plan.chunks_reused, row.reused);
  }
}

TEST(PatchPlan, CountsTheUsesOfAFetchAndItsLastFile) {
  const PatchPlan plan = plan_patch({file_of("f0", "aa"), file_of("f1", "b"), file_of("f2", "ba")},
                                    {disk_of(""), disk_of(""), disk_of("")}, {});
  // Five chunks are wanted, a a b b a, but only two distinct ones have to be fetched.
  ASSERT_EQ(plan.fetches.size(), 2u);
  // "a" is taken twice by the first file; the third takes both chunks from files written earlier.
  EXPECT_EQ(plan.fetches[0].uses, 2u);
  // The number of the last file that takes the fetch itself: f2 also holds "a", but copies it from
  // f0, so this stays 0.
  EXPECT_EQ(plan.fetches[0].last_use, 0u);
  EXPECT_EQ(plan.fetches[1].uses, 1u);
  EXPECT_EQ(plan.files[0].kept_bytes, 0u);
}

TEST(PatchPlan, AKeptPartLongerThanTheFileCountsNoFurtherThanItsChunks) {
  const PatchPlan plan = plan_patch({file_of("f0", "ab")}, {disk_of("|5")}, {});
  // Five chunks are claimed and the file has two, so the count stops at 2, and the bytes at 2 * 10
  // = 20.
  EXPECT_EQ(plan.files[0].kept_chunks, 2u);
  EXPECT_EQ(plan.files[0].kept_bytes, 20u);
  EXPECT_TRUE(plan.to_fetch.empty());
}

}  // namespace
}  // namespace skarnwold::store
