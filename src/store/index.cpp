/*
 * Converts an index to and from its stored form, and a chunk's bytes to and from theirs. Reading
 * an index runs from the stored object through a size and digest check, bounded decompression and
 * JSON parsing down to each file and each chunk row. The small readers return the first thing
 * wrong, and TRY passes it upward, so a caller gets a whole index or an error, not a partial one.
 * Writing and reading must agree on member names, the order inside a chunk row and the rule for
 * when a chunk is compressed.
 */
#include "store/index.h"

#include <map>
#include <optional>
#include <vector>

#include "base/chunker.h"
#include "base/json.h"
#include "base/relative_path.h"
#include "base/sha256.h"

namespace skarnwold::store {
namespace {

// The result points into `object`, so the parsed document must outlive it; parse_index holds the
// document in a local until it returns.
Result<const Json*> member(const Json& object, std::string_view name) {
  const Json* found = find_member(object, name);
  if (found == nullptr) return fail("index: missing \"" + std::string(name) + "\"");
  return found;
}

Result<std::uint64_t> unsigned_member(const Json& object, std::string_view name) {
  const Json* found = TRY(member(object, name));
  // Negative numbers, fractions and strings all stop here, so the get below has nothing to convert
  // or wrap.
  if (!found->is_number_unsigned()) {
    return fail("index: \"" + std::string(name) + "\" is not a whole number");
  }
  return found->get<std::uint64_t>();
}

Result<std::string> digest_member(const Json& value, std::string_view name) {
  // The type test has to come first, because get_ref throws on a value that is not a string.
  if (!value.is_string() || !is_digest(value.get_ref<const std::string&>())) {
    return fail("index: \"" + std::string(name) + "\" is not a SHA-256 digest");
  }
  return value.get<std::string>();
}

// The one spelling of a path inside the game folder: its parts joined by single slashes, with no
// empty or "." part and no slash at either end. A second spelling of one file ("a//b", "a/./b")
// would let the index name it twice.
bool is_canonical_path(std::string_view name) {
  const std::optional<std::vector<std::string_view>> parts = safe_relative_parts(name);
  if (!parts || parts->empty()) return false;
  std::string joined;
  for (const std::string_view part : *parts) {
    // Joining the parts again and comparing with the input means a separator or part lost in
    // splitting shows up as a difference: parts "a" and "b" give "a/b", which does not equal
    // "a//b".
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined == name;
}

Result<std::string> path_member(const Json& value) {
  if (!value.is_string() || !is_canonical_path(value.get_ref<const std::string&>())) {
    return fail("index: a path is not a relative path inside the game folder in its one spelling");
  }
  return value.get<std::string>();
}

// The name as a disk that ignores case sees it (ASCII letters folded, as the client's names are).
std::string folded(std::string_view path) {
  std::string name(path);
  for (char& character : name) {
    // Bytes outside A to Z stay as they are, so UTF-8 sequences survive and accented letters that
    // differ in case still count as different names.
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
  }
  return name;
}

Result<ChunkReference> read_chunk(const Json& row) {
  // The length is tested before row[1] and row[2] are touched, since indexing a const array past
  // its end is undefined.
  if (!row.is_array() || row.size() != 3 || !row[1].is_number_unsigned() ||
      !row[2].is_number_unsigned()) {
    return fail("index: a chunk is not [digest, size, stored size]");
  }
  const std::uint64_t size = row[1].get<std::uint64_t>();
  const std::uint64_t stored = row[2].get<std::uint64_t>();
  // Checked on the 64-bit values, before the casts below: 4294967297 would otherwise narrow to 1.
  // Holding stored to at most size leaves compressed() two cases, a shorter frame or the raw
  // bytes.
  if (size == 0 || size > chunk_size_maximum || stored == 0 || stored > size) {
    return fail("index: a chunk's sizes are out of range");
  }
  return ChunkReference{.sha256 = TRY(digest_member(row[0], "chunk")),
                        .size = static_cast<std::uint32_t>(size),
                        .stored_size = static_cast<std::uint32_t>(stored)};
}

Result<IndexFile> read_file(const Json& object) {
  if (!object.is_object()) return fail("index: a file is not an object");
  const Json* path = TRY(member(object, "path"));
  const Json* digest = TRY(member(object, "sha256"));
  IndexFile file{.path = TRY(path_member(*path)),
                 .size = TRY(unsigned_member(object, "size")),
                 .sha256 = TRY(digest_member(*digest, "sha256"))};
  const Json* chunks = TRY(member(object, "chunks"));
  if (!chunks->is_array()) return fail("index: \"chunks\" is not an array");
  std::uint64_t total = 0;
  file.chunks.reserve(chunks->size());
  for (const Json& row : *chunks) {
    file.chunks.push_back(TRY(read_chunk(row)));
    total += file.chunks.back().size;
  }
  // Chunks of 5 and 3 bytes need a file size of 8. An empty file passes with size 0 and an empty
  // chunk list.
  if (total != file.size) {
    return fail("index: the chunks of " + file.path + " do not add up to its size");
  }
  return file;
}

}  // namespace

bool is_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string index_json(const Index& index) {
  Json files = Json::array();
  for (const IndexFile& file : index.files) {
    Json chunks = Json::array();
    for (const ChunkReference& chunk : file.chunks) {
      // read_chunk reads these by position, so the order must change in both places or in neither.
      chunks.push_back(Json::array({chunk.sha256, chunk.size, chunk.stored_size}));
    }
    files.push_back({{"path", file.path},
                     {"size", file.size},
                     {"sha256", file.sha256},
                     {"chunks", std::move(chunks)}});
  }
  return Json{{"files", std::move(files)}, {"delete", index.deletions}}.dump();
}

Result<Index> parse_index(std::string_view json) {
  Result<Json> document = parse_json_unique_members(json);
  if (!document) return fail("index: ", document.error());
  if (!document->is_object()) return fail("index: not a JSON object");
  const Json* files = TRY(member(*document, "files"));
  if (!files->is_array()) return fail("index: \"files\" is not an array");
  Index index;
  index.files.reserve(files->size());
  // Folded, with the spelling first seen: a Mac's disk holds one file for "A.txt" and "a.txt".
  std::map<std::string, std::string> paths;
  for (const Json& object : *files) {
    index.files.push_back(TRY(read_file(object)));
    const std::string& path = index.files.back().path;
    // When the folded key exists, emplace leaves the first entry alone and `at` points to it.
    // "Data/A.txt" followed by "data/a.txt" therefore reports both spellings, while an exact
    // repeat is "listed twice".
    if (const auto [at, added] = paths.emplace(folded(path), path); !added) {
      return fail("index: " + path +
                  (at->second == path ? " is listed twice"
                                      : " and " + at->second + " differ only in case"));
    }
  }
  // A missing list leaves the deletions empty, but one that is present and not an array, null
  // included, is refused.
  if (const Json* deletions = find_member(*document, "delete"); deletions != nullptr) {
    if (!deletions->is_array()) return fail("index: \"delete\" is not an array");
    for (const Json& path : *deletions) index.deletions.push_back(TRY(path_member(path)));
  }
  return index;
}

Result<std::string> index_object(const Index& index) {
  ZstdCompressor compressor;
  return compressor.compress(index_json(index));
}

Result<Index> read_index_object(std::string_view object, std::uint64_t size,
                                std::string_view sha256) {
  // The cheap length comparison comes first, so an object of the wrong length is not hashed.
  if (object.size() != size || sha256_hex(object) != sha256) {
    return fail(
        "The patch server's index does not match its signed release. The server may be damaged "
        "or tampered with.",
        FailureKind::damaged);
  }
  // The size checked above is the compressed one and says nothing about how far the frame expands,
  // hence a separate limit here.
  Result<std::string> json = zstd_decompress_bounded(object, index_json_size_limit);
  if (!json) return fail("index: ", json.error());
  return parse_index(*json);
}

Result<std::string> chunk_object(std::string_view bytes, ZstdCompressor& compressor) {
  std::string frame = TRY(compressor.compress(bytes));
  // Strictly smaller, because the reader tells the two forms apart by length alone: a 100-byte
  // chunk whose frame is also 100 bytes must be stored raw.
  if (frame.size() < bytes.size()) return frame;
  return std::string(bytes);
}

Result<std::string> read_chunk_object(std::string_view object, const ChunkReference& reference) {
  // Every failed step gives this same error, and the decompressor's own message is dropped, so
  // callers see one kind of failure for a bad chunk.
  auto damaged = [&] {
    return fail("The patch server sent a damaged chunk (" + reference.sha256 +
                    "). The server may be damaged or tampered with.",
                FailureKind::damaged);
  };
  if (object.size() != reference.stored_size) return damaged();
  std::string bytes;
  if (reference.compressed()) {
    Result<std::string> decompressed = zstd_decompress(object, reference.size);
    if (!decompressed) return damaged();
    bytes = std::move(*decompressed);
  } else {
    bytes = std::string(object);
  }
  // Hashing after the branch covers both forms, as the digest is of the chunk's own bytes and not
  // of its frame. For size 1000 and stored size 400, a 400-byte object is expanded to 1000 bytes
  // and those are hashed.
  if (sha256_hex(bytes) != reference.sha256) return damaged();
  return bytes;
}

}  // namespace skarnwold::store
