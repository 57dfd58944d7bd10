/*
 * Checks ChunkAllocator's splitting, merging, reuse groups, purging and nesting through the
 * offsets, sizes and totals it reports. Most tests put it on top of CountingRaw, which forwards to
 * the host allocator and records each block, so the pool's own figures can be compared with what
 * was really taken. Small worked examples come first, and a random run then checks the same rules
 * over many mixed steps. Group calls follow a fixed order: begin the phase, open and close each
 * group, end the phase.
 */
#include "hnq_core/chunk_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace hnq {
namespace {

// Heap blocks with a record of what is outstanding.
class CountingRaw : public RawAllocator {
 public:
  // failNext makes a single request fail and then resets itself. That refusal is not counted in
  // allocations, which counts only requests passed on to the host.
  ChunkRef allocRaw(int size, int alignment) override {
    if (failNext) {
      failNext = false;
      return ChunkRef{};
    }
    ChunkRef r = host.allocRaw(size, alignment);
    if (!r.isNull()) blocks[r.base] = size;
    ++allocations;
    return r;
  }
  void releaseRaw(ChunkRef ref) override {
    blocks.erase(ref.base);
    host.releaseRaw(ref);
  }
  size_t outstanding() const {
    size_t n = 0;
    for (const auto& b : blocks) n += size_t(b.second);
    return n;
  }
  HostRawAllocator host;
  std::map<void*, int> blocks;
  int allocations = 0;
  bool failNext = false;
};

// Sorted by offset, so comparisons do not depend on the order in which the free list is kept.
std::vector<std::pair<int, int>> freeEntries(const ChunkAllocator& a) {
  std::vector<std::pair<int, int>> v;  // (offset, size)
  for (const auto& e : a.freeList()) v.push_back({e.second->offset, e.second->size});
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ChunkAllocator, SplitAndMergeWorkedExample) {
  auto raw = std::make_shared<CountingRaw>();
  ChunkAllocator a(raw, 64);
  ChunkRef r = a.acquireChunk(100, false);
  ASSERT_FALSE(r.isNull());
  EXPECT_EQ(a.totalBytes(), 100u);
  EXPECT_EQ(raw->outstanding(), 100u);
  ASSERT_TRUE(a.releaseChunk(r));
  EXPECT_EQ(freeEntries(a), (std::vector<std::pair<int, int>>{{0, 100}}));
  // 40 bytes round up to the alignment of 64, so the rest of the 100-byte block starts at 64 and
  // holds 36 bytes.
  ChunkRef small = a.acquireChunk(40, false);
  EXPECT_EQ(small.base, r.base);
  EXPECT_EQ(small.offset, 0);
  EXPECT_EQ(freeEntries(a), (std::vector<std::pair<int, int>>{{64, 36}}));
  EXPECT_EQ(raw->allocations, 1);
  ASSERT_TRUE(a.releaseChunk(small));
  EXPECT_EQ(freeEntries(a), (std::vector<std::pair<int, int>>{{0, 100}}));
  EXPECT_FALSE(a.releaseChunk(small));  // already released
  // A reference the pool never handed out is refused with false, like a second release.
  EXPECT_FALSE(a.releaseChunk(ChunkRef{&a, 3}));
}

TEST(ChunkAllocator, ExactFitIsNotSplitAndSeparateSkipsFreeLists) {
  auto raw = std::make_shared<CountingRaw>();
  ChunkAllocator a(raw, 64);
  ChunkRef r = a.acquireChunk(64, false);
  a.releaseChunk(r);
  ChunkRef again = a.acquireChunk(64, false);
  EXPECT_EQ(again, r);
  EXPECT_TRUE(a.freeList().empty());
  a.releaseChunk(again);
  // The free 64-byte chunk would be big enough, but passing true asks for a block of its own,
  // hence the second raw allocation.
  ChunkRef own = a.acquireChunk(10, true);
  EXPECT_NE(own.base, r.base);
  EXPECT_EQ(raw->allocations, 2);
  EXPECT_EQ(a.freeList().size(), 1u);
  raw->failNext = true;
  EXPECT_TRUE(a.acquireChunk(10, true).isNull());
  // 64 + 10 bytes; the failed request must leave the total as it was.
  EXPECT_EQ(a.totalBytes(), 74u);
}

TEST(ChunkAllocator, ReuseGroupsKeepTheirChunksApart) {
  auto raw = std::make_shared<CountingRaw>();
  ChunkAllocator a(raw, 64);
  ChunkRef big = a.acquireChunk(1024, false);
  a.releaseChunk(big);
  a.beginGroupPhase();
  a.openReuseGroup();
  ChunkRef g1 = a.acquireChunk(128, false);
  a.releaseChunk(g1);
  // The 128-byte chunk is handed out without splitting, although 100 bytes would do.
  ChunkRef g1again = a.acquireChunk(100, false);
  EXPECT_EQ(g1again, g1);  // found again in its group, whole
  a.releaseChunk(g1again);
  a.closeReuseGroup();
  a.openReuseGroup();
  ChunkRef g2 = a.acquireChunk(128, false);
  // The second group must not get the first group's parked chunk.
  EXPECT_NE(g2, g1);
  EXPECT_EQ(g2.base, big.base);
  EXPECT_GE(g2.offset, 128);
  a.releaseChunk(g2);
  a.closeReuseGroup();
  a.endGroupPhase();
  // Ending the phase returns the parked chunks to the general free list, where they merge back
  // into the full 1024 bytes.
  EXPECT_EQ(freeEntries(a), (std::vector<std::pair<int, int>>{{0, 1024}}));
}

TEST(ChunkAllocator, PurgeUnusedKeepsUsedChunks) {
  auto raw = std::make_shared<CountingRaw>();
  ChunkAllocator a(raw, 64);
  ChunkRef freeRoot = a.acquireChunk(100, false);
  ChunkRef usedRoot = a.acquireChunk(200, true);
  a.releaseChunk(freeRoot);
  // With false, only blocks that are entirely free go back, so the 200 bytes still in use stay
  // counted.
  a.purge(false);
  EXPECT_EQ(a.totalBytes(), 200u);
  EXPECT_EQ(raw->outstanding(), 200u);  // the free block went back
  EXPECT_TRUE(a.releaseChunk(usedRoot));
  a.purge(true);
  EXPECT_EQ(a.totalBytes(), 0u);
  EXPECT_EQ(raw->outstanding(), 0u);
}

TEST(ChunkAllocator, NestedPoolDrawsFromItsParent) {
  auto raw = std::make_shared<CountingRaw>();
  auto parent = std::make_shared<ChunkAllocator>(raw, 64);
  {
    // The inner scope destroys the child while the parent is still alive, because the child must
    // return its block to it.
    ChunkAllocator child(makeNestedRawAllocator(parent.get()), 64);
    ChunkRef r = child.acquireChunk(300, false);
    ASSERT_FALSE(r.isNull());
    EXPECT_EQ(parent->usedCount(), 1u);
    EXPECT_EQ(child.totalBytes(), 300u);
  }
  // The child's destruction handed its block back to the parent.
  EXPECT_EQ(parent->usedCount(), 0u);
  EXPECT_EQ(parent->freeList().size(), 1u);
}

// Random acquires and releases, with and without groups: live chunks never
// overlap and lie inside their blocks; once everything is released and the
// phases ended, the free list holds only whole root blocks.
TEST(ChunkAllocator, RandomModel) {
  // A fixed seed repeats the same sequence on every run, so a failure can be reproduced.
  std::mt19937 rng(77);
  auto raw = std::make_shared<CountingRaw>();
  ChunkAllocator a(raw, 64);
  struct Live {
    ChunkRef ref;
    int size;
  };
  // Chunks stay live across groups and rounds, so some are released in a different phase from the
  // one that acquired them.
  std::vector<Live> live;
  for (int round = 0; round < 40; ++round) {
    const bool grouped = round % 3 == 1;
    if (grouped) a.beginGroupPhase();
    for (int g = 0; g < (grouped ? 3 : 1); ++g) {
      if (grouped) a.openReuseGroup();
      for (int step = 0; step < 30; ++step) {
        if (!live.empty() && rng() % 2 == 0) {
          const size_t i = rng() % live.size();
          ASSERT_TRUE(a.releaseChunk(live[i].ref));
          live.erase(live.begin() + long(i));
        } else {
          const int size = int(rng() % 700) + 1;
          ChunkRef r = a.acquireChunk(size, rng() % 10 == 0);
          ASSERT_FALSE(r.isNull());
          live.push_back({r, size});
        }
        // No overlap, inside the block.
        std::vector<std::pair<uint8_t*, uint8_t*>> spans;
        for (const Live& l : live) {
          auto block = raw->blocks.find(l.ref.base);
          ASSERT_NE(block, raw->blocks.end());
          ASSERT_LE(l.ref.offset + l.size, block->second);
          spans.push_back({l.ref.address(), l.ref.address() + l.size});
        }
        std::sort(spans.begin(), spans.end());
        // After sorting by start address, comparing neighbours is enough to rule out overlap
        // between any two chunks.
        for (size_t i = 1; i < spans.size(); ++i) ASSERT_LE(spans[i - 1].second, spans[i].first);
      }
      if (grouped) a.closeReuseGroup();
    }
    if (grouped) a.endGroupPhase();
  }
  for (const Live& l : live) ASSERT_TRUE(a.releaseChunk(l.ref));
  for (const auto& e : a.freeList()) EXPECT_FALSE(e.second->parent) << "piece left unmerged";
  // One free entry per raw block means each block has merged back into a single piece.
  EXPECT_EQ(a.freeList().size(), raw->blocks.size());
  EXPECT_EQ(a.totalBytes(), raw->outstanding());
  a.purge(false);
  EXPECT_EQ(a.totalBytes(), 0u);
  EXPECT_EQ(raw->outstanding(), 0u);
}

}  // namespace
}  // namespace hnq
