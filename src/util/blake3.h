// BLAKE3 through the bridge: one-shot and incremental, single-threaded.
#pragma once

#include <ixo_bridge.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace ixo::blake3 {

using Digest = std::array<uint8_t, 32>;

inline Digest hash(std::span<const uint8_t> data) {
  Digest d{};
  ixo_blake3_hash(data.data(), data.size(), d.data());
  return d;
}

class Hasher {
 public:
  Hasher() : h_(ixo_blake3_new()) {}
  ~Hasher() { ixo_blake3_free(h_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // False only when the hasher could not be made.
  bool ok() const { return h_ != nullptr; }
  void update(std::span<const uint8_t> data) { ixo_blake3_update(h_, data.data(), data.size()); }
  Digest finalize() const {
    Digest d{};
    ixo_blake3_finalize(h_, d.data());
    return d;
  }
  void reset() { ixo_blake3_reset(h_); }

 private:
  IxoBlake3* h_;
};

// The chaining value of data as the subtree that starts offset bytes into a larger input; nothing when no
// subtree of its length can start there.
inline std::optional<Digest> subtree(std::span<const uint8_t> data, uint64_t offset) {
  Digest d{};
  if (!ixo_blake3_subtree(data.data(), data.size(), offset, d.data())) return std::nullopt;
  return d;
}

// In one pass, the digest of data and its chaining value as the first subtree of a larger input (offset 0): the
// two differ only in the last step. Nothing for empty data, which is no subtree.
struct DigestAndSubtree {
  Digest digest;
  Digest subtree;
};
inline std::optional<DigestAndSubtree> hash_and_first_subtree(std::span<const uint8_t> data) {
  DigestAndSubtree both{};
  if (!ixo_blake3_hash_and_first_subtree(data.data(), data.size(), both.digest.data(), both.subtree.data()))
    return std::nullopt;
  return both;
}

// The parent of two subtrees: its chaining value, or, when root, the digest of the whole input.
inline Digest parent(const Digest& left, const Digest& right, bool root) {
  Digest d{};
  ixo_blake3_parent(left.data(), right.data(), root, d.data());
  return d;
}

// The digest of empty input, which directories and links carry.
inline const Digest& empty_digest() {
  static const Digest d = hash({});
  return d;
}

}  // namespace ixo::blake3
