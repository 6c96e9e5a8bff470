/*
 * Decodes one stored block by dispatching on its codec: stored bytes are copied as they are, while
 * zstd, LZMA2 and every other codec value go to their own decoders. Every path must then yield
 * exactly raw_len bytes. decode_block runs decode_block_into and copies the buffer into a plain
 * vector, turning allocation failure into OutOfMemory.
 */
#include "pipeline/block_decode.h"

#include <new>

#include "codec/codec.h"

namespace ixo::pack {

Status decode_block_into(const format::BlockInfo& info, std::span<const uint8_t> stored, platform::BlockBytes& out) {
  const Status decoded = [&]() -> Status {
    switch (info.codec) {
      case codec::CODEC_STORE:
        try {
          out.assign(stored.begin(), stored.end());
          return {};
        } catch (const std::bad_alloc&) {
          return fail(Error::bare(ErrorKind::OutOfMemory));
        }
      case codec::CODEC_ZSTD: return codec::zstd_frame_into(stored, info.raw_len, out);
      case codec::CODEC_LZMA2: return decode_lzma2_into(stored, info.raw_len, out);
      default: return decode_cm_into(stored, info.raw_len, out);
    }
  }();
  if (!decoded) return decoded;
  // The LZMA2 decoder may decode one byte past raw_len, so a stream that is too long shows up here
  // as a size mismatch.
  if (out.size() != info.raw_len) return fail(codec::invalid("block decoded to the wrong size"));
  return {};
}

Result<std::vector<uint8_t>> decode_block(const format::BlockInfo& info, std::span<const uint8_t> stored) {
  platform::BlockBytes out;
  if (Status ok = decode_block_into(info, stored, out); !ok) return fail(ok.error());
  try {
    return std::vector<uint8_t>(out.begin(), out.end());
  } catch (const std::bad_alloc&) {
    return fail(Error::bare(ErrorKind::OutOfMemory));
  }
}

}  // namespace ixo::pack
