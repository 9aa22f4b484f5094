#include "intake/datagram_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace collector {
namespace {

TEST(DatagramPool, GivenBackBlocksAreReusedForDatagramsOfTheirSize) {
  DatagramPool pool;
  const DatagramPool::Block first = pool.take(1000);
  EXPECT_EQ(first.capacity, 1024u);
  pool.give_back(first);
  EXPECT_EQ(pool.kept_bytes(), 1024u);
  const DatagramPool::Block again = pool.take(769);  // the same size class
  EXPECT_EQ(again.data, first.data);
  EXPECT_EQ(pool.heap_blocks(), 1u);
  const DatagramPool::Block other = pool.take(1025);  // the next class: a new block
  EXPECT_EQ(other.capacity, 1280u);
  EXPECT_EQ(pool.heap_blocks(), 2u);
  const DatagramPool::Block smallest = pool.take(0);
  EXPECT_EQ(smallest.capacity, DatagramPool::kStep);
  EXPECT_EQ(pool.kept_bytes(), 0u);
  pool.give_back(again);
  pool.give_back(other);
  pool.give_back(smallest);
}

// Past their bound, blocks given back go back to the heap; so do those longer than a datagram.
TEST(DatagramPool, KeptBytesStayWithinTheirBound) {
  DatagramPool pool(2048);
  const DatagramPool::Block a = pool.take(1024);
  const DatagramPool::Block b = pool.take(1024);
  const DatagramPool::Block c = pool.take(1024);
  const DatagramPool::Block large = pool.take(DatagramPool::kLargest + 1);
  EXPECT_GE(large.capacity, DatagramPool::kLargest + 1);
  pool.give_back(a);
  pool.give_back(b);
  pool.give_back(c);
  EXPECT_EQ(pool.kept_bytes(), 2048u);
  pool.give_back(large);
  EXPECT_EQ(pool.kept_bytes(), 2048u);
  EXPECT_EQ(pool.heap_blocks(), 3u);  // the large one is not counted: it is never a pool's
}

// With a reserve, blocks come from it while it has room, go back to it, and only then from the
// heap.
TEST(DatagramPool, TakesFromItsReserveFirst) {
  DatagramPool pool;
  ASSERT_TRUE(pool.reserve(SlabReserve::kSlab));
  EXPECT_FALSE(pool.reserve(SlabReserve::kSlab));
  EXPECT_EQ(pool.reserved_bytes(), SlabReserve::kSlab);
  std::vector<DatagramPool::Block> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(pool.take(DatagramPool::kLargest));
  EXPECT_EQ(pool.heap_blocks(), 0u);
  EXPECT_EQ(pool.reserve_taken_bytes(), SlabReserve::kSlab);
  const DatagramPool::Block from_heap = pool.take(DatagramPool::kLargest);
  EXPECT_EQ(pool.heap_blocks(), 1u);
  for (const DatagramPool::Block& block : blocks) pool.give_back(block);
  EXPECT_EQ(pool.reserve_taken_bytes(), 0u);
  EXPECT_EQ(pool.kept_bytes(), 0u);  // the reserve's blocks are not counted as kept
  pool.give_back(from_heap);
  EXPECT_EQ(pool.kept_bytes(), DatagramPool::kLargest);
  const DatagramPool::Block small = pool.take(100);  // any size, once a slab is free
  EXPECT_EQ(pool.reserve_taken_bytes(), DatagramPool::kStep);
  EXPECT_EQ(pool.heap_blocks(), 1u);
  pool.give_back(small);
}

TEST(DatagramBytes, HoldsItsBytesInAWholeBlockAndGivesItBackOnce) {
  const std::string text(300, 'x');
  DatagramBytes bytes(text, DatagramPool::Stay::kLong);  // from the heap, with or without a reserve
  EXPECT_EQ(bytes.view(), text);
  EXPECT_EQ(bytes.capacity(), 2 * DatagramPool::kStep);
  const std::size_t kept = DatagramPool::shared().kept_bytes();
  DatagramBytes moved(std::move(bytes));
  EXPECT_TRUE(bytes.empty());  // NOLINT(bugprone-use-after-move): a moved-from one is empty
  EXPECT_EQ(bytes.capacity(), 0u);
  bytes = std::move(moved);
  EXPECT_EQ(bytes.str(), text);
  { DatagramBytes gone(std::move(bytes)); }
  EXPECT_EQ(DatagramPool::shared().kept_bytes(), kept + 2 * DatagramPool::kStep);
  EXPECT_EQ(DatagramBytes(std::string_view()).size(), 0u);
}

}  // namespace
}  // namespace collector
