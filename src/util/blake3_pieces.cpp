#include "util/blake3_pieces.h"

#include <bit>

namespace ixo::blake3 {
namespace {

constexpr uint64_t CHUNK = 1024;
// Far beyond any chunk or file; keeps every sum below from overflowing.
constexpr uint64_t PIECE_MAX = uint64_t{1} << 40;

// The node over pieces, which span length bytes. The tree splits a node of more than one piece where its left
// part is the largest power of two below its length: with pieces of a power-of-two length, always between two
// pieces.
Digest node(std::span<const Digest> pieces, uint64_t piece_length, uint64_t length, bool root) {
  if (pieces.size() == 1) return pieces[0];
  const uint64_t left = std::bit_ceil((length + 1) / 2);
  const size_t k = static_cast<size_t>(left / piece_length);
  return parent(node(pieces.first(k), piece_length, left, false),
                node(pieces.subspan(k), piece_length, length - left, false), root);
}

}  // namespace

bool is_piece_length(uint64_t length) {
  return length >= CHUNK && length <= PIECE_MAX && std::has_single_bit(length);
}

std::optional<Digest> digest_of_pieces(std::span<const Digest> pieces, uint64_t piece_length, uint64_t total) {
  if (!is_piece_length(piece_length) || pieces.size() < 2) return std::nullopt;
  if (pieces.size() - 1 > (UINT64_MAX - piece_length) / piece_length) return std::nullopt;
  const uint64_t whole = (pieces.size() - 1) * piece_length;
  if (total <= whole || total - whole > piece_length || total > PIECE_MAX << 20) return std::nullopt;
  return node(pieces, piece_length, total, true);
}

}  // namespace ixo::blake3
