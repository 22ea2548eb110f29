#include "base/zstd.h"

#include <zstd.h>

namespace skarnwold {

struct ZstdCompressor::State {
  ZSTD_CCtx* context = nullptr;
  ~State() { ZSTD_freeCCtx(context); }
};

ZstdCompressor::ZstdCompressor(int level) : state_(std::make_unique<State>()) {
  state_->context = ZSTD_createCCtx();
  if (state_->context == nullptr) throw std::bad_alloc();
  ZSTD_CCtx_setParameter(state_->context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(state_->context, ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(state_->context, ZSTD_c_checksumFlag, 0);
}

ZstdCompressor::ZstdCompressor(ZstdCompressor&&) noexcept = default;
ZstdCompressor& ZstdCompressor::operator=(ZstdCompressor&&) noexcept = default;
ZstdCompressor::~ZstdCompressor() = default;

Result<std::string> ZstdCompressor::compress(std::string_view bytes) {
  std::string frame(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t written =
      ZSTD_compress2(state_->context, frame.data(), frame.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(written)) return fail(std::string("zstd: ") + ZSTD_getErrorName(written));
  frame.resize(written);
  return frame;
}

Result<std::string> zstd_decompress(std::string_view frame, std::size_t size) {
  // The frame must be exactly one frame: trailing bytes or a second frame are not what was
  // published, whatever they decode to.
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frame_size)) return fail(std::string("zstd: ") + ZSTD_getErrorName(frame_size));
  if (frame_size != frame.size()) return fail("zstd: bytes after the end of the frame");
  // One context for each thread, kept: making one costs more than a small frame's work.
  thread_local const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(),
                                                                                  ZSTD_freeDCtx);
  if (context == nullptr) throw std::bad_alloc();
  std::string bytes;
  std::size_t written = 0;
  // The frame writes the bytes it holds over the new space, which is not cleared first.
  bytes.resize_and_overwrite(size, [&](char* data, std::size_t capacity) {
    written = ZSTD_decompressDCtx(context.get(), data, capacity, frame.data(), frame.size());
    return ZSTD_isError(written) ? 0 : written;
  });
  if (ZSTD_isError(written)) return fail(std::string("zstd: ") + ZSTD_getErrorName(written));
  if (written != size) {
    return fail("zstd: the frame holds " + std::to_string(written) + " bytes, not " +
                std::to_string(size));
  }
  return bytes;
}

Result<std::string> zstd_decompress_bounded(std::string_view frame, std::size_t limit) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (context == nullptr) throw std::bad_alloc();
  std::string bytes;
  ZSTD_inBuffer input{frame.data(), frame.size(), 0};
  std::string block(ZSTD_DStreamOutSize(), '\0');
  std::size_t remaining = 1;
  while (input.pos < input.size || remaining != 0) {
    ZSTD_outBuffer output{block.data(), block.size(), 0};
    remaining = ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(remaining)) return fail(std::string("zstd: ") + ZSTD_getErrorName(remaining));
    if (output.pos > limit - bytes.size()) {
      return fail("zstd: the data is larger than " + std::to_string(limit) + " bytes");
    }
    bytes.append(block.data(), output.pos);
    // A frame that ended leaves 0; input left over after it is a second frame or garbage.
    if (remaining == 0 && input.pos < input.size)
      return fail("zstd: bytes after the end of the frame");
    if (output.pos == 0 && input.pos == input.size && remaining != 0) {
      return fail("zstd: the frame is cut short");
    }
  }
  return bytes;
}

}  // namespace skarnwold
