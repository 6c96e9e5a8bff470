// Decoding a frame over its own stored bytes. The frame is read into the end of the buffer that takes the block,
// so a block needs no second buffer and its read lands in pages the decoded bytes then reuse. Only a frame that
// must decode the same way as from a buffer of its own is tried: one whole current frame declaring the expected
// length, with room for the library's margin; the library (1.5.4 on) also never writes over the block it reads.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, ZSTD_decompressionMargin, ZSTD_DECOMPRESSION_MARGIN
#include <zstd.h>

#include <limits>

#include "codec/codec.h"

namespace ixo::codec {
namespace {

// The first release whose decoder keeps a block's output from reaching the compressed bytes still to be read.
constexpr unsigned IN_PLACE_SINCE = 10504;

bool library_decodes_in_place() { return ZSTD_versionNumber() >= IN_PLACE_SINCE; }

}  // namespace

uint64_t zstd_in_place_room(uint64_t expected) {
  // Frames in full-size blocks need this much; one cut into smaller blocks needs more and is decoded apart.
  if (expected == 0 || expected > std::numeric_limits<size_t>::max() / 2 || !library_decodes_in_place()) return 0;
  return expected + ZSTD_DECOMPRESSION_MARGIN(expected, ZSTD_BLOCKSIZE_MAX);
}

bool zstd_frame_in_place(std::span<uint8_t> buffer, size_t at, uint64_t expected) noexcept {
  if (at > buffer.size() || expected == 0 || expected > buffer.size() || !library_decodes_in_place()) return false;
  const uint8_t* src = buffer.data() + at;
  const size_t len = buffer.size() - at;
  ZSTD_frameHeader head;
  if (ZSTD_getFrameHeader(&head, src, len) != 0 || head.frameType != ZSTD_frame) return false;
  if (head.frameContentSize != expected || ZSTD_findFrameCompressedSize(src, len) != len) return false;
  const size_t margin = ZSTD_decompressionMargin(src, len);
  if (ZSTD_isError(margin) || margin > buffer.size() - expected) return false;
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  if (ctx == nullptr) return false;
  const size_t r = ZSTD_decompressDCtx(ctx, buffer.data(), static_cast<size_t>(expected), src, len);
  ZSTD_freeDCtx(ctx);
  return !ZSTD_isError(r) && r == expected;
}

}  // namespace ixo::codec
