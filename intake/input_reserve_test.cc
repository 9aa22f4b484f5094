#include "intake/input_reserve.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "intake/datagram_pool.h"
#include "intake/slab_reserve.h"

namespace collector {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A slab for each of the pool's block sizes: 32 sizes of 64 KiB.
constexpr std::size_t kSlabs = DatagramPool::kLargest / DatagramPool::kStep * SlabReserve::kSlab;

TEST(InputReserve, IsTheQueueAndAnEighthAndASlabPerSizeUpToTheCap) {
  struct Case {
    std::size_t input;
    std::size_t reserved;
  };
  const Case cases[] = {
      {0, kSlabs},
      {8 * kMiB, 9 * kMiB + kSlabs},
      {64 * kMiB, 72 * kMiB + kSlabs},
      {224 * kMiB, 254 * kMiB},     // 252 MiB + 2 MiB of slabs: under the cap
      {228 * kMiB, kMostReserved},  // 256.5 MiB + the slabs: over it
      {1024 * kMiB, kMostReserved},
  };
  static_assert(kSlabs == 2 * kMiB);
  for (const Case& c : cases) {
    EXPECT_EQ(input_reserve_bytes(c.input), c.reserved) << c.input;
  }
}

}  // namespace
}  // namespace collector
