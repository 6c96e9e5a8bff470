#include "pipeline/digest_checks.h"

#include <algorithm>
#include <unordered_map>

#include "pipeline/chunk.h"
#include "util/blake3_pieces.h"

namespace ixo::pack {
namespace {

// A file whose digest can be joined from its chunks: untransformed, at least two chunks, all plain, all of one
// piece length but the last, which is not longer.
bool joinable(std::span<const format::ChunkRef> chunks, const format::FileEntry& file) {
  if (file.transform != 0 || file.chunks.size() < 2) return false;
  const uint64_t piece = chunks[file.chunks[0]].length;
  if (!blake3::is_piece_length(piece)) return false;
  for (size_t k = 0; k < file.chunks.size(); ++k) {
    const format::ChunkRef& c = chunks[file.chunks[k]];
    if (c.recipe != 0) return false;
    if (k + 1 < file.chunks.size() ? c.length != piece : c.length == 0 || c.length > piece) return false;
  }
  return true;
}

}  // namespace

void DigestChecks::find_joined(Selection files, std::span<const uint64_t> position_of) {
  // The reads of a file follow each other, a delta chunk's base just before it.
  uint64_t first = 0;
  uint64_t slots = 0;
  for (const format::FileEntry* file : files) {
    if (file->kind != format::Regular) continue;
    uint64_t n = 0;
    for (const uint32_t c : file->chunks) n += (archive_.chunks[c].recipe & format::Recipe::DELTA) ? 2 : 1;
    const uint64_t end = first + n;
    // Every piece must be taken by a worker: the consumer sees the bytes only once.
    bool joined = end <= position_of.size() && joinable(archive_.chunks, *file);
    for (uint64_t r = first; joined && r < end; ++r) joined = position_of[r] != UINT64_MAX;
    if (joined) {
      joined_.push_back({first, end, archive_.chunks[file->chunks[0]].length, slots});
      slots += n;
    }
    first = end;
  }
  pieces_.resize(slots);
}

bool DigestChecks::joins(uint64_t first_read) const {
  const auto at = std::lower_bound(joined_.begin(), joined_.end(), first_read,
                                   [](const Joined& j, uint64_t read) { return j.first < read; });
  return at != joined_.end() && at->first == first_read;
}

const DigestChecks::Joined& DigestChecks::joined_of(uint64_t read) const {
  const auto after = std::upper_bound(joined_.begin(), joined_.end(), read,
                                      [](uint64_t r, const Joined& j) { return r < j.first; });
  return *(after - 1);
}

const blake3::Digest& DigestChecks::piece(uint64_t read) const {
  const Joined& j = joined_of(read);
  return pieces_[j.slot + (read - j.first)];
}

DigestChecks::DigestChecks(const Archive& archive, Selection files, const ReadPlan& plan)
    : archive_(archive), verdicts_(plan.reads.size(), Verdict::Unchecked) {
  const std::vector<uint32_t> chunk_of = read_chunks(archive.chunks, files);
  // Which position serves each plain read: the last decode of its block up to its step.
  std::vector<uint64_t> position_of(plan.reads.size(), UINT64_MAX);
  std::vector<uint64_t> count(plan.decode_order.size() + 1, 0);
  std::unordered_map<uint64_t, uint64_t> decoded_at;
  uint64_t next_position = 0;
  for (uint64_t s = 0; s < plan.steps.size(); ++s) {
    const PlanStep& step = plan.steps[s];
    if (step.decode) decoded_at[step.block] = next_position++;
    const auto at = decoded_at.find(step.block);
    if (at == decoded_at.end()) continue;
    const uint64_t end = s + 1 < plan.steps.size() ? plan.steps[s + 1].first_read : plan.reads.size();
    for (uint64_t r = step.first_read; r < end; ++r) {
      if (r >= chunk_of.size() || archive.chunks[chunk_of[r]].recipe != 0) continue;
      position_of[r] = at->second;
      ++count[at->second + 1];
    }
  }
  find_joined(files, position_of);
  for (size_t p = 1; p < count.size(); ++p) count[p] += count[p - 1];
  starts_ = count;
  checks_.resize(count.back());
  auto joined = joined_.begin();  // the first joined file not wholly before the read in hand
  for (uint64_t r = 0; r < position_of.size(); ++r) {
    while (joined != joined_.end() && joined->end <= r) ++joined;
    if (position_of[r] == UINT64_MAX) continue;
    const Piece piece = joined == joined_.end() || r < joined->first ? Piece::None
                        : r == joined->first                          ? Piece::First
                                                                      : Piece::Later;
    checks_[count[position_of[r]]++] = {r, chunk_of[r], piece};
  }
  for (size_t p = 0; p + 1 < starts_.size(); ++p) {
    // A chunk that is a file's first piece is hashed with that piece first (Piece::First sorts before the rest).
    std::sort(checks_.begin() + starts_[p], checks_.begin() + starts_[p + 1], [](const Check& a, const Check& b) {
      return a.chunk != b.chunk ? a.chunk < b.chunk : (a.piece == Piece::First) > (b.piece == Piece::First);
    });
  }
}

void DigestChecks::take_piece(const Check& c, std::span<const uint8_t> bytes,
                              const std::optional<blake3::Digest>& first) {
  const Joined& j = joined_of(c.read);
  blake3::Digest& piece = pieces_[j.slot + (c.read - j.first)];
  // A piece that cannot be taken keeps its zero value: the file's digest then cannot match, never the reverse.
  if (c.piece == Piece::First && first) {
    piece = *first;
  } else if (const std::optional<blake3::Digest> cv = blake3::subtree(bytes, (c.read - j.first) * j.piece_length)) {
    piece = *cv;
  }
}

void DigestChecks::check(uint64_t position, std::span<const uint8_t> block) {
  if (position + 1 >= starts_.size()) return;
  Verdict last = Verdict::Unchecked;
  std::span<const uint8_t> bytes;
  std::optional<blake3::Digest> first_piece;  // of the chunk in hand, taken in the pass over its digest
  for (uint64_t i = starts_[position]; i < starts_[position + 1]; ++i) {
    const Check& c = checks_[i];
    if (i == starts_[position] || checks_[i - 1].chunk != c.chunk) {
      const format::ChunkRef& ref = archive_.chunks[c.chunk];
      first_piece.reset();
      // A chunk beyond its block is the feed's error, found before any digest.
      if (ref.offset > block.size() || block.size() - ref.offset < ref.length) {
        last = Verdict::Unchecked;
        bytes = {};
      } else {
        bytes = block.subspan(ref.offset, ref.length);
        // A file's first piece and its chunk's digest share all but the last step of one pass.
        const auto both = c.piece == Piece::First ? blake3::hash_and_first_subtree(bytes) : std::nullopt;
        if (both) first_piece = both->subtree;
        const bool ok = both ? chunk_digest_matches(archive_.version, ref, both->digest)
                             : chunk_digest_matches(archive_.version, ref, bytes);
        last = ok ? Verdict::Passed : Verdict::Failed;
      }
    }
    verdicts_[c.read] = last;
    if (c.piece != Piece::None && last == Verdict::Passed) take_piece(c, bytes, first_piece);
  }
}

}  // namespace ixo::pack
