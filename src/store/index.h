#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/zstd.h"

// The index of the signed chunk store: every client file with its size, its SHA-256 and the list
// of chunks it is made of, and the chunk objects themselves. The publishing tool writes both and
// the launcher reads them; everything read here is checked against a digest before it is trusted.
namespace skarnwold::store {

// One chunk of a file: the digest and length of its bytes, and the length of its object on the
// host. An object shorter than the chunk is a zstd frame; one of the same length is the bytes
// themselves (a chunk is stored compressed only when that makes it smaller).
struct ChunkReference {
  std::string sha256;
  std::uint32_t size = 0;
  std::uint32_t stored_size = 0;

  bool compressed() const { return stored_size < size; }
  bool operator==(const ChunkReference&) const = default;
};

struct IndexFile {
  std::string path;  // relative to the game folder, "/" between names
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<ChunkReference> chunks;  // in file order; their sizes add up to `size`

  bool operator==(const IndexFile&) const = default;
};

struct Index {
  std::vector<IndexFile> files;
  std::vector<std::string> deletions;  // paths in the game folder to remove, as in the manifest

  bool operator==(const Index&) const = default;
};

// The index as JSON text:
//   {"files": [{"path": P, "size": N, "sha256": D, "chunks": [[D, SIZE, STORED], …]}, …],
//    "delete": [P, …]}
std::string index_json(const Index& index);

// Reads index_json's text strictly: unknown members are ignored, but a missing or mistyped
// member, a member named twice, a digest that is not 64 lower-case hexadecimal digits, a path
// that is absolute or climbs out with "..", a path listed twice, a chunk that is empty, longer
// than the chunker's maximum or stored larger than itself, or chunks that do not add up to their
// file's size make the whole index unreadable ("index: " and what is wrong).
Result<Index> parse_index(std::string_view json);

// The largest index accepted, compressed as it travels and as JSON: far above the index of a
// client of a few hundred thousand files, small enough that a hostile host cannot fill memory.
inline constexpr std::uint64_t index_object_size_limit = 64ull * 1024 * 1024;
inline constexpr std::uint64_t index_json_size_limit = 512ull * 1024 * 1024;

// The index as the host stores it: one zstd frame of its JSON.
Result<std::string> index_object(const Index& index);

// Reads an index object whose size and digest the release document gave. The object is measured
// and hashed before anything else reads it: "The patch server's index does not match its signed
// release. The server may be damaged or tampered with." when either differs; then it is
// decompressed (at most index_json_size_limit bytes) and read with parse_index.
Result<Index> read_index_object(std::string_view object, std::uint64_t size,
                                std::string_view sha256);

// A chunk's object as the host stores it: its zstd frame when that is smaller than the bytes,
// the bytes themselves otherwise.
Result<std::string> chunk_object(std::string_view bytes, ZstdCompressor& compressor);

// The bytes of a chunk object fetched for `reference`: its length must be the stored size, it is
// decompressed to exactly the chunk's size when compressed, and the bytes' digest must be the
// reference's. Any difference: "The patch server sent a damaged chunk (DIGEST). The server may be
// damaged or tampered with."
Result<std::string> read_chunk_object(std::string_view object, const ChunkReference& reference);

// True for 64 lower-case hexadecimal digits, the only spelling of a digest in the store.
bool is_digest(std::string_view text);

}  // namespace skarnwold::store
