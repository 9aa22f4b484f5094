#include "store/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <optional>

#include "store/db_helper.h"
#include "store/write_gap.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace store {
namespace {

// A fake clock that calls `on_sleep` after each sleep has moved it on: the test frees the lock
// at a time of its choosing from within the busy wait.
class SteppingClock : public test_support::FakeClock {
 public:
  std::function<void()> on_sleep;
  void sleep(double seconds) const override {
    FakeClock::sleep(seconds);
    if (on_sleep) on_sleep();
  }
};

// The busy wait for a lock another connection holds runs on the connection's clock: it ends with
// "database is locked" once the busy timeout has passed on that clock (not in real time), or
// when the lock is freed within it.
TEST(Database, BusyWaitRunsOnItsClock) {
  struct Case {
    const char* name;
    int busy_timeout_ms;
    std::optional<double> freed_after;  // seconds on the clock; never when empty
    double waited;                      // seconds on the clock when the write ends
    bool written;
  };
  const double poll = std::chrono::duration<double>(kBusyPoll).count();
  const Case cases[] = {
      {"held past the timeout", 5000, std::nullopt, 5.0, false},
      {"no busy wait", 0, std::nullopt, 0.0, false},
      {"freed within the wait", 5000, 2.0, 2.0, true},
  };
  test_support::TempDir dir;
  const std::string file = (dir.path() / "flows.db").string();
  DbHelper::make_schema(*DbHelper::open_connection(file));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lock is a real one: another connection's open write transaction.
    Connection holder = DbHelper::open_connection(file);
    holder->exec("BEGIN IMMEDIATE");
    SteppingClock clock;
    const auto start = clock.steady_now();
    const auto waited = [&] {
      return std::chrono::duration<double>(clock.steady_now() - start).count();
    };
    clock.on_sleep = [&] {
      if (c.freed_after && holder->in_transaction() && waited() >= *c.freed_after) {
        holder->exec("ROLLBACK");
      }
    };
    Database writer(file, c.busy_timeout_ms, clock);
    const auto real_start = std::chrono::steady_clock::now();
    bool written = false;
    try {
      writer.exec("insert into netflow_master(organization_id) values ('42')");
      written = true;
    } catch (const DbError& e) {
      EXPECT_EQ(e.code, SQLITE_BUSY);
      EXPECT_STREQ(e.what(), "database is locked");
    }
    EXPECT_EQ(written, c.written);
    // Each poll moves the fake clock on by one poll (in whole ticks, so exactly); a wait measured
    // in real time would have run the fake clock far past the timeout, or never ended.
    EXPECT_GE(waited(), c.waited);
    EXPECT_LT(waited(), c.waited + poll);
    if (c.busy_timeout_ms > 0) {
      EXPECT_LT(std::chrono::steady_clock::now() - real_start,
                std::chrono::milliseconds(c.busy_timeout_ms))
          << "the busy wait took real time";
    }
    if (holder->in_transaction()) holder->exec("ROLLBACK");
  }
}

}  // namespace
}  // namespace store
