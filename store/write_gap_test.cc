#include "store/write_gap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "tests/support/fake_clock.h"

namespace store {
namespace {

// A writer that commits back to back runs for kLongestRun, then leaves the lock free for a whole
// gap, and again after each longest run.
TEST(WriteGap, BackToBackTransactionsAreInterruptedByAGapAfterEachLongestRun) {
  test_support::FakeClock clock;
  WriteGap gap(clock);
  constexpr auto kTransaction = std::chrono::milliseconds(1);
  const auto begin = clock.steady_now();
  std::vector<std::chrono::milliseconds> gaps_at;  // since the first transaction
  while (clock.steady_now() - begin < 3 * (kLongestRun + kWriterGap)) {
    const auto committed = clock.steady_now();
    gap.after_commit();
    gap.before_transaction();
    const auto left_free = clock.steady_now() - committed;
    if (left_free > std::chrono::steady_clock::duration::zero()) {
      EXPECT_EQ(left_free, kWriterGap);
      gaps_at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(committed - begin));
    }
    clock.advance(std::chrono::duration<double>(kTransaction).count());
  }
  // Each run is kLongestRun of transactions, then the gap.
  const std::vector<std::chrono::milliseconds> expected = {
      kLongestRun, 2 * kLongestRun + kWriterGap, 3 * kLongestRun + 2 * kWriterGap};
  EXPECT_EQ(gaps_at, expected);
}

}  // namespace
}  // namespace store
