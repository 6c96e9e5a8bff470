// Block buffers go round: a block is decoded or read into memory that held an earlier block, and a worker reads
// stored bytes over the stored bytes of its last block. Here many blocks of the same bytes come first, so the
// memory under the last block holds exactly what its chunks and file claim; when the last block is damaged,
// what was there before must never be served as its bytes, nor pass a check.
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/temp_folder.h"
#include "pipeline/chunk.h"
#include "pipeline/pipeline.h"
#include "platform/block_memory.h"
#include "util/blake3.h"

namespace ixo::pack {
namespace {

using Bytes = std::vector<uint8_t>;

// Above the size from which block memory is mapped on its own, so those buffers are the ones reused.
constexpr size_t BLOCK = platform::BLOCK_MAPPING_MIN + 4096;
constexpr uint32_t GOOD_BLOCKS = 8;

struct Served {
  std::vector<Bytes> files;  // each file's bytes as served
};

// Every chunk of every file, through with_feed and chunk.
Result<Served> serve(const Archive& archive, const format::EntryList& list, uint64_t threads) {
  return with_feed(archive, list, threads, [&](BlockFeed& feed) -> Result<Served> {
    Served s;
    for (const format::FileEntry* f : list) {
      Bytes& out = s.files.emplace_back();
      for (const uint32_t c : f->chunks) {
        auto bytes = chunk(archive, feed, c);
        if (!bytes) return fail(bytes.error());
        out.insert(out.end(), bytes->bytes().begin(), bytes->bytes().end());
      }
    }
    return s;
  });
}

struct Case {
  const char* name;
  uint8_t codec;
  Bytes (*last_stored)(const Bytes& good);  // the last block's stored bytes, made from the good block's bytes
  uint64_t cut;                              // bytes cut from the end of the archive
  const char* error;                         // at version 7, where every chunk digest is checked
};

Bytes one_byte_changed(const Bytes& good) {
  Bytes b = good;
  b[b.size() / 2] ^= 0x20;
  return b;
}

const Case CASES[] = {
    {"store, one byte changed", 0, one_byte_changed, 0, "chunk checksum mismatch"},
    {"store, cut by the archive's end", 0, [](const Bytes& good) { return good; }, 1000,
     "failed to fill whole buffer"},
    {"zstd, one byte changed", 1, [](const Bytes& good) { return fixture::zstd_encode(one_byte_changed(good)); }, 0,
     "chunk checksum mismatch"},
    {"zstd, 100 bytes short", 1,
     [](const Bytes& good) { return fixture::zstd_encode(std::span(good).first(good.size() - 100)); }, 0,
     "block decoded to the wrong size"},
    {"zstd, cut by the archive's end", 1, [](const Bytes& good) { return fixture::zstd_encode(good); }, 10,
     "failed to fill whole buffer"},
};

// GOOD_BLOCKS blocks of good bytes, each one file of one chunk, then the damaged last block claiming the same.
struct Damaged {
  fixture::ArchiveBuilder b;
  fixture::Files files;
  Bytes good = fixture::text_like(BLOCK, 3);

  explicit Damaged(const Case& c, bool zero_chunk_digests) {
    const format::Digest claimed = zero_chunk_digests ? format::Digest{} : blake3::hash(good);
    for (uint32_t i = 0; i <= GOOD_BLOCKS; ++i) {
      const uint32_t blk = i < GOOD_BLOCKS ? b.block(good, c.codec) : b.stored_block(c.last_stored(good), BLOCK, c.codec);
      files.regular({b.chunk_with_digest(blk, 0, BLOCK, claimed)});
      files.entries.back()->size = BLOCK;
      files.entries.back()->digest = blake3::hash(good);
    }
  }
};

TEST(ReusedBuffers, ADamagedChunkInAReusedBufferFailsItsCheck) {
  for (const Case& c : CASES) {
    for (const uint64_t threads : {1, 3}) {  // the consumer checks chunk digests, or the workers do
      Damaged s(c, false);
      test::TempFolder dir;
      const Archive archive = s.b.build(dir.path(), 7, c.cut);
      auto got = serve(archive, s.files.list, threads);
      ASSERT_FALSE(got) << c.name << " -j" << threads;
      EXPECT_EQ(got.error().to_string(), c.error) << c.name << " -j" << threads;
    }
  }
}

TEST(ReusedBuffers, ADamagedFileInAReusedBufferIsServedAsItIsAndFailsItsDigest) {
  // Version 4 with all-zero chunk digests: no chunk is checked, so only the file's own digest can tell.
  for (const Case& c : CASES) {
    for (const uint64_t threads : {1, 3}) {
      Damaged s(c, true);
      test::TempFolder dir;
      const Archive archive = s.b.build(dir.path(), 4, c.cut);
      auto got = serve(archive, s.files.list, threads);
      if (c.cut > 0 || c.error == std::string_view("block decoded to the wrong size")) {
        ASSERT_FALSE(got) << c.name << " -j" << threads;  // the block itself fails, checked or not
        EXPECT_EQ(got.error().to_string(), c.error) << c.name << " -j" << threads;
        continue;
      }
      ASSERT_TRUE(got) << c.name << " -j" << threads << ": " << got.error().to_string();
      ASSERT_EQ(got->files.size(), GOOD_BLOCKS + 1u);
      for (uint32_t i = 0; i < GOOD_BLOCKS; ++i) EXPECT_TRUE(got->files[i] == s.good) << c.name << " file " << i;
      EXPECT_TRUE(got->files.back() == one_byte_changed(s.good)) << c.name << " -j" << threads;
      EXPECT_NE(blake3::hash(got->files.back()), s.files.entries.back()->digest) << c.name << " -j" << threads;
    }
  }
}

}  // namespace
}  // namespace ixo::pack
