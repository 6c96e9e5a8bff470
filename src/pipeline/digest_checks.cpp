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

void DigestChecks::find_joined(Selection files, std::span<const uint64_t> position_of,
                               std::vector<uint64_t>& piece_at) {
  // The reads of a file follow each other, a delta chunk's base just before it.
  uint64_t first = 0;
  for (const format::FileEntry* file : files) {
    if (file->kind != format::Regular) continue;
    uint64_t n = 0;
    for (const uint32_t c : file->chunks) n += (archive_.chunks[c].recipe & format::Recipe::DELTA) ? 2 : 1;
    const uint64_t end = first + n;
    // Every piece must be taken by a worker: the consumer sees the bytes only once.
    bool joined = end <= position_of.size() && joinable(archive_.chunks, *file);
    for (uint64_t r = first; joined && r < end; ++r) joined = position_of[r] != UINT64_MAX;
    if (joined) {
      if (piece_at.empty()) piece_at.assign(position_of.size(), NO_PIECE);
      const uint64_t piece = archive_.chunks[file->chunks[0]].length;
      for (uint64_t r = first; r < end; ++r) piece_at[r] = (r - first) * piece;
      joined_.push_back(first);
    }
    first = end;
  }
}

bool DigestChecks::joins(uint64_t first_read) const {
  return std::binary_search(joined_.begin(), joined_.end(), first_read);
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
  std::vector<uint64_t> piece_at;
  find_joined(files, position_of, piece_at);
  if (!joined_.empty()) pieces_.resize(plan.reads.size());
  for (size_t p = 1; p < count.size(); ++p) count[p] += count[p - 1];
  starts_ = count;
  checks_.resize(count.back());
  for (uint64_t r = 0; r < position_of.size(); ++r) {
    if (position_of[r] != UINT64_MAX)
      checks_[count[position_of[r]]++] = {r, chunk_of[r], piece_at.empty() ? NO_PIECE : piece_at[r]};
  }
  for (size_t p = 0; p + 1 < starts_.size(); ++p) {
    // A chunk's first piece, when it is one, comes first: it is taken with the chunk's digest.
    std::sort(checks_.begin() + starts_[p], checks_.begin() + starts_[p + 1], [](const Check& a, const Check& b) {
      return a.chunk != b.chunk ? a.chunk < b.chunk : a.piece_at < b.piece_at;
    });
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
        const auto both = c.piece_at == 0 ? blake3::hash_and_first_subtree(bytes) : std::nullopt;
        if (both) first_piece = both->subtree;
        const bool ok = both ? chunk_digest_matches(archive_.version, ref, both->digest)
                             : chunk_digest_matches(archive_.version, ref, bytes);
        last = ok ? Verdict::Passed : Verdict::Failed;
      }
    }
    verdicts_[c.read] = last;
    // A piece that cannot be taken keeps its zero value: the file's digest then cannot match, never the reverse.
    if (c.piece_at != NO_PIECE && last == Verdict::Passed) {
      if (c.piece_at == 0 && first_piece) {
        pieces_[c.read] = *first_piece;
      } else if (const std::optional<blake3::Digest> cv = blake3::subtree(bytes, c.piece_at)) {
        pieces_[c.read] = *cv;
      }
    }
  }
}

}  // namespace ixo::pack
