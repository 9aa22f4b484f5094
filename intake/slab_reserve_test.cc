#include "intake/slab_reserve.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace collector {
namespace {

constexpr std::size_t kStep = 256;

struct Taken {
  char* block;
  std::size_t steps;
};

// Takes blocks of the sizes in turn until the reserve has room for none of them, each filled
// with its own byte.
std::vector<Taken> take_all(SlabReserve& reserve, const std::vector<std::size_t>& sizes) {
  std::vector<Taken> taken;
  for (std::size_t i = 0, refused = 0; refused < sizes.size(); ++i) {
    const std::size_t steps = sizes[i % sizes.size()];
    char* block = reserve.take(steps);
    if (block == nullptr) {
      ++refused;
      continue;
    }
    refused = 0;
    std::memset(block, static_cast<int>(taken.size() % 251), steps * kStep);
    taken.push_back({block, steps});
  }
  return taken;
}

TEST(SlabReserve, BlocksOfMixedSizesFillItWithoutOverlapping) {
  SlabReserve reserve(kStep);
  ASSERT_TRUE(reserve.map(3 * SlabReserve::kSlab + 1));  // rounded up to 4 slabs
  EXPECT_EQ(reserve.size(), 4 * SlabReserve::kSlab);
  EXPECT_FALSE(reserve.map(SlabReserve::kSlab));  // once only

  const std::vector<Taken> taken = take_all(reserve, {1, 32, 5, 17});
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const Taken& t = taken[i];
    ASSERT_TRUE(reserve.holds(t.block) && reserve.holds(t.block + t.steps * kStep - 1));
    for (std::size_t at = 0; at < t.steps * kStep; ++at)
      ASSERT_EQ(t.block[at], static_cast<char>(i % 251)) << "block " << i << " overwritten";
    bytes += t.steps * kStep;
  }
  EXPECT_EQ(reserve.bytes_taken(), bytes);
  // Each size has its own slab; a slab of 17-step blocks holds 15 of them.
  EXPECT_GE(bytes, 4 * SlabReserve::kSlab - 17 * kStep);
  for (const Taken& t : taken) reserve.give_back(t.block);
  EXPECT_EQ(reserve.bytes_taken(), 0u);
}

// A slab serves another size only once every block of it is free again: the reserve follows the
// sizes that arrive without a slab ever holding two sizes.
TEST(SlabReserve, AWhollyFreeSlabServesAnySize) {
  SlabReserve reserve(kStep);
  ASSERT_TRUE(reserve.map(SlabReserve::kSlab));
  std::vector<Taken> large = take_all(reserve, {32});
  ASSERT_EQ(large.size(), 8u);
  EXPECT_EQ(reserve.take(1), nullptr);

  for (std::size_t i = 1; i < large.size(); ++i) reserve.give_back(large[i].block);
  EXPECT_EQ(reserve.take(1), nullptr);  // one large block still holds the slab
  char* again = reserve.take(32);
  EXPECT_NE(again, nullptr);
  reserve.give_back(again);

  reserve.give_back(large[0].block);
  const std::vector<Taken> small = take_all(reserve, {1});
  EXPECT_EQ(small.size(), 256u);
  for (const Taken& t : small) reserve.give_back(t.block);
  EXPECT_EQ(take_all(reserve, {32}).size(), 8u);
}

// Blocks taken and given back in random order and sizes: each keeps its bytes until it is given
// back, however the slabs are cut and cut again.
TEST(SlabReserve, RandomChurnNeverHandsOutMemoryInUse) {
  SlabReserve reserve(kStep);
  ASSERT_TRUE(reserve.map(3 * SlabReserve::kSlab));
  std::mt19937 random(11);
  std::vector<Taken> live;
  std::size_t bytes = 0;
  for (int round = 0; round < 20000; ++round) {
    if (!live.empty() && random() % 2 == 0) {
      const std::size_t i = random() % live.size();
      const Taken t = live[i];
      const char mark = t.block[0];
      for (std::size_t at = 0; at < t.steps * kStep; ++at)
        ASSERT_EQ(t.block[at], mark) << "a block was overwritten in round " << round;
      reserve.give_back(t.block);
      bytes -= t.steps * kStep;
      live[i] = live.back();
      live.pop_back();
    } else {
      const std::size_t steps = 1 + random() % 32;
      char* block = reserve.take(steps);
      if (block == nullptr) continue;
      std::memset(block, round % 251, steps * kStep);
      live.push_back({block, steps});
      bytes += steps * kStep;
    }
    ASSERT_EQ(reserve.bytes_taken(), bytes);
  }
  for (const Taken& t : live) reserve.give_back(t.block);
  EXPECT_EQ(take_all(reserve, {32}).size(), 24u);  // every slab is whole again
}

TEST(SlabReserve, WithoutMemoryItHasNoBlocks) {
  SlabReserve reserve(kStep);
  EXPECT_EQ(reserve.take(1), nullptr);
  EXPECT_FALSE(reserve.holds(nullptr));
  EXPECT_THROW(SlabReserve(300), std::invalid_argument);
}

}  // namespace
}  // namespace collector
