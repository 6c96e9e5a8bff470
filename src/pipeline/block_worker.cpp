#include "pipeline/block_worker.h"

#include <exception>
#include <new>
#include <optional>

#include "codec/codec.h"
#include "pipeline/block_decode.h"
#include "util/text.h"

namespace ixo::pack {
namespace {

// A zstd block read into the end of its own buffer and decoded over itself: no buffer for the stored bytes, and
// no fresh pages for them. Nothing when the block does not go that way; its stored bytes are then read again,
// into a buffer of their own, and decoded as any other block, which gives the same outcome and texts.
std::optional<DecodeResult> decode_in_place(const WorkerShared& shared, const format::BlockInfo& info) {
  const uint64_t room = codec::zstd_in_place_room(info.raw_len);
  if (room == 0 || info.stored_len > room) return std::nullopt;
  platform::BlockBytes block = shared.pool.take(room);
  block.resize(room);  // not cleared: the read and the decoder fill it
  const size_t at = room - info.stored_len;
  if (Status read = shared.archive.read_at(info.position, std::span(block).subspan(at)); !read) {
    shared.pool.give(std::move(block));
    return fail(read.error());
  }
  if (codec::zstd_frame_in_place(block, at, info.raw_len)) {
    block.resize(info.raw_len);
    return block;
  }
  shared.pool.give(std::move(block));
  return std::nullopt;
}

// Whatever fails while a position is worked on becomes that position's result.
DecodeResult decode_position(const WorkerShared& shared, uint64_t position) noexcept {
  try {
    const format::BlockInfo& info = shared.archive.blocks[shared.decode_order[position]];
    BlockPool& pool = shared.pool;
    if (info.codec == codec::CODEC_ZSTD) {
      if (std::optional<DecodeResult> done = decode_in_place(shared, info)) return std::move(*done);
    }
    if (info.codec == codec::CODEC_STORE && info.stored_len == info.raw_len) {
      // The stored bytes are the block: read straight into a block buffer, no second copy.
      platform::BlockBytes block = pool.take(info.stored_len);
      block.resize(info.stored_len);  // not cleared: the read fills it
      if (Status read = shared.archive.read_at(info.position, block); !read) {
        pool.give(std::move(block));
        return fail(read.error());
      }
      return block;
    }
    // Freed after the decode, not kept for the next block: a worker that waits for room would hold it for
    // nothing, on top of the blocks in flight. Its pages come cheap, in huge pages where the system allows.
    platform::BlockBytes stored;
    stored.resize(info.stored_len);  // not cleared: the read fills it
    if (Status read = shared.archive.read_at(info.position, stored); !read) return fail(read.error());
    // Room for the whole block and the one byte that tells a longer one, so that it is decoded in one go.
    platform::BlockBytes out = pool.take(info.raw_len < UINT64_MAX ? info.raw_len + 1 : info.raw_len);
    if (Status decoded = decode_block_into(info, stored, out); !decoded) {
      pool.give(std::move(out));
      return fail(decoded.error());
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Error::bare(ErrorKind::OutOfMemory));
  } catch (const std::exception& e) {
    return fail(Error::message(ErrorKind::Other, cat("block decoder failed: ", e.what())));
  } catch (...) {
    return fail(Error::message(ErrorKind::Other, "block decoder failed"));
  }
}

// The stored bytes are gone by the time the chunks are hashed: a worker holds one buffer while it checks.
DecodeResult read_and_decode(const WorkerShared& shared, uint64_t position) noexcept {
  DecodeResult result = decode_position(shared, position);
  if (result && shared.checks != nullptr) shared.checks->check(position, *result);
  return result;
}

}  // namespace

void decode_worker(const WorkerShared& shared, BlockChannel::Sender sender) noexcept {
  try {
    for (;;) {
      if (!shared.window.admit()) return;
      // Admission comes first: the place in the window is held for the whole read and decode.
      const uint64_t position = shared.decode_ticket.fetch_add(1, std::memory_order_relaxed);
      if (position >= shared.decode_order.size()) return;
      if (!sender.send({position, read_and_decode(shared, position)})) return;
    }
  } catch (...) {
    // Nothing can be sent for the position in hand: close the channel so the consumer stops waiting.
    sender.break_channel();
  }
}

}  // namespace ixo::pack
