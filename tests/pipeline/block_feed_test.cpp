/*
 * Tests BlockFeed, which serves the byte ranges of a ReadPlan's reads from block results that
 * arrive on a BlockChannel, each tagged with its decode position. Rig builds the plan and a feed
 * over the channel's receiver and a Window. Tests stand in for the decoding workers by pushing
 * bytes or errors through the sender, then ask for reads in plan order through get. The checks
 * cover compacting a block to the ranges still to be read, results that arrive early, errors
 * reported only in their turn, window slots, range bounds, order mismatches and a closed channel.
 */
#include <gtest/gtest.h>

#include <optional>

#include "codec/codec.h"
#include "fixture.h"
#include "pipeline/block_feed.h"

namespace ixo::pack {
namespace {

using Bytes = std::vector<uint8_t>;

// A feed over a plan, fed by hand instead of by workers.
struct Rig {
  ReadPlan plan;
  // Passed to the feed, which frees one slot for each result it takes; tests read in_flight to see
  // this.
  Window window{8};
  BlockChannel channel{64};
  // Kept apart from the feed so a test can reset it, which closes the channel.
  BlockChannel::Sender sender = channel.sender();
  // Optional so the feed is built in the constructor body after plan is set, and so a test can
  // destroy it early. It is declared last, so it is destroyed before the plan and channel it
  // refers to.
  std::optional<BlockFeed> feed;

  Rig(std::vector<ChunkRead> reads, uint64_t budget) : plan(plan_reads(std::move(reads), budget)) { make_feed(); }
  explicit Rig(ReadPlan p) : plan(std::move(p)) { make_feed(); }
  void make_feed() { feed.emplace(plan.reads, plan.reads_by_block, plan.steps, window, channel.receiver()); }

  // ASSERT_TRUE inside a helper ends only the helper on failure, not the calling test.
  void send(uint64_t position, const Bytes& data) {
    ASSERT_TRUE(sender.send({position, platform::BlockBytes(data.begin(), data.end())}));
  }
  void send_error(uint64_t position, std::string_view text) {
    ASSERT_TRUE(sender.send({position, fail(codec::invalid(text))}));
  }
  // Copies the view into owned bytes so the result can still be compared after the feed has moved
  // on; a failure is passed through unchanged.
  Result<Bytes> get(const ChunkRead& r) {
    auto view = feed->get(r.block, r.offset, r.length);
    if (!view) return fail(view.error());
    return Bytes(view->begin(), view->end());
  }
  Result<Bytes> get(size_t read) { return get(plan.reads[read]); }
};

Bytes slice(const Bytes& b, size_t offset, size_t length) {
  return Bytes(b.begin() + offset, b.begin() + offset + length);
}

// Gives "(success)" for a successful result, so comparing it with an expected error text fails
// with a readable message.
std::string message(const auto& result) { return result ? "(success)" : result.error().to_string(); }

TEST(BlockFeed, CompactsToExactlyTheRangesStillToBeRead) {
  const Bytes seven = fixture::pattern(500, 7), nine = fixture::pattern(20, 9);
  // Block 7 serves reads 0, 1, 3 and 4 around read 2 of block 9, so the plan decodes 7 once and
  // keeps it through 9's step instead of decoding it again.
  Rig rig({{7, 0, 100}, {7, 100, 50}, {9, 0, 20}, {7, 100, 50}, {7, 400, 10}}, 1 << 20);
  ASSERT_EQ(rig.plan.decode_order, (std::vector<uint64_t>{7, 9}));
  rig.send(0, seven);
  rig.send(1, nine);

  EXPECT_EQ(rig.get(0).value(), slice(seven, 0, 100));
  EXPECT_EQ(rig.get(1).value(), slice(seven, 100, 50));
  EXPECT_FALSE(rig.feed->held(7)->ranges.has_value());  // whole while its step lasts

  EXPECT_EQ(rig.get(2).value(), nine);
  const Held* copy = rig.feed->held(7);
  ASSERT_NE(copy, nullptr);
  ASSERT_TRUE(copy->ranges.has_value());
  // Keys are (offset, length) in block 7 and values are offsets in the compacted data: (100, 50)
  // at 0 and (400, 10) at 50, 60 bytes in all. Read 1's range stays because read 3 repeats it.
  EXPECT_EQ(*copy->ranges, (std::map<Held::Key, uint64_t>{{{100, 50}, 0}, {{400, 10}, 50}}));
  Bytes want = slice(seven, 100, 50);
  for (uint8_t b : slice(seven, 400, 10)) want.push_back(b);
  EXPECT_EQ(Bytes(copy->data.begin(), copy->data.end()), want);

  EXPECT_EQ(rig.get(3).value(), slice(seven, 100, 50));
  EXPECT_EQ(rig.feed->held(9), nullptr);  // no later read: freed at the step change
  EXPECT_EQ(rig.get(4).value(), slice(seven, 400, 10));
  // The 60 bytes copied at the compaction: 50 plus 10.
  EXPECT_EQ(rig.feed->copied_bytes(), 60u);
}

TEST(BlockFeed, OverlappingLaterRangesAreCopiedInFullAndRepeatsOnce) {
  const Bytes a = fixture::pattern(300, 1);
  Rig rig({{0, 0, 1}, {1, 0, 1}, {0, 0, 100}, {0, 50, 100}, {0, 0, 100}}, 1 << 20);
  rig.send(0, a);
  rig.send(1, Bytes{42});
  ASSERT_TRUE(rig.get(0));
  ASSERT_TRUE(rig.get(1));
  // The later ranges are (0, 100), (50, 100) and (0, 100) again. The overlapping pair is copied
  // whole, 100 plus 100, and the repeat adds nothing, so the total is 200 and not 150 or 300.
  EXPECT_EQ(rig.feed->held(0)->data.size(), 200u);
  EXPECT_EQ(rig.get(2).value(), slice(a, 0, 100));
  EXPECT_EQ(rig.get(3).value(), slice(a, 50, 100));
  EXPECT_EQ(rig.get(4).value(), slice(a, 0, 100));
}

TEST(BlockFeed, ConsumesInDecodeOrderWhateverTheArrivalOrder) {
  Rig rig({{0, 0, 1}, {1, 0, 1}, {2, 0, 1}}, 1 << 20);
  rig.send(2, Bytes{12});
  rig.send(0, Bytes{10});
  rig.send(1, Bytes{11});
  // To serve read 0 the feed takes 2 and then 0 from the channel. Position 1 stays in the channel,
  // so only 2 counts as pending.
  EXPECT_EQ(rig.get(0).value(), Bytes{10});
  EXPECT_EQ(rig.feed->pending_count(), 1u);  // 2 arrived first and waits for its turn
  EXPECT_EQ(rig.get(1).value(), Bytes{11});
  EXPECT_EQ(rig.get(2).value(), Bytes{12});
  EXPECT_EQ(rig.feed->next_position(), 3u);
}

TEST(BlockFeed, EarlyResultWaitsInPending) {
  Rig rig({{0, 0, 1}, {1, 0, 1}, {2, 0, 1}}, 1 << 20);
  rig.send(2, Bytes{12});
  rig.send(0, Bytes{10});
  EXPECT_EQ(rig.get(0).value(), Bytes{10});
  EXPECT_EQ(rig.feed->pending_count(), 1u);  // position 2 parked
  rig.send(1, Bytes{11});
  EXPECT_EQ(rig.get(1).value(), Bytes{11});
  EXPECT_EQ(rig.get(2).value(), Bytes{12});
  EXPECT_EQ(rig.feed->pending_count(), 0u);
}

TEST(BlockFeed, ErrorOfABlockAheadIsReportedOnlyInItsTurn) {
  Rig rig({{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}}, 1 << 20);
  rig.send(0, Bytes{10});
  rig.send_error(3, "damaged block three");
  rig.send(1, Bytes{11});
  EXPECT_TRUE(rig.get(0));
  EXPECT_TRUE(rig.get(1));
  rig.send(2, Bytes{12});
  EXPECT_TRUE(rig.get(2));
  const auto third = rig.get(3);
  EXPECT_EQ(message(third), "damaged block three");
  // Position 3 was taken from the channel, so next_position moves past it. The failed read is not
  // counted, so next_read stays at 3.
  EXPECT_EQ(rig.feed->next_position(), 4u);
  EXPECT_EQ(rig.feed->next_read(), 3u);
}

TEST(BlockFeed, ErrorAheadIsDroppedWhenTheRunEndsFirst) {
  Rig rig({{0, 0, 1}, {1, 0, 1}}, 1 << 20);
  rig.send_error(1, "never seen");
  rig.send(0, Bytes{10});
  EXPECT_EQ(rig.get(0).value(), Bytes{10});
  // Position 1 is parked after read 0 and waits for a read that never comes.
  EXPECT_EQ(rig.feed->pending_count(), 1u);
  rig.feed.reset();  // the run ends; nothing reports the parked error
}

TEST(BlockFeed, FreesOneWindowSlotPerResultAndZeroStaysZero) {
  Rig rig({{0, 0, 1}, {1, 0, 1}}, 1 << 20);
  // One admission puts one slot in flight. The two results then free two slots, and the second
  // must leave the count at zero rather than going below it.
  ASSERT_TRUE(rig.window.admit());
  rig.send(0, Bytes{1});
  rig.send(1, Bytes{2});
  EXPECT_EQ(rig.window.in_flight(), 1u);
  ASSERT_TRUE(rig.get(0));
  EXPECT_EQ(rig.window.in_flight(), 0u);
  ASSERT_TRUE(rig.get(1));
  EXPECT_EQ(rig.window.in_flight(), 0u);
}

TEST(BlockFeed, ServesReadsUpToTheBlockEndOnly) {
  // With a 10-byte block, (10, 0) ends exactly at the block end and is served empty, while (6, 5)
  // ends at 11 and fails.
  Rig rig({{0, 0, 10}, {0, 10, 0}, {0, 5, 5}, {0, 6, 5}}, 1 << 20);
  rig.send(0, fixture::pattern(10, 1));
  EXPECT_EQ(rig.get(0).value().size(), 10u);
  EXPECT_EQ(rig.get(1).value().size(), 0u);
  EXPECT_EQ(rig.get(2).value().size(), 5u);
  EXPECT_EQ(message(rig.get(3)), "chunk lies outside its block");
}

TEST(BlockFeed, OutOfRangeLaterReadIsNotCopiedAndFailsWhenRead) {
  // Reads 2 and 3 of block 0 remain after block 1's step. (0, 4) is copied, but (8, 4) ends at 12,
  // past the 10-byte block.
  Rig rig({{0, 0, 4}, {1, 0, 1}, {0, 8, 4}, {0, 0, 4}}, 1 << 20);
  rig.send(0, fixture::pattern(10, 1));
  rig.send(1, Bytes{1});
  ASSERT_TRUE(rig.get(0));
  ASSERT_TRUE(rig.get(1));
  EXPECT_EQ(rig.feed->held(0)->data.size(), 4u);  // (8, 4) passes the end: not copied
  EXPECT_EQ(message(rig.get(2)), "chunk lies outside its block");
}

TEST(BlockFeed, OutOfOrderRequestFailsAndChangesNothing) {
  Rig rig({{0, 0, 4}, {0, 4, 4}}, 1 << 20);
  rig.send(0, fixture::pattern(8, 1));
  // The next planned read is (0, 0, 4); these differ from it in length, offset and block, in that
  // order.
  const ChunkRead wrong[] = {{0, 0, 5}, {0, 4, 4}, {1, 0, 4}};
  for (const ChunkRead& r : wrong) {
    EXPECT_EQ(message(rig.get(r)), "internal error: chunk read order mismatch");
    EXPECT_EQ(rig.feed->next_read(), 0u);
    EXPECT_EQ(rig.feed->next_position(), 0u);  // nothing taken from the channel
  }
  ASSERT_TRUE(rig.get(0));
  ASSERT_TRUE(rig.get(1));
  // Both planned reads are done, so any further request is a mismatch.
  EXPECT_EQ(message(rig.get(ChunkRead{0, 4, 4})), "internal error: chunk read order mismatch");
  EXPECT_EQ(rig.feed->next_read(), 2u);
}

TEST(BlockFeed, ClosedChannelIsBlockDecoderStopped) {
  Rig rig({{0, 0, 1}}, 1 << 20);
  rig.sender.reset();
  // With the sender gone and no result waiting, the feed receives nothing for position 0.
  EXPECT_EQ(message(rig.get(0)), "block decoder stopped");
  EXPECT_EQ(rig.feed->next_read(), 0u);
  EXPECT_EQ(rig.feed->next_position(), 0u);
}

TEST(BlockFeed, BlockThePlanDoesNotHoldIsAnInternalError) {
  ReadPlan plan;
  plan.reads = {{3, 0, 1}};
  // A single step on block 3 whose decode flag is false, so no result is expected and block 3 is
  // never held.
  plan.steps = {{{}, 3, 0, false}};
  plan.reads_by_block[3] = {0};
  Rig rig(std::move(plan));
  EXPECT_EQ(message(rig.get(0)), "internal error: planned block is not held");
  // Unlike an order mismatch, this failure counts the read as taken.
  EXPECT_EQ(rig.feed->next_read(), 1u);
}

// One large block of zeros read through many overlapping chunks, alternately with another block: its later
// ranges far exceed the budget, so the plan releases it at each next step. The feed must drop it there
// without copying those ranges first.
TEST(BlockFeed, BlockReleasedAtTheNextStepIsDroppedWithoutCompaction) {
  const uint32_t size = 4096;
  std::vector<ChunkRead> reads;
  // Read i of block 0 runs from offset i to the block end. Its 40 ranges add up to 40 × 4096 − 780
  // = 163060 bytes, against a budget of 1000.
  for (uint32_t i = 0; i < 40; ++i) {
    reads.push_back({0, i, size - i});
    reads.push_back({1, 0, 8});
  }
  const uint64_t budget = 1000;
  Rig rig(std::move(reads), budget);
  ASSERT_EQ(rig.plan.steps[1].release, (std::vector<uint64_t>{0}));
  const Bytes zeros(size, 0), other = fixture::pattern(8, 2);
  // Positions count only the steps that decode, in step order, matching the numbering the feed
  // consumes.
  uint64_t position = 0;
  for (const PlanStep& s : rig.plan.steps)
    if (s.decode) rig.send(position++, s.block == 0 ? zeros : other);

  uint64_t peak = 0;
  for (size_t i = 0; i < rig.plan.reads.size(); ++i) {
    const auto got = rig.get(i);
    ASSERT_TRUE(got) << i << ": " << got.error().to_string();
    const ChunkRead& r = rig.plan.reads[i];
    EXPECT_EQ(*got, slice(r.block == 0 ? zeros : other, r.offset, r.length)) << i;
    // Sampled after every read; the bound below is one whole block plus the budget.
    peak = std::max(peak, rig.feed->held_bytes());
  }
  EXPECT_EQ(rig.feed->copied_bytes(), 8u * 39);  // only block 1's 8 bytes, kept between its uses
  EXPECT_LE(peak, size + budget);
}

}  // namespace
}  // namespace ixo::pack
