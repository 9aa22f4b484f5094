#include "collector/collector_health.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"

namespace collector {
namespace {

TEST(CollectorHealth, NotReadyUnboundOrStoringFailing) {
  test_support::FakeClock clock;
  CollectorHealth health(clock);
  EXPECT_EQ(health.not_ready(), "the NetFlow socket is not bound");
  health.bound(true);
  EXPECT_EQ(health.not_ready(), "");

  // A lock another program holds is waited for past the grace; a row of failures with any
  // other failure in it is not ready at once.
  health.storing_failed("database is locked", true);
  clock.advance(CollectorHealth::kStoringGraceSeconds);
  EXPECT_EQ(health.not_ready(), "");  // failing for 10 s: not longer yet
  clock.advance(2);
  EXPECT_EQ(health.not_ready(), "storing has failed for 12 s: database is locked");
  health.storing_failed("database or disk is full\nmore");
  EXPECT_EQ(health.not_ready(), "storing has failed for 12 s: database or disk is full more");
  health.storing_failed("database is locked", true);  // still the same row
  EXPECT_NE(health.not_ready(), "");

  health.storing_succeeded();
  EXPECT_EQ(health.not_ready(), "");
  health.storing_failed("database is locked", true);  // a new row of failures counts afresh
  clock.advance(5);
  EXPECT_EQ(health.not_ready(), "");
  health.storing_succeeded();
  health.storing_failed("unable to open database file");
  EXPECT_EQ(health.not_ready(), "storing has failed for 0 s: unable to open database file");
  health.storing_succeeded();

  // The store not being the file at the path holds until an export is stored there.
  health.store_not_in_place("db/pythonsqlite.db was deleted\n");
  EXPECT_EQ(health.not_ready(), "db/pythonsqlite.db was deleted ");
  clock.advance(60);
  EXPECT_EQ(health.not_ready(), "db/pythonsqlite.db was deleted ");
  health.storing_succeeded();
  EXPECT_EQ(health.not_ready(), "");
  health.store_not_in_place("db/pythonsqlite.db was replaced by another file");
  health.store_in_place();  // the file at the path opened
  EXPECT_EQ(health.not_ready(), "");
  health.bound(false);
  EXPECT_EQ(health.not_ready(), "the NetFlow socket is not bound");
}

}  // namespace
}  // namespace collector
