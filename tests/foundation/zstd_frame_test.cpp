#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.h"

namespace ixo::codec {
namespace {

using Bytes = std::vector<uint8_t>;

// Text-like content that compresses into more than one block when long.
Bytes content(size_t n) {
  Bytes b(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    b[i] = static_cast<uint8_t>("abcdefgh  \n"[(x >> 16) % 11]);
  }
  return b;
}

// One frame with its content size and checksum, as the archiver writes it.
Bytes frame(const Bytes& data, int level = 3) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  Bytes out(ZSTD_compressBound(data.size()));
  const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(n);
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

void expect_error(const Result<Bytes>& r, ErrorKind kind, const std::string& text) {
  ASSERT_FALSE(r.has_value()) << "decoded " << r->size() << " bytes";
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().to_string(), text);
}

TEST(ZstdFrame, DecodesAFrameOfTheExpectedLength) {
  const Bytes data = content(300000);  // several zstd blocks
  auto r = zstd_frame(frame(data), data.size());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, data);
}

TEST(ZstdFrame, ShorterFrameIsReturnedWhole) {
  const Bytes data = content(1000);
  auto r = zstd_frame(frame(data), 5000);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, data);
}

TEST(ZstdFrame, LongerFrameYieldsExpectedPlusOneBytes) {
  const Bytes data = content(1010);
  const Bytes f = frame(data);
  const Bytes first = prefix(data, 1001);
  for (const Bytes& input : {f, concat(f, Bytes{0}), concat(f, f)}) {
    // The length test comes first: bytes after the frame do not matter then.
    auto r = zstd_frame(input, 1000);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, first);
  }
}

TEST(ZstdFrame, HugeFrameIsCutAtExpectedPlusOne) {
  // 64 MiB of zeros packs into a few KiB; only 4097 bytes may ever be held.
  const Bytes data(64u << 20, 0);
  const Bytes f = frame(data, 1);
  ASSERT_LT(f.size(), 64u << 10);
  auto r = zstd_frame(f, 4096);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->size(), 4097u);
  EXPECT_LE(r->capacity(), 1u << 20);
}

TEST(ZstdFrame, BytesAfterTheFrameAreRefused) {
  const Bytes data = content(500);
  const Bytes f = frame(data);
  for (uint64_t expected : {uint64_t{500}, uint64_t{501}, uint64_t{1} << 20}) {
    SCOPED_TRACE(expected);
    expect_error(zstd_frame(concat(f, Bytes{0}), expected), ErrorKind::InvalidData,
                 "unexpected bytes after the zstd frame");
    expect_error(zstd_frame(concat(f, f), expected), ErrorKind::InvalidData,
                 "unexpected bytes after the zstd frame");
  }
}

TEST(ZstdFrame, EmptyOrCutInputIsAnIncompleteFrame) {
  expect_error(zstd_frame({}, 0), ErrorKind::UnexpectedEof, "incomplete frame");
  expect_error(zstd_frame({}, 100), ErrorKind::UnexpectedEof, "incomplete frame");
  const Bytes data = content(200000);
  const Bytes f = frame(data);
  // Every cut before the end: in the header, inside a block, between blocks, in the checksum.
  for (size_t cut = 0; cut < f.size(); cut += (cut < 64 || cut + 64 > f.size()) ? 1 : 97) {
    SCOPED_TRACE(cut);
    expect_error(zstd_frame(prefix(f, cut), data.size()), ErrorKind::UnexpectedEof, "incomplete frame");
  }
}

TEST(ZstdFrame, GarbageIsTheLibrarysError) {
  const std::string text = "this is not a zstd frame at all";
  const Bytes garbage(text.begin(), text.end());
  expect_error(zstd_frame(garbage, 100), ErrorKind::Other, ZSTD_getErrorString(ZSTD_error_prefix_unknown));
}

TEST(ZstdFrame, DamagedContentIsTheLibrarysError) {
  const Bytes data = content(5000);
  Bytes f = frame(data);
  f[f.size() - 1] ^= 0x55;  // the checksum
  auto r = zstd_frame(f, data.size());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_EQ(r.error().to_string(), ZSTD_getErrorString(ZSTD_error_checksum_wrong));
}

TEST(ZstdFrame, ExpectedZero) {
  auto empty = zstd_frame(frame({}), 0);
  ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
  EXPECT_TRUE(empty->empty());

  auto one = zstd_frame(frame(content(3)), 0);
  ASSERT_TRUE(one.has_value()) << one.error().to_string();
  EXPECT_EQ(one->size(), 1u);
}

TEST(ZstdFrame, FrameWithoutContentSizeDecodes) {
  // A frame need not announce its size; neither the result nor the bound may depend on it.
  const Bytes data = content(70000);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  Bytes f(ZSTD_compressBound(data.size()));
  const size_t n = ZSTD_compress2(cctx, f.data(), f.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  ASSERT_FALSE(ZSTD_isError(n));
  f.resize(n);
  ASSERT_EQ(ZSTD_getFrameContentSize(f.data(), f.size()), ZSTD_CONTENTSIZE_UNKNOWN);

  auto whole = zstd_frame(f, data.size());
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_EQ(*whole, data);
  auto cut = zstd_frame(f, 100);
  ASSERT_TRUE(cut.has_value()) << cut.error().to_string();
  EXPECT_EQ(*cut, prefix(data, 101));
}

// Decodes f over itself at the end of a buffer of room bytes whose other bytes are stale; nothing when declined.
std::optional<Bytes> in_place(const Bytes& f, uint64_t expected, size_t room) {
  Bytes buffer(std::max(room, f.size()), 0xEE);
  const size_t at = buffer.size() - f.size();
  std::copy(f.begin(), f.end(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
  if (!zstd_frame_in_place(buffer, at, expected)) return std::nullopt;
  return prefix(buffer, static_cast<size_t>(expected));
}

// n bytes as one frame of one-byte-headed RLE blocks of 4 bytes each: small stored bytes, a large margin.
Bytes rle_frame(uint32_t n) {
  Bytes f{0x28, 0xB5, 0x2F, 0xFD, 0xA0};  // magic; a single segment with a 4-byte content size
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(n >> (8 * i)));
  for (uint32_t left = n; left > 0;) {
    const uint32_t size = std::min<uint32_t>(left, 4);
    left -= size;
    const uint32_t header = size << 3 | 1u << 1 | (left == 0 ? 1u : 0u);
    f.insert(f.end(), {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8),
                       static_cast<uint8_t>(header >> 16), 'r'});
  }
  return f;
}

TEST(ZstdInPlace, DecodesAFrameOverItsOwnStoredBytes) {
  Bytes noise(200000);
  uint64_t x = 88172645463325252u;
  for (uint8_t& b : noise) b = static_cast<uint8_t>((x ^= x << 13, x ^= x >> 7, x ^= x << 17));
  for (const Bytes& data : {content(300000), noise, content(1)}) {
    SCOPED_TRACE(data.size());
    const uint64_t room = zstd_in_place_room(data.size());
    ASSERT_GE(room, data.size());
    const std::optional<Bytes> r = in_place(frame(data), data.size(), room);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, data);
  }
}

TEST(ZstdInPlace, DeclinesWhatOnlyADecodeApartCanJudge) {
  const Bytes data = content(70000);
  const Bytes f = frame(data);
  Bytes unsized(ZSTD_compressBound(data.size()));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  unsized.resize(ZSTD_compress2(cctx, unsized.data(), unsized.size(), data.data(), data.size()));
  ZSTD_freeCCtx(cctx);
  Bytes damaged = f;
  damaged.back() ^= 0x55;  // the checksum
  const Bytes rle = rle_frame(240000);
  const uint64_t room = zstd_in_place_room(data.size());
  struct Case {
    const char* what;
    Bytes input;
    uint64_t expected;
    size_t room;
  };
  const Case cases[] = {
      {"no declared length", unsized, data.size(), room},
      {"a shorter declared length", f, data.size() + 1, room},
      {"a longer declared length", f, data.size() - 1, room},
      {"a byte after the frame", concat(f, Bytes{0}), data.size(), room},
      {"two frames", concat(frame(prefix(data, 100)), frame(prefix(data, 100))), 200, room},
      {"a cut frame", prefix(f, f.size() - 1), data.size(), room},
      {"a damaged checksum", damaged, data.size(), room},
      {"not a frame", Bytes(100, 'x'), 100, room},
      {"less room than the margin", f, data.size(), data.size() + 100},
      {"many small blocks: a margin past the usual room", rle, 240000, zstd_in_place_room(240000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(in_place(c.input, c.expected, c.room).has_value());
  }
  // What was declined for its margin alone decodes apart.
  auto apart = zstd_frame(rle, 240000);
  ASSERT_TRUE(apart.has_value()) << apart.error().to_string();
  EXPECT_EQ(*apart, Bytes(240000, 'r'));
}

TEST(ZstdInPlace, ADamagedByteAnywhereEitherFailsOrGivesWhatADecodeApartGives) {
  // Without a checksum most damage decodes to other bytes: those must be the bytes a decode apart gives.
  const Bytes data = content(20000);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  Bytes f(ZSTD_compressBound(data.size()));
  f.resize(ZSTD_compress2(cctx, f.data(), f.size(), data.data(), data.size()));
  ZSTD_freeCCtx(cctx);
  const uint64_t room = zstd_in_place_room(data.size());
  size_t decoded = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
      Bytes damaged = f;
      damaged[i] ^= flip;
      const std::optional<Bytes> r = in_place(damaged, data.size(), room);
      if (!r) continue;
      ++decoded;
      SCOPED_TRACE(i);
      auto apart = zstd_frame(damaged, data.size());
      ASSERT_TRUE(apart.has_value()) << apart.error().to_string();
      EXPECT_EQ(*r, *apart);
    }
  }
  EXPECT_GT(decoded, f.size() / 4);  // the damage reached the decoder, not only the checks before it
}

}  // namespace
}  // namespace ixo::codec
