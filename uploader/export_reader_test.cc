#include "uploader/export_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "format/json_writer.h"
#include "store/schema.h"
#include "tests/support/stored_exports.h"
#include "tests/support/temp_dir.h"
#include "tests/support/upload_text.h"

namespace uploader {
namespace {

class ExportReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = store::DbHelper::create_connection(db_file());
    store::DbHelper::create_db_schema(conn_.get());
  }
  std::string db_file() const { return (dir_.path() / "pythonsqlite.db").string(); }
  void store_exports(int n) {
    conn_->exec("begin");
    for (int i = 0; i < n; ++i) {
      conn_->exec("insert into netflow_master(organization_id) values (42)");
      conn_->exec("insert into netflow_detail(master_id) values (last_insert_rowid())");
    }
    conn_->exec("commit");
  }
  // Everything the reader hands out: ids, or -1 for a read failure.
  static std::vector<std::int64_t> drain(ExportReader& reader, std::string* failure = nullptr) {
    std::vector<std::int64_t> ids;
    while (!reader.finished()) {
      const auto next = reader.next(1);
      if (!next) continue;
      if (!next->read_failure.empty()) {
        if (failure) *failure = next->read_failure;
        ids.push_back(-1);
      } else {
        ids.push_back(next->id);
      }
    }
    return ids;
  }
  static PreparedExport prepare(ReadExport e) {
    PreparedExport p;
    p.id = std::get<std::int64_t>(e.master[0]);
    p.rows = std::move(e.rows);
    p.unsendable = std::move(e.unsendable);
    p.master = std::move(e.master);
    return p;
  }

  test_support::TempDir dir_;
  store::Connection conn_;
};

TEST_F(ExportReaderTest, HandsOutEveryExportUpToTheLastInIdOrderWithItsFlows) {
  store_exports(150);  // more than one read
  ExportReader reader(
      db_file(), 140, 3, [](ReadExport e) { return prepare(std::move(e)); }, [] {});
  std::vector<std::int64_t> expected(140);
  for (int i = 0; i < 140; ++i) expected[i] = i + 1;
  EXPECT_EQ(drain(reader), expected);
  EXPECT_FALSE(reader.next(0));
}

// The rows are serialised from the statement, not from values read first: the text must be the
// one the values give, for every storage class a stored row can hold, and flows must go to their
// own export only.
TEST_F(ExportReaderTest, RowsTextIsTheSerialisationOfTheStoredValues) {
  conn_->exec(
      "insert into netflow_master values (1, 42, '192.0.2.7', '2055', '1700000000.5'), "
      "(2, 7, null, '9', '1.0'), (3, 9e999, 'x', 'y', 'z'), (5, 1, 'a', 'b', 'c')");
  conn_->exec(
      "insert into netflow_detail(master_id, IN_BYTES, IPV4_SRC_ADDR, L4_SRC_PORT) values "
      "(1, '52', 'caf\xc3\xa9 \"q\"', x'00ff'), (1, 7, 0.5, null), (3, '1', '2', '3'), "
      "(4, 'orphan', null, null), (5, '\x01', null, null)");
  std::map<std::int64_t, std::string> expected;
  for (const auto& e : test_support::read_exports(*conn_, 0, 5, 10))
    if (e.id() != 3) expected[e.id()] = test_support::rows_text(e.master, e.detail);
  ExportReader reader(
      db_file(), 5, 10, [](ReadExport e) { return prepare(std::move(e)); }, [] {});
  std::vector<std::int64_t> ids;
  while (!reader.finished()) {
    auto next = reader.next(1);
    if (!next) continue;
    ids.push_back(next->id);
    if (next->id == 3) {  // a REAL that is not finite has no JSON form: that export alone
      EXPECT_NE(next->unsendable.find("not finite"), std::string::npos) << next->unsendable;
    } else {
      EXPECT_EQ(next->unsendable, "");
      EXPECT_EQ(next->rows, expected[next->id]);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 5}));
  EXPECT_NE(expected[1].find("[1, 1, "), std::string::npos);  // the case holds flows at all
}

TEST_F(ExportReaderTest, AReadFailureComesAfterTheExportsReadBeforeIt) {
  store_exports(70);
  // Between the first read and the second, the table goes away.
  store::Connection other = store::DbHelper::create_connection(db_file());
  ExportReader reader(
      db_file(), 70, 100,
      [&](ReadExport e) {
        if (std::get<std::int64_t>(e.master[0]) == 1)
          other->exec("alter table netflow_detail rename to moved");
        return prepare(std::move(e));
      },
      [] {});
  std::string failure;
  const auto ids = drain(reader, &failure);
  ASSERT_EQ(ids.size(), 65u);
  EXPECT_EQ(ids[63], 64);
  EXPECT_EQ(ids.back(), -1);
  EXPECT_EQ(failure, "no such table: netflow_detail");
}

// What the reader reads ahead is counted against the budget as it is read, row by row: whatever
// the mix of sizes (a small export that makes the next chunk long, exports larger than the budget)
// the exports it has read and not yet given up never hold more than the budget, or one export
// alone; and every export still comes, in order, as room is made.
TEST_F(ExportReaderTest, ReadsAheadNoMoreThanTheBudgetWhateverTheMixOfSizes) {
  struct Case {
    const char* name;
    int first_flows, flows;
    std::size_t budget;
  };
  for (const Case& c :
       {Case{"one small, then large", 1, 200, 400 << 10}, Case{"all large", 200, 200, 400 << 10},
        Case{"each larger than the budget", 200, 200, 16 << 10}}) {
    SCOPED_TRACE(c.name);
    conn_->exec("delete from netflow_detail; delete from netflow_master");
    for (int e = 0; e < 40; ++e) {
      conn_->exec("insert into netflow_master(organization_id) values (42)");
      conn_->exec("with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
                  std::to_string(e == 0 ? c.first_flows : c.flows) +
                  ") insert into netflow_detail(master_id, IN_BYTES) select (select max(id) from "
                  "netflow_master), printf('%0100d', i) from n");
    }
    ByteBudget budget(c.budget);
    std::mutex mutex;
    std::size_t held = 0, most_held = 0, largest = 0;  // what the exports read hold, not given up
    ExportReader reader(
        db_file(), 40, 64,
        [&](ReadExport e) {
          const std::size_t bytes = e.rows.capacity();
          std::lock_guard<std::mutex> lock(mutex);
          held += bytes;
          most_held = std::max(most_held, held);
          largest = std::max(largest, bytes);
          ByteBudget::Share share = std::move(e.share);
          PreparedExport p = prepare(std::move(e));
          p.share = std::move(share);
          return p;
        },
        [] {}, common::system_clock(), false, ReadBudget{&budget, c.budget / 8, 1, 0});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it reads ahead all it may
    std::vector<std::int64_t> ids;
    while (!reader.finished()) {
      auto next = reader.next(1);
      if (!next) continue;
      ids.push_back(next->id);
      std::lock_guard<std::mutex> lock(mutex);
      held -= next->rows.capacity();
    }  // each export given up here: its share with it
    EXPECT_EQ(ids.size(), 40u);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_LE(most_held, std::max(c.budget, largest)) << most_held;
    EXPECT_GT(largest, 10000u);  // the exports are as large as the case says
  }
}

TEST_F(ExportReaderTest, EndsAtOnceWhileWaitingForRoom) {
  store_exports(20);
  std::atomic<int> prepared{0};
  {
    ExportReader reader(
        db_file(), 20, 2,
        [&](ReadExport e) {
          ++prepared;
          return prepare(std::move(e));
        },
        [] {});
    ASSERT_TRUE(reader.next(5));
  }  // the reader still waits for room: its end must not wait for the rest to be taken
  EXPECT_LT(prepared.load(), 20);
}

// Given the file the upload loop deletes from, the reader reads that file or nothing: after
// another file was renamed over the path, or the path deleted, it refuses to start (and creates no
// file at the path), so that reads and deletions never go to two files.
TEST_F(ExportReaderTest, ReadsOnlyTheFileItIsGiven) {
  const std::string other = (dir_.path() / "other.db").string();
  struct Case {
    const char* name;
    std::function<void()> change;  // done to the path after its file's identity was taken
    bool reads;
  };
  const std::vector<Case> cases = {
      {"the same file", [] {}, true},
      {"another file renamed over it",
       [&] {
         store::Connection c = store::DbHelper::create_connection(other);
         store::DbHelper::create_db_schema(c.get());
         c.reset();
         std::filesystem::rename(other, db_file());
       },
       false},
      {"deleted", [&] { std::filesystem::remove(db_file()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db_file());
    conn_ = store::DbHelper::create_connection(db_file());
    store::DbHelper::create_db_schema(conn_.get());
    store_exports(3);
    const store::FileIdentity file = *store::identity_at(db_file());
    c.change();
    try {
      ExportReader reader(
          db_file(), 3, 3, [](ReadExport e) { return prepare(std::move(e)); }, [] {},
          common::system_clock(), false, {}, file);
      EXPECT_TRUE(c.reads);
      EXPECT_EQ(drain(reader), (std::vector<std::int64_t>{1, 2, 3}));
    } catch (const store::DbError& e) {
      EXPECT_FALSE(c.reads) << e.what();
      EXPECT_EQ(std::string(e.what()),
                db_file() +
                    " was replaced or deleted as flowpost opened it; the next pass opens "
                    "the file at the path");
    }
    EXPECT_EQ(store::identity_at(db_file()).has_value(), std::string(c.name) != "deleted");
  }
}

}  // namespace
}  // namespace uploader
