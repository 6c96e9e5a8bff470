// Reused block buffers: the pool's choice and bound, and decoders that write over a used buffer without clearing
// it, giving exactly what a fresh buffer gives.
#include <gtest/gtest.h>

#include <algorithm>

#include "codec/codec.h"
#include "fixture.h"
#include "pipeline/block_decode.h"
#include "pipeline/block_pool.h"

namespace ixo::pack {
namespace {

using Bytes = std::vector<uint8_t>;
using Buffer = platform::BlockBytes;

// Reserves n but fills only n/2 bytes, so size and capacity differ and the pool's choice can be
// seen to follow capacity; with_capacity(1000, 1) holds 500 ones.
Buffer with_capacity(size_t n, uint8_t fill) {
  Buffer b;
  b.reserve(n);
  b.assign(n / 2, fill);
  return b;
}

TEST(BlockPool, SmallestFitFirstAndNeverMoreBuffersThanWereInUse) {
  BlockPool pool(3, 100);
  // Capacities of at least 1000, 100 and 5000 are kept in turn.
  pool.give(with_capacity(1000, 1));
  pool.give(with_capacity(100, 2));
  pool.give(with_capacity(5000, 3));
  pool.give(with_capacity(7000, 4));  // beyond what it keeps: freed
  EXPECT_EQ(pool.kept(), 3u);

  // Of the 100, 1000 and 5000 buffers, the smallest that fits 500 is the 1000 one. It comes back
  // sized 500 with its old ones still in place.
  Buffer a = pool.take(500);
  EXPECT_GE(a.capacity(), 1000u);
  EXPECT_LT(a.capacity(), 5000u) << "not the smallest that fits";
  EXPECT_EQ(a.size(), 500u) << "its old bytes are kept as room";
  EXPECT_EQ(a[0], 1);
  // None fits: the largest makes way for a new one, so the count stays.
  Buffer b = pool.take(10000);
  EXPECT_GE(b.capacity(), 10000u);
  // The 5000 buffer made way for the new one, so only the 100 buffer remains.
  EXPECT_EQ(pool.kept(), 1u);
  Buffer c = pool.take(50);
  EXPECT_GE(c.capacity(), 100u);
  EXPECT_EQ(pool.kept(), 0u);
  Buffer d = pool.take(10);
  EXPECT_GE(d.capacity(), 10u);
  // A buffer with no capacity is not kept.
  pool.give(Buffer());  // nothing to keep
  EXPECT_EQ(pool.kept(), 0u);
}

TEST(BlockPool, KeepsNothingThatNoLaterBlockTakes) {
  BlockPool pool(4, 3);
  // Four buffers are given while three takes remain, so only three are kept, one for each take
  // still to come.
  for (int i = 0; i < 4; ++i) pool.give(with_capacity(100, 1));
  EXPECT_EQ(pool.kept(), 3u);
  Buffer a = pool.take(10);  // two takes left
  EXPECT_EQ(pool.kept(), 2u);
  Buffer b = pool.take(10);
  Buffer c = pool.take(10);  // the last
  EXPECT_EQ(pool.kept(), 0u);
  pool.give(std::move(a));
  EXPECT_EQ(pool.kept(), 0u) << "kept after the last block took its buffer";
}

struct Input {
  const char* name;
  format::BlockInfo info;
  Bytes stored;
};

TEST(DecodeBlockInto, AUsedBufferGivesWhatAFreshOneGives) {
  const Bytes text = fixture::text_like(700000, 3);
  const Bytes zst = fixture::zstd_encode(text);
  const Bytes xz = fixture::xz_encode(text);
  const Bytes cm = fixture::cm_stored(text);
  const uint64_t n = text.size();
  // Builds a BlockInfo from a codec number, a stored length and a raw length. The numbers follow
  // the case names: 0 store, 1 zstd, 2 xz, 3 cm.
  auto info = [](uint8_t codec, uint64_t stored, uint64_t raw) {
    format::BlockInfo i;
    i.codec = codec;
    i.stored_len = stored;
    i.raw_len = raw;
    return i;
  };
  Bytes zst_then = zst;
  zst_then.push_back(0);
  // The cases where raw_len or the stored bytes disagree with the stream check that an error also
  // comes out the same.
  const Input inputs[] = {
      {"store", info(0, n, n), text},
      {"zstd", info(1, zst.size(), n), zst},
      {"zstd longer than its block", info(1, zst.size(), n - 5), zst},
      {"zstd shorter than its block", info(1, zst.size(), n + 5), zst},
      {"zstd then a byte", info(1, zst_then.size(), n), zst_then},
      {"zstd cut", info(1, zst.size() - 3, n), Bytes(zst.begin(), zst.end() - 3)},
      {"xz", info(2, xz.size(), n), xz},
      {"xz longer than its block", info(2, xz.size(), n - 5), xz},
      {"xz cut", info(2, xz.size() - 30, n), Bytes(xz.begin(), xz.end() - 30)},
      {"cm", info(3, cm.size(), n), cm},
      {"empty zstd", info(1, 0, 0), fixture::zstd_encode({})},
  };
  // Used buffers of every shape: empty, short, exactly the block, longer, and room without size.
  const std::vector<Buffer> used = {Buffer(), Buffer(100, 0xEE), Buffer(n, 0xEE), Buffer(n + 1, 0xEE),
                                    Buffer(3 * n, 0xEE), with_capacity(2 * n, 0xEE)};
  for (const Input& in : inputs) {
    const Result<Bytes> fresh = decode_block(in.info, in.stored);
    for (size_t u = 0; u < used.size(); ++u) {
      // A copy, so every case starts from the same used contents.
      Buffer out = used[u];
      const Status got = decode_block_into(in.info, in.stored, out);
      // A used buffer must not turn a failure into success or the reverse. On success the bytes
      // must match decode_block's output; on failure the error text must match.
      ASSERT_EQ(got.has_value(), fresh.has_value()) << in.name << " buffer " << u;
      if (fresh) {
        EXPECT_TRUE(std::ranges::equal(out, *fresh)) << in.name << " buffer " << u;
      } else {
        EXPECT_EQ(got.error().to_string(), fresh.error().to_string()) << in.name << " buffer " << u;
      }
    }
  }
}

}  // namespace
}  // namespace ixo::pack
