/*
 * Parses one index segment into an Index: feature flags, an optional chain header, the block
 * table, the chunk table, the snapshots, and nothing after them. A chained segment extends a base
 * index whose table sizes must equal the counts in its header; new rows are appended to the base's
 * tables, so chunk and delta references may point into the base. When a segment is chained or
 * holds hard links, each new snapshot's entry list is rebuilt from the previous one and its hard
 * links checked.
 */
#include "format/index_parser.h"

#include <algorithm>
#include <type_traits>

#include "codec/codec.h"
#include "format/features.h"
#include "format/file_entry.h"
#include "format/reader.h"
#include "format/snapshot.h"
#include "format/reserve_hint.h"
#include "format/try.h"
#include "format/versions.h"

namespace ixo::format {

namespace {

constexpr uint64_t CHAIN_LINK_BYTES = 24;

// A record is codec, aux, raw and stored length (18 bytes), plus an explicit position from version
// 3 (26). Earlier versions lay blocks end to end from FIRST_BLOCK_POSITION: stored lengths 100 and
// 50 give positions FIRST and FIRST + 100.
Status read_blocks(Reader& r, uint16_t version, std::vector<BlockInfo>& blocks) {
  IXO_TRY(count, r.u32());
  const uint64_t record_bytes = version >= 3 ? 26 : 18;
  blocks.reserve(blocks.size() + reserve_hint(*count, MAX_BLOCK_RESERVE, r.remaining(), record_bytes));
  uint64_t running = FIRST_BLOCK_POSITION;
  // After the codec byte, which is checked first, the rest of a record is read as one run.
  const uint64_t rest_bytes = record_bytes - 1;
  for (uint32_t i = 0; i < *count; ++i) {
    BlockInfo b;
    IXO_TRY(codec_id, r.u8());
    // The stored byte indexes CODECS; the block keeps that entry's id.
    if (*codec_id >= codec::CODECS.size()) return fail(codec::invalid("unknown codec in archive"));
    b.codec = codec::CODECS[*codec_id].id;
    IXO_TRY(f, r.fields(rest_bytes));
    b.aux = f->u8();
    b.raw_len = f->u64();
    b.stored_len = f->u64();
    b.position = version >= 3 ? f->u64() : running;
    if (b.raw_len > MAX_BLOCK_RAW_LEN || b.stored_len > MAX_BLOCK_STORED_LEN)
      return fail(codec::invalid("block too large"));
    // Guarding the sum keeps running, the next implicit position, from wrapping.
    if (b.position > UINT64_MAX - b.stored_len) return fail(codec::invalid("bad block position"));
    running = b.position + b.stored_len;
    blocks.push_back(b);
  }
  return {};
}

// A record is block, offset and length (12 bytes), the version's digest width, and from version 4
// a recipe byte. The u32 delta base is read after that run, since only delta recipes store it.
Status read_chunks(Reader& r, uint16_t version, const std::vector<BlockInfo>& blocks, std::vector<ChunkRef>& chunks) {
  IXO_TRY(count, r.u32());
  const size_t width = chunk_digest_bytes(version);
  const uint64_t record_bytes = 12 + width + (version >= 4 ? 1 : 0);
  chunks.reserve(chunks.size() + reserve_hint(*count, MAX_CHUNK_RESERVE, r.remaining(), record_bytes));
  // The record up to its recipe byte is read as one run; the base follows only a delta recipe.
  const bool has_recipe = version >= 4;
  for (uint32_t i = 0; i < *count; ++i) {
    ChunkRef c;
    IXO_TRY(f, r.fields(record_bytes));
    c.block = f->u32();
    c.offset = f->u32();
    c.length = f->u32();
    const std::span<const uint8_t> digest = f->take(width);
    std::copy(digest.begin(), digest.end(), c.digest.begin());
    if (has_recipe) {
      c.recipe = f->u8();
      if (c.recipe > Recipe::MAX) return fail(codec::invalid("unknown chunk recipe"));
      if (c.recipe & Recipe::DELTA) {
        IXO_TRY(base, r.u32());
        c.base = *base;
      }
    }
    // Any chunk with a recipe must be non-empty, within MAX_WEIGHT_CHUNK_LEN, and have no bits set
    // in its layout's width mask.
    if (c.recipe != 0 && (c.length == 0 || c.length > MAX_WEIGHT_CHUNK_LEN ||
                          (c.length & Recipe::WIDTH_MASK[c.recipe & Recipe::LAYOUT_MASK]) != 0))
      return fail(codec::invalid("invalid weight chunk length"));
    if (c.recipe & Recipe::DELTA) {
      // chunks holds only rows read before this one, so the base must come earlier; requiring a
      // non-delta base of equal length keeps every delta one step deep.
      if (c.base >= chunks.size()) return fail(codec::invalid("delta base must be an earlier chunk"));
      const ChunkRef& base = chunks[c.base];
      if ((base.recipe & Recipe::DELTA) || base.length != c.length)
        return fail(codec::invalid("delta chains or unequal base lengths are forbidden"));
    }
    // Checked against blocks including the base index's; the 64-bit sum cannot wrap.
    if (c.block >= blocks.size()) return fail(codec::invalid("chunk refers to a missing block"));
    if (uint64_t{c.offset} + c.length > blocks[c.block].raw_len)
      return fail(codec::invalid("chunk lies outside its block"));
    chunks.push_back(c);
  }
  return {};
}

// hard_links becomes true when an entry read is a hard link.
Status read_snapshots(Reader& r, uint16_t version, uint64_t flags, uint64_t prev_len, Index& index,
                      bool& hard_links) {
  uint32_t count = 1;  // versions 1 and 2 hold exactly one snapshot and store no count
  if (version >= 3) {
    IXO_TRY(stored, r.u32());
    count = *stored;
  }
  const bool has_metadata = flags & FEATURE_ENTRY_METADATA;
  const bool has_edits = flags & FEATURE_SNAPSHOT_EDITS;
  // From version 3 a snapshot stores at least an 8-byte time and a 4-byte count; before that only
  // the count.
  index.snapshots.reserve(index.snapshots.size() +
                          reserve_hint(count, MAX_SNAPSHOT_RESERVE, r.remaining(), version >= 3 ? 12 : 4));
  for (uint32_t i = 0; i < count; ++i) {
    int64_t time = 0;
    if (version >= 3) {
      IXO_TRY(stored, r.i64());
      time = *stored;
    }
    Snapshot snap;
    if (has_edits) {
      // Copy edits index the previous snapshot's list, whose length prev_len carries in; for the
      // first new snapshot it is the base's last list length, or 0.
      IXO_TRY(edited, read_edits(r, version, has_metadata, index.chunks, time, prev_len));
      snap = std::move(*edited);
      for (const FileEntry& e : snap.entries) hard_links = hard_links || e.kind == HardLink;
    } else {
      IXO_TRY(n, r.u32());
      std::vector<FileEntry> entries;
      // The smallest entry (version 1, empty path, no chunks) takes 56 bytes.
      entries.reserve(reserve_hint(*n, MAX_ENTRY_RESERVE, r.remaining(), 56));
      for (uint32_t k = 0; k < *n; ++k) {
        IXO_CHECK(read_file_entry_into(r, version, has_metadata, index.chunks, entries.emplace_back()));
        hard_links = hard_links || entries.back().kind == HardLink;
      }
      snap = Snapshot::full(time, std::move(entries));
    }
    // The list this snapshot produces is what the next one's copies refer to.
    prev_len = list_length(snap);
    index.snapshots.push_back(std::move(snap));
  }
  return {};
}

}  // namespace

// Reads the feature flags and, when the chained feature is set, the 24-byte header: base_end (u64)
// then four u32 counts. Depth must lie in 1 to MAX_CHAIN_DEPTH. Without the feature it returns an
// empty optional, not an error.
Result<std::optional<ChainLink>> chain_link(SegmentView segment) {
  Reader r(segment.data);
  IXO_TRY(flags, read_features(r, segment.version));
  if (!(*flags & FEATURE_CHAINED_INDEXES)) return std::optional<ChainLink>{};
  ChainLink link;
  IXO_TRY(base_end, r.u64());
  link.base_end = *base_end;
  IXO_TRY(base_blocks, r.u32());
  link.base_blocks = *base_blocks;
  IXO_TRY(base_chunks, r.u32());
  link.base_chunks = *base_chunks;
  IXO_TRY(base_snapshots, r.u32());
  link.base_snapshots = *base_snapshots;
  IXO_TRY(depth, r.u32());
  link.depth = *depth;
  if (link.depth < 1 || link.depth > MAX_CHAIN_DEPTH) return fail(codec::invalid("index chain too long"));
  return std::optional<ChainLink>{link};
}

// chain_link reads through its own Reader, so this one reads the features again and then skips the
// header. base is used only for a chained segment; otherwise the tables start empty and base is
// dropped.
Result<Index> parse_index(SegmentView segment, Index base) {
  IXO_TRY(link, chain_link(segment));
  Reader r(segment.data);
  IXO_TRY(flags, read_features(r, segment.version));

  Index index;
  EntryList list;  // the base's last entry list: where the new snapshots' edits and hard-link checks start
  size_t base_snapshots = 0;
  if (*link) {
    IXO_CHECK(r.take(CHAIN_LINK_BYTES));
    if ((*link)->base_blocks != base.blocks.size() || (*link)->base_chunks != base.chunks.size() ||
        (*link)->base_snapshots != base.snapshots.size())
      return fail(codec::invalid("chained index does not match its base"));
    index = std::move(base);
    base_snapshots = index.snapshots.size();
    // Rebuilding the base's last list gives the new snapshots a starting point for copies and
    // hard-link checks.
    if (base_snapshots > 0) list = snapshot_files(index.snapshots, base_snapshots - 1);
  }

  IXO_CHECK(read_blocks(r, segment.version, index.blocks));
  IXO_CHECK(read_chunks(r, segment.version, index.blocks, index.chunks));
  bool hard_links = false;
  IXO_CHECK(read_snapshots(r, segment.version, *flags, list.size(), index, hard_links));
  if (!r.at_end()) return fail(codec::invalid("unexpected trailing index data"));
  // Checked after appending, so the limits cover base and new rows together.
  if (index.blocks.size() > MAX_TABLE_LEN || index.chunks.size() > MAX_TABLE_LEN ||
      index.snapshots.size() > MAX_TABLE_LEN)
    return fail(codec::invalid("index tables too large"));

  // Every new snapshot's list must keep its hard links pointing at earlier regular files. The base's list stays
  // valid while the snapshot table grows: moving a Snapshot keeps its entries where they are.
  // A full index without a hard link has none to check; a chained one may copy the base's.
  static_assert(std::is_nothrow_move_constructible_v<Snapshot>);
  if (!*link && !hard_links) return index;
  // Each new snapshot is applied to the list before it, so a hard link must name a regular file
  // that comes earlier in that same list.
  for (size_t i = base_snapshots; i < index.snapshots.size(); ++i) {
    list = index.snapshots[i].apply(list);
    IXO_CHECK(check_hard_links(list));
  }
  return index;
}

}  // namespace ixo::format
