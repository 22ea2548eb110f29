#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

// zstd compression of small, self-contained pieces (libzstd): one frame per piece, with the
// piece's size written in the frame, so that a reader knows before decompressing how much memory
// the result takes.
namespace skarnwold {

// zstd's own default level: fast, for what is compressed as it is written. The publisher writes
// chunks at a level of its own, chosen once per chunk and read back at any level.
inline constexpr int zstd_default_level = 3;

// Compresses pieces one after the other with one reusable context, which saves allocating
// zstd's tables for every piece. One object per thread.
class ZstdCompressor {
 public:
  explicit ZstdCompressor(int level = zstd_default_level);
  ZstdCompressor(ZstdCompressor&&) noexcept;
  ZstdCompressor& operator=(ZstdCompressor&&) noexcept;
  ~ZstdCompressor();

  // One zstd frame holding `bytes`. Fails with "zstd: " and the library's text (it cannot for
  // any input short of memory running out).
  Result<std::string> compress(std::string_view bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Decompresses one zstd frame that must hold exactly `size` bytes. Anything else (a damaged
// frame, several frames, trailing bytes, another size) fails with "zstd: " and what was wrong;
// no more than `size` bytes are ever written, whatever the frame claims.
Result<std::string> zstd_decompress(std::string_view frame, std::size_t size);

// Decompresses one zstd frame of unknown size, refusing to produce more than `limit` bytes
// ("zstd: the data is larger than LIMIT bytes"). Streams, so a frame that omits its size is read
// as well.
Result<std::string> zstd_decompress_bounded(std::string_view frame, std::size_t limit);

}  // namespace skarnwold
