#include "metrics/periodic_report.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/fake_clock.h"

namespace metrics {
namespace {

TEST(PeriodicReport, ReportsEachPeriodOfItsClockAndStopsAtOnce) {
  test_support::FakeClock clock;
  std::atomic<int> reports{0};
  {
    PeriodicReport report(
        60, [&] { ++reports; }, clock);
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(59.9);
    ASSERT_TRUE(clock.wait_for_waiters(1));
    EXPECT_EQ(reports, 0);
    clock.advance(0.1);
    ASSERT_TRUE(clock.wait_for_waiters(1));  // waits again only after it has reported
    EXPECT_EQ(reports, 1);
    clock.advance(150);  // two more periods have passed: both are reported, none skipped
    ASSERT_TRUE(clock.wait_for_waiters(1));
    EXPECT_EQ(reports, 3);
  }  // ends without the clock moving: the end does not wait for the period
  EXPECT_EQ(reports, 3);
  EXPECT_EQ(clock.waiters(), 0u);
}

}  // namespace
}  // namespace metrics
