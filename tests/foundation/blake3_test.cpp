#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/blake3.h"
#include "util/blake3_pieces.h"

namespace ixo::blake3 {
namespace {

std::string hex(const Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// 5000 bytes i % 251: five 1 KiB chunks, the last one partial; digest from b3sum.
std::vector<uint8_t> multi_chunk() {
  std::vector<uint8_t> v(5000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

const struct {
  const char* name;
  std::vector<uint8_t> input;
  const char* digest;
} KNOWN[] = {
    {"empty", {}, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {"abc", bytes("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
    {"5000 bytes", multi_chunk(), "ee78d92070de3df1c57c37002abf0a6b1a6589acdeef4d8ffac7cf3d9e8f2836"},
};

TEST(Blake3, OneShotKnownDigests) {
  for (const auto& k : KNOWN) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(hex(hash(k.input)), k.digest);
  }
  EXPECT_EQ(hex(empty_digest()), KNOWN[0].digest);
}

TEST(Blake3, IncrementalInPiecesOfEverySize) {
  for (const auto& k : KNOWN) {
    for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{1023}, size_t{1024}, size_t{4096}}) {
      SCOPED_TRACE(std::string(k.name) + " in pieces of " + std::to_string(piece));
      Hasher h;
      ASSERT_TRUE(h.ok());
      std::span<const uint8_t> rest(k.input);
      while (!rest.empty()) {
        const size_t n = std::min(piece, rest.size());
        h.update(rest.first(n));
        rest = rest.subspan(n);
      }
      EXPECT_EQ(hex(h.finalize()), k.digest);
      EXPECT_EQ(hex(h.finalize()), k.digest);  // finalizing does not consume the state
    }
  }
}

TEST(Blake3, ResetStartsOver) {
  Hasher h;
  h.update(bytes("something else first"));
  h.reset();
  h.update(bytes("ab"));
  h.update({});  // an empty update changes nothing
  h.update(bytes("c"));
  EXPECT_EQ(hex(h.finalize()), KNOWN[1].digest);
}

// Pieces of a power-of-two length hashed apart, as subtrees at their offsets, give the digest of the whole.
TEST(Blake3, PiecesHashedApartJoinIntoTheWholeDigest) {
  struct Case {
    uint64_t piece;
    std::vector<size_t> counts;
  };
  const Case cases[] = {
      {1024, {2, 3, 4, 5, 7, 8, 9, 16, 17, 33}},
      {2048, {2, 3, 6, 11}},
      {65536, {2, 3, 5, 8, 9}},
      {uint64_t{1} << 20, {2, 3, 5}},
  };
  for (const Case& c : cases) {
    for (const size_t n : c.counts) {
      for (const uint64_t last : {uint64_t{1}, c.piece / 2 + 1, c.piece - 1, c.piece}) {
        SCOPED_TRACE(testing::Message() << c.piece << " x " << n << ", last " << last);
        const uint64_t total = (n - 1) * c.piece + last;
        std::vector<uint8_t> input(total);
        for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>((i * 7 + i / 1024) % 251);
        std::vector<Digest> pieces;
        for (size_t k = 0; k < n; ++k) {
          const uint64_t at = k * c.piece;
          const auto cv = subtree(std::span(input).subspan(at, std::min(c.piece, total - at)), at);
          ASSERT_TRUE(cv.has_value());
          pieces.push_back(*cv);
          if (k == 0) {  // the first piece comes with the digest of its own bytes in one pass
            const auto both = hash_and_first_subtree(std::span(input).first(c.piece));
            ASSERT_TRUE(both.has_value());
            EXPECT_EQ(hex(both->subtree), hex(*cv));
            EXPECT_EQ(hex(both->digest), hex(hash(std::span(input).first(c.piece))));
          }
        }
        const std::optional<Digest> joined = digest_of_pieces(pieces, c.piece, total);
        ASSERT_TRUE(joined.has_value());
        EXPECT_EQ(hex(*joined), hex(hash(input)));
      }
    }
  }
}

TEST(Blake3, PiecesThatAreNoSubtreesAreRefused) {
  const std::vector<uint8_t> data(4096, 7);
  const std::span<const uint8_t> all(data);
  EXPECT_FALSE(subtree({}, 0).has_value());                   // empty
  EXPECT_FALSE(subtree(all.first(1024), 512).has_value());    // not on a 1 KiB boundary
  EXPECT_FALSE(subtree(all.first(2048), 1024).has_value());   // longer than a subtree there may be
  EXPECT_FALSE(subtree(all.first(4096), 2048).has_value());
  EXPECT_TRUE(subtree(all.first(2048), 2048).has_value());
  EXPECT_TRUE(subtree(all, 0).has_value());

  const Digest d{};
  const std::vector<Digest> two{d, d};
  EXPECT_FALSE(digest_of_pieces(std::span(two).first(1), 1024, 1000).has_value());  // one piece has no parent
  EXPECT_FALSE(digest_of_pieces(two, 1000, 1500).has_value());                       // not a power of two
  EXPECT_FALSE(digest_of_pieces(two, 512, 1000).has_value());                        // below a chunk
  EXPECT_FALSE(digest_of_pieces(two, 1024, 1024).has_value());                       // the last piece is empty
  EXPECT_FALSE(digest_of_pieces(two, 1024, 2049).has_value());                       // a third piece is missing
  EXPECT_TRUE(digest_of_pieces(two, 1024, 2048).has_value());
}

}  // namespace
}  // namespace ixo::blake3
