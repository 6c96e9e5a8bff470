// The digest of an input cut into pieces of one length, a power of two of at least 1 KiB (the last piece may be
// shorter), from the subtree values of its pieces: each such piece is a whole subtree of the input's tree, so
// the pieces can be hashed apart, on any thread, and joined here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "util/blake3.h"

namespace ixo::blake3 {

// Whether pieces of this length are whole subtrees wherever they start on a multiple of it.
bool is_piece_length(uint64_t length);

// pieces: subtree(piece i, i x piece_length) for each piece, at least two; total: the input's length, more than
// (pieces - 1) x piece_length and at most pieces x piece_length. Nothing when the lengths do not fit so.
std::optional<Digest> digest_of_pieces(std::span<const Digest> pieces, uint64_t piece_length, uint64_t total);

}  // namespace ixo::blake3
