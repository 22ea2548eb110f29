// The signed chunk store's documents: the index, chunk objects and the release document, with
// every refusal a launcher must make before it trusts what a host sent.
#include <gtest/gtest.h>

#include <map>

#include "base/json.h"
#include "base/sha256.h"
#include "outside/host_layout.h"
#include "store/index.h"
#include "store/release.h"
#include "test_support.h"

namespace skarnwold::store {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Lower-case hex of full length, so the parsers accept these as digests; the same letter in upper
// case is one of the refusals below.
const std::string digest_a(64, 'a');
const std::string digest_b(64, 'b');

// The chunk sizes must add up to the file's size, here 65536 + 4464 = 70000. The first chunk is
// stored compressed and the second as it is, and the empty file has no chunks at all, so a round
// trip covers all three shapes.
Index sample_index() {
  return Index{.files = {{.path = "eqgame.exe",
                          .size = 70000,
                          .sha256 = digest_a,
                          .chunks = {{digest_a, 65536, 30000}, {digest_b, 4464, 4464}}},
                         {.path = "Resources/empty.txt", .size = 0, .sha256 = digest_b}},
               .deletions = {"old.dll"}};
}

TEST(StoreIndex, ReadsBackWhatItWrites) {
  EXPECT_EQ(parse_index(index_json(sample_index())).value(), sample_index());
  // The object is read back with its own size and digest, the two values a signed release would
  // give for it.
  const std::string object = index_object(sample_index()).value();
  EXPECT_EQ(read_index_object(object, object.size(), sha256_hex(object)).value(), sample_index());
}

TEST(StoreIndex, RefusesAnIndexThatSaysSomethingWrongOrTwice) {
  // A chunk is its digest, its size and its stored size. At 10 bytes it fills a file of size 10
  // exactly, so rows that use it fail only for the fault they name.
  const std::string chunk = "[\"" + digest_a + "\", 10, 10]";
  // The size is passed as text so that a row can write one that no unsigned number could hold,
  // such as -10.
  auto file = [&](const std::string& path, const std::string& size, const std::string& chunks) {
    return "{\"path\": \"" + path + "\", \"size\": " + size + ", \"sha256\": \"" + digest_a +
           "\", \"chunks\": [" + chunks + "]}";
  };
  // The check below sees only the start of the message, not which rule refused the row, so each
  // row must be right in all but one thing. The chunk over the maximum, for example, sits in a
  // file of the same 300000 bytes, so the sizes still add up. A new row needs the same care.
  const std::map<std::string, std::string> refused = {
      {"not an object", "[]"},
      {"no files", "{}"},
      {"a path twice",
       "{\"files\": [" + file("a", "10", chunk) + ", " + file("a", "10", chunk) + "]}"},
      {"a member twice", "{\"files\": [], \"files\": []}"},
      {"an absolute path", "{\"files\": [" + file("/etc/passwd", "10", chunk) + "]}"},
      {"a path that climbs", "{\"files\": [" + file("a/../../b", "10", chunk) + "]}"},
      {"chunks short of the size", "{\"files\": [" + file("a", "11", chunk) + "]}"},
      {"a negative size", "{\"files\": [" + file("a", "-10", chunk) + "]}"},
      {"an upper-case digest",
       "{\"files\": [" + file("a", "10", "[\"" + std::string(64, 'A') + "\", 10, 10]") + "]}"},
      {"a chunk over the maximum",
       "{\"files\": [" + file("a", "300000", "[\"" + digest_a + "\", 300000, 300000]") + "]}"},
      {"a chunk stored larger than itself",
       "{\"files\": [" + file("a", "10", "[\"" + digest_a + "\", 10, 11]") + "]}"},
      {"an empty chunk", "{\"files\": [" + file("a", "0", "[\"" + digest_a + "\", 0, 0]") + "]}"},
      {"a deletion that climbs", "{\"files\": [], \"delete\": [\"../x\"]}"},
      // One file on a disk that ignores case, or another spelling of one name.
      {"a path twice in two cases", "{\"files\": [" + file("Data/Zone.s3d", "10", chunk) + ", " +
                                        file("data/zone.S3D", "10", chunk) + "]}"},
      {"a doubled slash", "{\"files\": [" + file("a//b", "10", chunk) + "]}"},
      {"a dot part", "{\"files\": [" + file("a/./b", "10", chunk) + "]}"},
      {"a leading dot part", "{\"files\": [" + file("./a", "10", chunk) + "]}"},
      {"a trailing slash", "{\"files\": [" + file("a/", "10", chunk) + "]}"},
      {"a deletion with a doubled slash", "{\"files\": [], \"delete\": [\"a//b\"]}"},
  };
  for (const auto& [name, json] : refused) {
    Result<Index> index = parse_index(json);
    ASSERT_FALSE(index) << name;
    EXPECT_TRUE(index.error().message.starts_with("index: "))
        << name << ": " << index.error().message;
  }
}

TEST(StoreIndex, AnIndexObjectIsCheckedAgainstItsReleaseBeforeItIsRead) {
  const std::string object = index_object(sample_index()).value();
  std::string tampered = object;
  // Flipping one bit keeps the length, so only the digest can give this object away; the one with
  // an "x" added below is also longer than the release says. Both get the same words.
  tampered[tampered.size() / 2] ^= 1;
  const std::string text =
      "The patch server's index does not match its signed release. The server may be damaged or "
      "tampered with.";
  EXPECT_EQ(read_index_object(tampered, object.size(), sha256_hex(object)).error().message, text);
  EXPECT_EQ(read_index_object(object + "x", object.size(), sha256_hex(object)).error().message,
            text);
  // A host that sends a bomb under the right digest cannot: the digest is signed. The same check
  // refuses a frame whose content would be too large before a byte of it is decompressed.
}

// A long run of one letter and a scrambled pattern take the two ways of storing a chunk. The
// pattern is computed from the position, so every run of the test sees the same bytes.
TEST(StoreChunks, ObjectsHoldTheBytesCompressedOnlyWhenThatIsSmaller) {
  ZstdCompressor compressor;
  std::string noise(20000, '\0');
  for (std::size_t at = 0; at < noise.size(); ++at)
    noise[at] = static_cast<char>((at * 7919) >> 3 ^ at * 31);
  for (const std::string& bytes : {std::string(60000, 'z'), noise}) {
    const std::string object = chunk_object(bytes, compressor).value();
    // The reference describes the object as it was made, so the damaged copies below are measured
    // against the right digest and sizes.
    const ChunkReference reference{sha256_hex(bytes), static_cast<std::uint32_t>(bytes.size()),
                                   static_cast<std::uint32_t>(object.size())};
    // Equality is allowed: bytes that do not shrink are stored as they are, so an object is never
    // larger than its chunk.
    EXPECT_LE(object.size(), bytes.size());
    EXPECT_EQ(read_chunk_object(object, reference).value(), bytes);

    // The digest in the message is the one the reference asked for, not that of the bytes that
    // came.
    const std::string text = "The patch server sent a damaged chunk (" + reference.sha256 +
                             "). The server may be damaged or tampered with.";
    std::string tampered = object;
    tampered[tampered.size() - 3] ^= 0x40;
    EXPECT_EQ(read_chunk_object(tampered, reference).error().message, text);
    // Without its first byte the object is one byte shorter than the reference's stored size, and
    // is refused in the same words as the flipped bit.
    EXPECT_EQ(read_chunk_object(object.substr(1), reference).error().message, text);
  }
}

class StoreRelease : public ::testing::Test {
 protected:
  // GoogleTest builds the fixture anew for each test, so every test signs with a key pair of its
  // own.
  minisign::KeyPair key = minisign::generate_key_pair();
  // Valid for exactly seven days, and without packs unless a test adds them.
  Release release{.version = 5,
                  .published = parse_rfc3339_utc("2026-12-16T10:00:00Z").value(),
                  .expires = parse_rfc3339_utc("2026-12-23T10:00:00Z").value(),
                  .index_size = 1234,
                  .index_sha256 = digest_a};
};

TEST_F(StoreRelease, ASignedDocumentReadsBackOnlyWithItsKeyAndUnchanged) {
  const std::string document = write_release_document(release, key.secret_key);
  EXPECT_EQ(read_release_document(document, key.public_key).value(), release);

  const std::string not_signed =
      "The patch server's release is not signed by this server's key. The server may be "
      "misconfigured or tampered with.";
  // A sound document under a stranger's key gets the same refusal as a changed one.
  EXPECT_EQ(
      read_release_document(document, minisign::generate_key_pair().public_key).error().message,
      not_signed);
  std::string raised = document;
  // The signed body is a JSON string inside the document, so its quotes are escaped there. The 13
  // characters are \"version\":5 with both backslashes counted; the new text is equally long, so
  // only the digit changes.
  raised.replace(raised.find("\\\"version\\\":5"), 13, "\\\"version\\\":9");
  EXPECT_EQ(read_release_document(raised, key.public_key).error().message, not_signed);
  // Here the release is a number and not a string, so the answer is about the document's form and
  // not about its signature.
  EXPECT_TRUE(read_release_document("{\"release\": 1}", key.public_key)
                  .error()
                  .message.starts_with("release: "));
  // The unchecked reader takes the same altered document and reports version 9: what it returns is
  // only what the document claims.
  EXPECT_EQ(read_release_document_unchecked(raised).value().version, 9u);
}

// Each pack's index rides in the signed body under its key; a body without packs (every document
// published before packs came from the store) reads as before, and a pack entry that could name
// anything but its digest's index, or a folder other than its own, makes the document unreadable.
TEST_F(StoreRelease, PacksAreNamedInTheSignedBodyAndOlderBodiesStillRead) {
  Release with_packs = release;
  with_packs.packs = {{"swz_core", {.size = 77, .sha256 = digest_b}},
                      {"velmoor_ui", {.size = 88, .sha256 = digest_a}}};
  EXPECT_EQ(
      read_release_document(write_release_document(with_packs, key.secret_key), key.public_key)
          .value(),
      with_packs);
  const std::string without = write_release_document(release, key.secret_key);
  // A release without packs leaves the member out altogether instead of writing an empty one.
  EXPECT_EQ(without.find("packs"), std::string::npos);
  EXPECT_TRUE(read_release_document(without, key.public_key).value().packs.empty());

  // An index's name follows from its digest, which lets the reader refuse an entry whose name and
  // digest disagree.
  const std::string index_a = host_layout::store_index(digest_a);
  // A valid entry that serves twice: as the release's own index in every body, and as the pack
  // entry in the rows where only the key is wrong.
  const std::string good =
      R"({"name": ")" + index_a + R"(", "size": 1, "sha256": ")" + digest_a + R"("})";
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"packs not an object", R"("packs": [])"},
      {"a key that is a path", R"("packs": {"../x": )" + good + "}"},
      {"a key in capitals", R"("packs": {"Velmoor": )" + good + "}"},
      {"another index's name", R"("packs": {"velmoor_ui": {"name": ")" +
                                   host_layout::store_index(digest_b) +
                                   R"(", "size": 1, "sha256": ")" + digest_a + R"("}})"},
      {"no size", R"("packs": {"velmoor_ui": {"name": ")" + index_a + R"(", "sha256": ")" +
                      digest_a + R"("}})"},
  };
  for (const auto& [name, packs] : bodies) {
    SCOPED_TRACE(name);
    const std::string body = R"({"version": 5, "published": "2026-12-16T10:00:00Z", )"
                             R"("expires": "2026-12-23T10:00:00Z", "index": )" +
                             good + ", " + packs + "}";
    // Each body is signed with the right key, so the signature holds and the refusal can only come
    // from the packs.
    const std::string document =
        Json{{"release", body}, {"signature", minisign::sign(key.secret_key, body, "t", "u")}}
            .dump();
    const Result<Release> read = read_release_document(document, key.public_key);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message.starts_with("release: ")) << read.error().message;
  }
}

TEST_F(StoreRelease, AnExpiredReleaseIsRefusedWithItsDate) {
  // The release is good up to the second before its expiry; the first clock below stands exactly
  // on it and is already refused.
  EXPECT_TRUE(check_not_expired(release, release.expires - 1));
  // The computer's own date beside it: a clock that runs ahead expires every release.
  const std::map<std::int64_t, std::string> clocks = {
      {release.expires, "2026-12-23 10:00 UTC"},
      {release.expires + 86400 * 70 + 60, "2027-03-03 10:01 UTC"}};
  // The second clock is 70 days and one minute late, which carries 23 December 10:00 over the new
  // year to 3 March 10:01. The release's own date stays the same in both messages.
  for (const auto& [now, date] : clocks) {
    EXPECT_EQ(check_not_expired(release, now).error().message,
              "The patch server's release expired on 2026-12-23 10:00 UTC, and this computer's "
              "clock says it is " +
                  date +
                  ". If that is not the right date and time, correct the computer's clock and "
                  "press Retry; otherwise the server may be out of date or tampered with.");
  }
}

TEST_F(StoreRelease, ReleasesFromOneKeyNeverGoBack) {
  TempDir data;
  // The file does not exist yet in the fresh folder, so the first release is accepted with nothing
  // to compare it to.
  const fs::path state = data / std::string(accepted_releases_file);
  auto with = [&](std::uint64_t version, const std::string& index) {
    Release changed = release;
    changed.version = version;
    changed.index_sha256 = index;
    return changed;
  };
  ASSERT_TRUE(accept_release(with(5, digest_a), key.public_key, state));
  EXPECT_EQ(accept_release(with(4, digest_b), key.public_key, state).error().message,
            "The patch server offers an older release of the game files than this launcher "
            "already has. This happens for a few minutes after the server publishes an "
            "update, while its copies catch up: press Retry in a minute. If it lasts, the "
            "server may be out of date or tampered with.\n\nDetails: the server offers "
            "release 4; release 5 was accepted from it before.");
  // The same version with the same index is accepted again, as happens whenever nothing new was
  // published.
  EXPECT_TRUE(accept_release(with(5, digest_a), key.public_key, state));
  // A version stands for one index only, so an equal number is not enough.
  EXPECT_EQ(accept_release(with(5, digest_b), key.public_key, state).error().message,
            "The patch server's release 5 names another index than the release 5 this launcher "
            "accepted from it. The server may be tampered with.");
  EXPECT_TRUE(accept_release(with(6, digest_b), key.public_key, state));
  // Release 5 was accepted twice above, but 6 has been accepted since, so it now counts as older.
  EXPECT_FALSE(accept_release(with(5, digest_a), key.public_key, state));
  // Another key keeps its own count; a damaged state file counts as nothing accepted.
  EXPECT_TRUE(accept_release(with(1, digest_a), minisign::generate_key_pair().public_key, state));
  testing::write_text(state, "{not json");
  // Release 6 was accepted under this key before the file was damaged; with that record
  // unreadable, even release 2 passes.
  EXPECT_TRUE(accept_release(with(2, digest_a), key.public_key, state));
}

TEST(StoreTimes, OnlyOneSpellingOfAUtcTimeIsRead) {
  // The epoch is a successful read whose value is 0, which differs from the empty result the
  // refusals below look for.
  EXPECT_EQ(parse_rfc3339_utc("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_rfc3339_utc("2026-12-23T10:00:00Z"), 1798020000);
  EXPECT_EQ(rfc3339_utc(1798020000), "2026-12-23T10:00:00Z");
  // In order: a day that does not exist, a small z, a space for the T, a numeric offset, hour 24,
  // a month of one digit, and nothing at all. Some mean a clear moment, but only the one spelling
  // is taken.
  for (const char* text :
       {"2026-02-30T10:00:00Z", "2026-12-23T10:00:00z", "2026-12-23 10:00:00Z",
        "2026-12-23T10:00:00+00:00", "2026-12-23T24:00:00Z", "2026-1-23T10:00:00Z", ""}) {
    EXPECT_FALSE(parse_rfc3339_utc(text)) << text;
  }
}

}  // namespace
}  // namespace skarnwold::store
