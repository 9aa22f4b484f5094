#include "store/rejected_exports.h"

#include <gtest/gtest.h>

#include "store/backlog.h"
#include "store/db_helper.h"
#include "store/stored_exports.h"
#include "tests/support/temp_dir.h"

namespace store {
namespace {

class RejectedExports : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = DbHelper::open_connection((dir_.path() / "flows.db").string());
    DbHelper::make_schema(*conn_);
    conn_->exec(
        "insert into netflow_master(id, organization_id, ip_address, node_id, epoc) values "
        "(1, 7, '192.0.2.1', '2055', '1700000000.5'), (2, 7, '192.0.2.1', '2055', "
        "'1700000001.5')");
  }
  std::vector<StoredRow> masters() { return read_masters(*conn_, 0, 100, 100); }
  std::vector<std::int64_t> ids() {
    std::vector<std::int64_t> out;
    for (const StoredRow& m : masters()) out.push_back(std::get<std::int64_t>(m[0]));
    return out;
  }

  test_support::TempDir dir_;
  Connection conn_;
};

// A set-aside row names the whole master row: the export that gets the id of one set aside and
// deleted is read, counted in the backlog and not counted as set aside; setting an export aside
// by a master row that is no longer stored sets nothing aside.
TEST_F(RejectedExports, ARowNamesTheWholeMasterRowNotItsId) {
  const std::vector<StoredRow> read = masters();
  ASSERT_EQ(read.size(), 2u);
  ASSERT_TRUE(set_aside_export(*conn_, read[1], 400, 10));
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(count_rejected(*conn_), 1);
  EXPECT_EQ(read_backlog(*conn_).exports, 1);

  // Deleted by hand; the next export stored gets id 2 again.
  conn_->exec("delete from netflow_master where id = 2");
  conn_->exec(
      "insert into netflow_master(organization_id, ip_address, node_id, epoc) values (7, "
      "'192.0.2.1', '2055', '1700000009.5')");
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(count_rejected(*conn_), 0);
  EXPECT_EQ(read_backlog(*conn_).exports, 2);
  EXPECT_FALSE(set_aside_export(*conn_, read[1], 400, 11));  // the old row: not the new export
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 2}));
  forget_missing_rejected(*conn_);
  Statement& rows = conn_->cached("select count(*) from netflow_rejected");
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.column_int64(0), 0);
  rows.reset();
}

// A store from before the rows held the whole master row: its rows are given the master row of
// the export they name now, and keep it set aside; a row whose export is gone names nothing.
// Both programs upgrading at once (or one after the other) leave one set of columns.
TEST_F(RejectedExports, AnOlderTableIsUpgradedInPlace) {
  conn_->exec(
      "drop table netflow_rejected; create table netflow_rejected (export_id integer primary key, "
      "status integer, rejected_at real); insert into netflow_rejected values (2, 400, 10), (5, "
      "500, 11)");
  Connection other = DbHelper::open_connection((dir_.path() / "flows.db").string());
  DbHelper::make_schema(*conn_);
  DbHelper::make_schema(*other);
  Statement& columns =
      conn_->cached("select group_concat(name, ' ') from pragma_table_info('netflow_rejected')");
  ASSERT_TRUE(columns.step());
  EXPECT_EQ(columns.column_text(0),
            "export_id status rejected_at organization_id ip_address node_id epoc reason");
  columns.reset();
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(count_rejected(*conn_), 1);
  EXPECT_EQ(requeue_rejected(*conn_), 1);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 2}));
}

}  // namespace
}  // namespace store
