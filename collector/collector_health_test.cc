/*
 * Drives one CollectorHealth through binding, a row of failures, recovery and a new row on a fake
 * clock, so the grace period is tested without waiting.
 */
#include "collector/collector_health.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"

namespace collector {
namespace {

TEST(CollectorHealth, NotReadyUnboundOrStoringFailingPastTheGrace) {
  test_support::FakeClock clock;
  CollectorHealth health(clock);
  EXPECT_EQ(health.not_ready(), "the NetFlow socket is not bound");
  health.bound(true);
  EXPECT_EQ(health.not_ready(), "");

  health.storing_failed("database is locked");
  clock.advance(CollectorHealth::kStoringGraceSeconds);
  // The second failure replaces the reason but not the start of the row, so the 12 s below are 10
  // + 2 and not 2.
  health.storing_failed("database or disk is full\nmore");
  EXPECT_EQ(health.not_ready(), "");  // failing for 10 s: not longer yet
  clock.advance(2);
  EXPECT_EQ(health.not_ready(), "storing has failed for 12 s: database or disk is full more");

  health.storing_succeeded();
  EXPECT_EQ(health.not_ready(), "");
  health.storing_failed("database is locked");  // a new row of failures counts afresh
  clock.advance(5);
  EXPECT_EQ(health.not_ready(), "");
  health.bound(false);
  EXPECT_EQ(health.not_ready(), "the NetFlow socket is not bound");
}

}  // namespace
}  // namespace collector
