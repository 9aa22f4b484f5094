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

// A function of the connection's own gets each row's values as the statement makes them; what
// it throws comes out of step as it was thrown, and the statement can run again afterwards; the
// database file's own views cannot call it.
TEST(Database, DefinedFunctionsSeeEachRowAndPassOnWhatTheyThrow) {
  Database db(":memory:", 100);
  db.exec("create table t (a, b); insert into t values (1, 'x'), (2, null)");
  std::vector<std::pair<std::int64_t, ValueType>> seen;
  db.define_function("see", [&](const RowValues& row) {
    if (row.column_int64(0) == 0) throw std::out_of_range("row 0");
    seen.emplace_back(row.column_int64(0), row.column_type(1));
  });
  Statement& all = db.cached("select see(a, b) from t order by a");
  while (all.step()) {
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, ValueType>>{{1, ValueType::kText},
                                                                   {2, ValueType::kNull}}));
  Statement& failing = db.cached("select see(0, 1)");
  EXPECT_THROW(failing.step(), std::out_of_range);
  failing.reset();
  EXPECT_THROW(failing.step(), std::out_of_range);
  // Defined again: the statements prepared with it call the new one.
  db.define_function("see", [&](const RowValues&) { seen.clear(); });
  db.cached("select see(a, b) from t").step();
  EXPECT_TRUE(seen.empty());
  db.exec("create view v as select see(1, 2)");
  try {
    db.cached("select * from v").step();
    ADD_FAILURE() << "a view called the connection's function";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("unsafe use of see"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace store
