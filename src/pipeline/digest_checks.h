// Chunk digests checked by the decoding workers, each right after it decodes a block, so that the consuming
// thread does not hash the plain chunks it is served. A worker's check is the consumer's own: the same bytes
// and the same comparison by format version. A read that no worker checked is checked by the consumer.
// A file of several plain chunks of one power-of-two length (the last may be shorter) is also hashed there, in
// pieces: each chunk is a whole subtree of the file's digest, so the workers take the subtree values as they
// check the chunks, and the consumer joins them instead of hashing the whole file on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "archive/archive.h"
#include "pipeline/read_plan.h"
#include "util/blake3.h"

namespace ixo::pack {

class DigestChecks {
 public:
  enum class Verdict : uint8_t { Unchecked, Passed, Failed };

  // The plain (recipe 0) chunk reads of plan, the plan of the regular files of files, grouped by the decode
  // position whose block serves them (the block decoded there, or a copy held from it).
  DigestChecks(const Archive& archive, Selection files, const ReadPlan& plan);
  DigestChecks(const DigestChecks&) = delete;
  DigestChecks& operator=(const DigestChecks&) = delete;

  // On the worker that decoded position's block, before it hands the block over. Each position is checked by
  // one worker only, and its reads are its own: workers never write the same verdict.
  void check(uint64_t position, std::span<const uint8_t> block);
  // On the consumer, once the block of the position that serves read has been received.
  Verdict verdict(uint64_t read) const { return read < verdicts_.size() ? verdicts_[read] : Verdict::Unchecked; }

  // Whether the file of two or more chunks whose reads begin at first_read is joined from pieces: then each of
  // its reads has its piece, one read per chunk, and its first chunk's length is the piece length. (A file of
  // no chunk has no read, so the next file's first read is where its reads would begin.)
  bool joins(uint64_t first_read) const;
  // The subtree value of the chunk of read, a read of a joined file, at its place in the file; like the verdict,
  // once its block is received.
  const blake3::Digest& piece(uint64_t read) const;

 private:
  enum class Piece : uint8_t { None, First, Later };

  struct Check {
    uint64_t read;
    uint32_t chunk;
    Piece piece;  // whether the read is a piece of a joined file, and its first
  };

  // The reads [first, end) of a file joined from pieces, and where their pieces are kept from.
  struct Joined {
    uint64_t first;
    uint64_t end;
    uint64_t piece_length;
    uint64_t slot;
  };

  void find_joined(Selection files, std::span<const uint64_t> position_of);
  // The joined file that read belongs to, which must be one.
  const Joined& joined_of(uint64_t read) const;
  void take_piece(const Check& c, std::span<const uint8_t> bytes, const std::optional<blake3::Digest>& first);

  const Archive& archive_;
  // By position, each position's sorted by chunk so a repeated chunk is hashed once, a file's first piece first.
  std::vector<Check> checks_;
  std::vector<uint64_t> starts_;  // position -> its first check; one more entry for the end
  std::vector<Verdict> verdicts_;  // by read
  std::vector<Joined> joined_;     // ascending
  std::vector<blake3::Digest> pieces_;  // one for each read of a joined file, from its slot on
};

}  // namespace ixo::pack
