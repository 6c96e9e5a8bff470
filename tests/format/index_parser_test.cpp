/*
 * Tests the index parser against hand-built segments. Helpers use the byte builder to assemble the
 * head, block table, chunk table and snapshot table in the layout each version uses. Each test
 * feeds those bytes to parse_index, read_features or chain_link. Results are compared as "ok" or
 * as the exact error text, so any change to an error message must also be made here. Chained
 * segments are parsed on top of an already parsed base index, and the last test cuts every valid
 * segment at every length and expects the truncation error each time.
 */
#include "format/index_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "byte_builder.h"
#include "format/features.h"
#include "format/snapshot.h"

namespace ixo::format {
namespace {

using test::bytes::block;
using test::bytes::Builder;
using test::bytes::chunk;
using test::bytes::entry;
using test::bytes::EntryFields;
using test::bytes::link_fields;

// Turns a result into "ok" or its error text, so one string comparison checks both success and the
// exact message.
std::string describe(const auto& r) { return r ? "ok" : r.error().to_string(); }

// The head of a segment: feature flags and chain link where the version stores them.
Builder head(uint16_t version, uint64_t flags = 0, std::optional<ChainLink> link = std::nullopt) {
  Builder b;
  // Feature flags exist only from version 7. For older versions the head is empty and the block
  // table starts the segment.
  if (version >= 7) b.u64(flags);
  // The link follows the flags in the order base_end, base_blocks, base_chunks, base_snapshots,
  // depth. The tests that pass a link also set flag 4.
  if (link) b.u64(link->base_end).u32(link->base_blocks).u32(link->base_chunks).u32(link->base_snapshots).u32(link->depth);
  return b;
}

// One snapshot, in full, of the given entries (count and time where the version stores them).
Builder one_snapshot(uint16_t version, bool metadata, const std::vector<EntryFields>& entries, int64_t time = 0) {
  Builder b;
  // From version 3 the table starts with a snapshot count (here 1) and a time. Older versions
  // store only the entry list.
  if (version >= 3) b.u32(1).i64(time);
  b.u32(static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) b.append(entry(version, metadata, e));
  return b;
}

// A whole segment: one block of 100 bytes, one chunk over its first 10, one snapshot of one file over that chunk.
std::vector<uint8_t> small_segment(uint16_t version) {
  EntryFields f;
  f.size = 10;
  f.chunks = {0};
  Builder b = head(version);
  // The block has codec 1, raw length 100 and stored length 50. The chunk lies in block 0 at
  // offset 0 with length 10, recipe and base 0, and digest bytes 0xAB.
  b.u32(1).append(block(version, 1, 100, 50)).u32(1).append(chunk(version, 0, 0, 10, 0, 0, 0xAB));
  b.append(one_snapshot(version, false, {f}, 77));
  return b.take();
}

Result<Index> parse(uint16_t version, const std::vector<uint8_t>& bytes, Index base = {}) {
  // An empty base stands for a segment without a chain link. The chained tests pass the index
  // parsed from their base segment.
  return parse_index(SegmentView{bytes, version}, std::move(base));
}

TEST(ParseIndex, EveryVersionReadsItsLayout) {
  for (uint16_t v = 1; v <= 7; ++v) {
    auto bytes = small_segment(v);
    auto index = parse(v, bytes);
    ASSERT_TRUE(index) << "version " << v << ": " << index.error().to_string();
    ASSERT_EQ(index->blocks.size(), 1u);
    // No position is given to the builder here, yet every version must report 8.
    EXPECT_EQ(index->blocks[0].position, 8u) << v;
    EXPECT_EQ(index->blocks[0].codec, 1);
    ASSERT_EQ(index->chunks.size(), 1u);
    // Digest width: none in 1 and 2, the first 16 bytes in 3 and 4, all 32 from 5.
    const size_t width = v <= 2 ? 0 : v <= 4 ? 16 : 32;
    // Bytes past the stored width must read as zero, so a shorter digest comes out zero-padded to
    // 32 bytes.
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(index->chunks[0].digest[i], i < width ? 0xAB : 0) << v << " " << i;
    // Versions 1 and 2 hold exactly one snapshot, of time 0.
    ASSERT_EQ(index->snapshots.size(), 1u);
    EXPECT_EQ(index->snapshots[0].time, v <= 2 ? 0 : 77) << v;
    // snapshot_files resolves the file list of snapshot 0 from the snapshot records.
    EXPECT_EQ(snapshot_files(index->snapshots, 0).size(), 1u);
  }
}

TEST(ParseIndex, OldVersionsPlaceBlocksOneAfterAnother) {
  for (uint16_t v : {1, 2}) {
    Builder b;
    b.u32(3).append(block(v, 0, 10, 10)).append(block(v, 0, 20, 20)).append(block(v, 0, 30, 30));
    // These are an empty chunk table and an empty snapshot table.
    b.u32(0).u32(0);
    auto index = parse(v, b.data());
    ASSERT_TRUE(index) << index.error().to_string();
    EXPECT_EQ(index->blocks[0].position, 8u);
    // Positions accumulate stored lengths from 8: 8 + 10 = 18, then 18 + 20 = 38. The last block's
    // stored length moves no position.
    EXPECT_EQ(index->blocks[1].position, 18u);
    EXPECT_EQ(index->blocks[2].position, 38u);
  }
}

TEST(ParseIndex, BlockAndChunkRecords) {
  struct Case {
    const char* name;
    uint16_t version;
    Builder body;  // block table, chunk table; an empty snapshot table follows unless cut
    const char* error;
    bool cut = false;  // the body is the whole segment
  };
  // The version argument is unused; the records are counted and appended as given.
  auto blocks = [](uint16_t, std::initializer_list<Builder> records) {
    Builder b;
    b.u32(static_cast<uint32_t>(records.size()));
    for (const auto& r : records) b.append(r);
    return b;
  };
  auto chunks = [](std::initializer_list<Builder> records) {
    Builder b;
    b.u32(static_cast<uint32_t>(records.size()));
    for (const auto& r : records) b.append(r);
    return b;
  };
  // This is one block of raw length 1000, which the chunk cases use for bounds: offset 996 plus
  // length 4 reaches its end exactly.
  auto one_block = [&](uint16_t v) { return blocks(v, {block(v, 0, 1000, 10)}); };
  // Limits are tested in pairs on each side of the boundary: codec 3 is accepted and 4 is not, raw
  // length up to 2^30, stored length up to 2^31, and chunk length 262144 accepted but 262145
  // refused. A count of four billion followed by 10 bytes must fail as truncated.
  const Case cases[] = {
      {"codec 3", 7, blocks(7, {block(7, 3, 10, 10)}).append(chunks({})), nullptr},
      {"codec 4", 7, blocks(7, {block(7, 4, 10, 10)}).append(chunks({})), "unknown codec in archive"},
      // The codec byte is tested before the rest of the record is read.
      {"codec 5 alone", 7, Builder().u32(1).u8(5), "unknown codec in archive", true},
      {"raw_len 2^30", 7, blocks(7, {block(7, 0, 1 << 30, 1)}).append(chunks({})), nullptr},
      {"raw_len 2^30 + 1", 7, blocks(7, {block(7, 0, (1 << 30) + 1, 1)}).append(chunks({})), "block too large"},
      {"stored_len 2^31", 7, blocks(7, {block(7, 0, 1, 1ull << 31)}).append(chunks({})), nullptr},
      {"stored_len 2^31 + 1", 7, blocks(7, {block(7, 0, 1, (1ull << 31) + 1)}).append(chunks({})), "block too large"},
      {"position overflows", 7, blocks(7, {block(7, 0, 1, 2, UINT64_MAX - 1)}).append(chunks({})),
       "bad block position"},
      {"huge block count", 7, Builder().u32(4'000'000'000u).zeros(10), "archive metadata is truncated", true},
      {"huge chunk count", 7, Builder().u32(0).u32(4'000'000'000u).zeros(10), "archive metadata is truncated", true},
      {"recipe 7", 7, one_block(7).append(chunks({chunk(7, 0, 0, 4, 7, 0)})), "delta base must be an earlier chunk"},
      {"recipe 8 alone", 7, one_block(7).append(Builder().u32(1).u32(0).u32(0).u32(4).zeros(32).u8(8)),
       "unknown chunk recipe", true},
      {"plain chunk of length 0", 7, one_block(7).append(chunks({chunk(7, 0, 0, 0)})), nullptr},
      {"delta chunk of length 0", 7, one_block(7).append(chunks({chunk(7, 0, 0, 0), chunk(7, 0, 0, 0, 4, 0)})),
       "invalid weight chunk length"},
      {"layout 1 odd", 7, one_block(7).append(chunks({chunk(7, 0, 0, 3, 1)})), "invalid weight chunk length"},
      {"layout 2 even", 7, one_block(7).append(chunks({chunk(7, 0, 0, 4, 2)})), nullptr},
      {"layout 3 by 2", 7, one_block(7).append(chunks({chunk(7, 0, 0, 6, 3)})), "invalid weight chunk length"},
      {"layout 3 by 4", 7, one_block(7).append(chunks({chunk(7, 0, 0, 8, 3)})), nullptr},
      {"262144 bytes", 7, blocks(7, {block(7, 0, 1 << 20, 1)}).append(chunks({chunk(7, 0, 0, 262144, 1)})),
       nullptr},
      {"262145 bytes", 7, blocks(7, {block(7, 0, 1 << 20, 1)}).append(chunks({chunk(7, 0, 0, 262145, 4)})),
       "invalid weight chunk length"},
      {"delta on itself", 7, one_block(7).append(chunks({chunk(7, 0, 0, 4), chunk(7, 0, 0, 4, 4, 1)})),
       "delta base must be an earlier chunk"},
      {"delta on an earlier chunk", 7, one_block(7).append(chunks({chunk(7, 0, 0, 4), chunk(7, 0, 4, 4, 7, 0)})),
       nullptr},
      {"delta on a delta", 7,
       one_block(7).append(chunks({chunk(7, 0, 0, 4), chunk(7, 0, 4, 4, 4, 0), chunk(7, 0, 8, 4, 4, 1)})),
       "delta chains or unequal base lengths are forbidden"},
      {"delta of another length", 7, one_block(7).append(chunks({chunk(7, 0, 0, 4), chunk(7, 0, 4, 8, 4, 0)})),
       "delta chains or unequal base lengths are forbidden"},
      {"missing block", 7, one_block(7).append(chunks({chunk(7, 1, 0, 4)})), "chunk refers to a missing block"},
      {"chunk to the block's end", 7, one_block(7).append(chunks({chunk(7, 0, 996, 4)})), nullptr},
      {"chunk past the block's end", 7, one_block(7).append(chunks({chunk(7, 0, 997, 4)})),
       "chunk lies outside its block"},
      {"offset and length past 2^32", 7, one_block(7).append(chunks({chunk(7, 0, 0xFFFFFFFF, 2)})),
       "chunk lies outside its block"},
      // Before version 4 nothing follows the digest; the recipe is 0.
      {"version 3 chunk", 3, one_block(3).append(chunks({chunk(3, 0, 1, 3)})), nullptr},
  };
  for (const Case& c : cases) {
    Builder b = head(c.version);
    b.append(c.body);
    // A snapshot count of 0 closes the segment. Cut cases leave it out because their body already
    // ends where the error is expected.
    if (!c.cut) b.u32(0);
    auto got = parse(c.version, b.data());
    EXPECT_EQ(describe(got), c.error ? c.error : "ok") << c.name;
  }
}

TEST(ParseIndex, ChunkFieldsAsRead) {
  Builder b = head(7);
  // The block has codec 2, raw length 64, stored length 9 and position 100, and at version 7 the
  // position is read back exactly as written.
  b.u32(1).append(block(7, 2, 64, 9, 100));
  // The second chunk uses recipe 6 with base 0 and digest argument 2, which is checked at its last
  // digest byte.
  b.u32(2).append(chunk(7, 0, 0, 8, 3, 0, 1)).append(chunk(7, 0, 8, 8, 6, 0, 2));
  b.u32(0);
  auto index = parse(7, b.data());
  ASSERT_TRUE(index) << index.error().to_string();
  EXPECT_EQ(index->blocks[0].position, 100u);
  EXPECT_EQ(index->blocks[0].stored_len, 9u);
  EXPECT_EQ(index->blocks[0].raw_len, 64u);
  EXPECT_EQ(index->blocks[0].codec, 2);
  EXPECT_EQ(index->chunks[1].recipe, 6);
  EXPECT_EQ(index->chunks[1].base, 0u);
  EXPECT_EQ(index->chunks[1].offset, 8u);
  EXPECT_EQ(index->chunks[1].digest[31], 2);
}

TEST(ParseIndex, SnapshotsAndTrailingBytes) {
  Builder empty_tables;
  // Both tables are empty, so each case varies only the snapshot table and what follows it.
  empty_tables.u32(0).u32(0);
  struct Case {
    const char* name;
    Builder snapshots;
    const char* error;
  };
  // At version 7 a snapshot needs its time after the count, so a bare u32 is truncated. The last
  // case names chunk 0 while the chunk table is empty.
  const Case cases[] = {
      {"no snapshots", Builder().u32(0), nullptr},
      {"one byte after the last snapshot", Builder().u32(0).u8(0), "unexpected trailing index data"},
      {"huge snapshot count", Builder().u32(4'000'000'000u).zeros(10), "archive metadata is truncated"},
      {"huge entry count", Builder().u32(1).i64(0).u32(4'000'000'000u).zeros(10), "archive metadata is truncated"},
      {"snapshot without its time", Builder().u32(1).u32(0), "archive metadata is truncated"},
      {"entry errors pass through", Builder().u32(1).i64(0).u32(1).append(entry(7, false, [] {
                                      EntryFields f;
                                      f.chunks = {0};
                                      return f;
                                    }())),
       "file refers to a missing chunk"},
  };
  for (const Case& c : cases) {
    Builder b = head(7);
    b.append(empty_tables).append(c.snapshots);
    EXPECT_EQ(describe(parse(7, b.data())), c.error ? c.error : "ok") << c.name;
  }
}

TEST(ReadFeatures, KnownAndUnknownBits) {
  struct Case {
    uint64_t flags;
    const char* error;
  };
  const Case cases[] = {
      {0, nullptr},
      {1 | 2 | 4, nullptr},
      {8, "archive needs format feature 3, which this ixo does not know (made by a newer ixo?)"},
      {8 | 32 | (1ull << 63) | 1,
       "archive needs format features 3, 5, 63, which this ixo does not know (made by a newer ixo?)"},
      {1ull << 10, "archive needs format feature 10, which this ixo does not know (made by a newer ixo?)"},
  };
  for (const Case& c : cases) {
    auto bytes = Builder().u64(c.flags).take();
    Reader r(bytes);
    // On success read_features returns the flags. Otherwise it returns an Unsupported error
    // listing every unknown bit number; only values 1, 2 and 4 pass.
    auto got = read_features(r, 7);
    EXPECT_EQ(describe(got), c.error ? c.error : "ok") << c.flags;
    if (!got) {
      EXPECT_EQ(got.error().kind(), ErrorKind::Unsupported);
    }
    if (got) {
      EXPECT_EQ(*got, c.flags);
    }
  }
  // Before version 7 nothing is stored.
  std::vector<uint8_t> none;
  Reader r(none);
  EXPECT_EQ(read_features(r, 6).value(), 0u);
  // Nothing is consumed, so the reader is still at 0.
  EXPECT_EQ(r.pos(), 0u);
}

TEST(ChainLink, DepthAndTruncation) {
  struct Case {
    const char* name;
    Builder bytes;
    const char* error;
    bool chained = true;
  };
  // Flag 4 makes the head carry a link: base_end 1000, one block, two chunks, three snapshots and
  // the given depth.
  auto link = [](uint32_t depth) { return head(7, 4, ChainLink{1000, 1, 2, 3, depth}); };
  // Depth must lie between 1 and 64; 0 and 65 are both refused as too long a chain.
  const Case cases[] = {
      {"full index", head(7, 1 | 2), nullptr, false},
      {"depth 1", link(1), nullptr},
      {"depth 64", link(64), nullptr},
      {"depth 0", link(0), "index chain too long"},
      {"depth 65", link(65), "index chain too long"},
      {"link cut short", head(7, 4).u64(1000).u32(1), "archive metadata is truncated"},
      {"flags cut short", Builder().u32(4), "archive metadata is truncated"},
      {"unknown flag", head(7, 4 | 16).append(link(1)),
       "archive needs format feature 4, which this ixo does not know (made by a newer ixo?)"},
  };
  for (const Case& c : cases) {
    // chain_link reads only the head, so the bytes need nothing after the link.
    auto got = chain_link(SegmentView{c.bytes.data(), 7});
    EXPECT_EQ(describe(got), c.error ? c.error : "ok") << c.name;
    if (got) {
      // Success holds an optional, which is empty when the flags carry no link.
      EXPECT_EQ(got->has_value(), c.chained) << c.name;
      if (*got) {
        EXPECT_EQ((**got).base_end, 1000u);
      }
      if (*got) {
        EXPECT_EQ((**got).base_snapshots, 3u);
      }
    }
  }
  // Before version 7 there are no flags, so no link, whatever the bytes say.
  auto bytes = link(1).take();
  // At version 6 chain_link returns no link and does not read the bytes as flags.
  auto got = chain_link(SegmentView{bytes, 6});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

// A full index with entry metadata and edits: two snapshots, the second copying from the first.
std::vector<uint8_t> full_with_edits() {
  EntryFields a;
  a.path = "a";
  a.size = 10;
  a.chunks = {0};
  EntryFields b = a;
  b.path = "b";
  Builder s = head(7, 1 | 2);
  s.u32(1).append(block(7, 0, 100, 100)).u32(1).append(chunk(7, 0, 0, 10));
  s.u32(2);
  // The snapshot at time 1 has one run: kind 1 adds two entries, a and b.
  s.i64(1).u32(1).u8(1).u32(2).append(entry(7, true, a)).append(entry(7, true, b));
  // The snapshot at time 2 has one run: kind 0 copies from the previous list, starting at index 1,
  // for one entry.
  s.i64(2).u32(1).u8(0).u32(1).u32(1);  // copy "b"
  return s.take();
}

TEST(ParseIndex, ChainedSegmentBuildsOnItsBase) {
  auto base_bytes = full_with_edits();
  auto base = parse(7, base_bytes);
  ASSERT_TRUE(base) << base.error().to_string();

  // The chained segment copies from the base's last list (one entry: "b") and adds a hard link to it.
  auto chained = [](ChainLink link, uint32_t copy_count) {
    Builder s = head(7, 1 | 2 | 4, link);
    // The new block sits at position 500, and the new chunk refers to block 1, which exists only
    // because the base's block counts first.
    s.u32(1).append(block(7, 0, 50, 50, 500)).u32(1).append(chunk(7, 1, 0, 10));
    s.u32(1).i64(3);
    // There are two runs: copy copy_count entries from index 0 of the base's last list, then add a
    // hard link h naming b.
    s.u32(2).u8(0).u32(0).u32(copy_count).u8(1).u32(1).append(entry(7, true, link_fields("h", 3, "b")));
    return s.take();
  };
  {
    auto bytes = chained(ChainLink{400, 1, 1, 2, 1}, 1);
    auto index = parse(7, bytes, *base);
    ASSERT_TRUE(index) << index.error().to_string();
    // Base and segment tables are joined: 1 + 1 blocks, 1 + 1 chunks and 2 + 1 snapshots.
    EXPECT_EQ(index->blocks.size(), 2u);
    EXPECT_EQ(index->chunks.size(), 2u);
    ASSERT_EQ(index->snapshots.size(), 3u);
    auto list = snapshot_files(index->snapshots, 2);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->path, "b");
    EXPECT_EQ(list[1]->path, "h");
  }
  // The base's last list has one entry: copying two runs past it.
  {
    auto bytes = chained(ChainLink{400, 1, 1, 2, 1}, 2);
    EXPECT_EQ(describe(parse(7, bytes, *base)), "snapshot copies outside the previous snapshot");
  }
  // Each link differs from the base in one count: blocks 2, chunks 0, or snapshots 3.
  const ChainLink mismatched[] = {{400, 2, 1, 2, 1}, {400, 1, 0, 2, 1}, {400, 1, 1, 3, 1}};
  for (const ChainLink& link : mismatched) {
    auto bytes = chained(link, 1);
    EXPECT_EQ(describe(parse(7, bytes, *base)), "chained index does not match its base");
  }
}

TEST(ParseIndex, HardLinksCheckedInEveryNewSnapshot) {
  auto file = [] {
    EntryFields f;
    f.path = "f";
    f.size = 10;
    f.chunks = {0};
    return f;
  };
  // Snapshot 0: f, h -> f. Snapshot 1 copies only the link: its target is gone.
  Builder s = head(7, 1 | 2);
  s.u32(1).append(block(7, 0, 100, 100)).u32(1).append(chunk(7, 0, 0, 10));
  s.u32(2);
  s.i64(0).u32(1).u8(1).u32(2).append(entry(7, true, file())).append(entry(7, true, link_fields("h", 3, "f")));
  // Snapshot 1 copies one entry from index 1, so its list holds h alone.
  s.i64(0).u32(1).u8(0).u32(1).u32(1);
  EXPECT_EQ(describe(parse(7, s.data())), "hard link does not name an earlier regular file");

  // Without entry metadata there are no links to check.
  Builder ok = head(7, 2);
  ok.u32(1).append(block(7, 0, 100, 100)).u32(1).append(chunk(7, 0, 0, 10));
  ok.u32(1).i64(0).u32(1).u8(1).u32(1).append(entry(7, false, file()));
  // With flags 2 only, entries are written without metadata and the hard-link check has nothing to
  // test.
  EXPECT_EQ(describe(parse(7, ok.data())), "ok");
}

}  // namespace
}  // namespace ixo::format

namespace ixo::format {
namespace {

// Records are read in runs of fields checked at once: a segment cut anywhere must still fail as the first
// read past its end, never with another message or a value read from outside it.
TEST(ParseIndex, EveryCutOfASegmentIsTruncated) {
  EntryFields file;
  // The long path puts many cut points inside a single entry.
  file.path = "dir/\xC3\xA9t\xC3\xA9-long-enough-to-need-the-heap.txt";
  file.size = 20;
  file.chunks = {0, 1};
  Builder delta = head(5);
  // This version 5 segment holds a delta chunk (recipe 4 on base 0) after a plain one.
  delta.u32(1).append(block(5, 1, 100, 50)).u32(2).append(chunk(5, 0, 0, 10)).append(chunk(5, 0, 10, 10, 4, 0));
  delta.append(one_snapshot(5, false, {file}, 9));
  Builder links = head(7, 1 | 2);
  links.u32(1).append(block(7, 0, 100, 100)).u32(1).append(chunk(7, 0, 0, 10));
  EntryFields f = file;
  f.size = 10;
  f.chunks = {0};
  links.u32(1).i64(1).u32(1).u8(1).u32(2).append(entry(7, true, f)).append(entry(7, true, link_fields("s", 2, "f")));

  struct Case {
    const char* name;
    uint16_t version;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {{"delta chunk", 5, delta.take()}, {"edits and links", 7, links.take()},
                             {"edits and copies", 7, full_with_edits()}};
  // Every version's small segment is cut too, so each version's layout is covered.
  for (uint16_t v = 1; v <= 7; ++v) cases.push_back({"small segment", v, small_segment(v)});
  for (const Case& c : cases) {
    // The whole segment must parse first, so any error on a prefix comes from the cut alone.
    ASSERT_EQ(describe(parse(c.version, c.bytes)), "ok") << c.name << " v" << c.version;
    for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
      // This is the prefix of cut bytes; cut 0 gives the empty segment, and the full length is
      // never used.
      const std::vector<uint8_t> part(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_EQ(describe(parse(c.version, part)), "archive metadata is truncated")
          << c.name << " v" << c.version << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace ixo::format
