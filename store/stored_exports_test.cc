/*
 * Runs the uploader's reads and deletes against a real database file in a temporary directory,
 * filled through the same storing helper throughout. Ids are handed out from 1 in storing order,
 * and the expected values rest on that. The cases cover chunked reading, ids given again after a
 * delete, extra fields, and a delete that fails midway.
 */
#include "store/stored_exports.h"

#include <gtest/gtest.h>

#include "store/db_helper.h"
#include "tests/support/store_export.h"
#include "tests/support/stored_exports.h"
#include "tests/support/temp_dir.h"

namespace store {
namespace {

using namespace std::string_literals;

// Gives each test its own file with the full schema. The connection is declared after the
// directory, so it is destroyed first, while the directory still exists.
class StoredExports : public ::testing::Test {
 protected:
  void SetUp() override {
    // SQLite creates a missing database file but not a missing directory.
    std::filesystem::create_directory(dir_.path() / "db");
    conn_ = DbHelper::create_connection((dir_.path() / "db" / "pythonsqlite.db").string());
    ASSERT_TRUE(conn_);
    DbHelper::create_db_schema(conn_.get());
  }

  // Stores an export with `flows` flows whose IN_BYTES are `first`, `first` + 1, ...; with
  // `extra`, each flow also has flowEndReason `first` + i, an element without a column.
  void store(int flows, int first = 0, const std::string& org = "42", double ts = 1700000000.25,
             bool extra = false) {
    decoder::ExportPacket p;
    for (int i = 0; i < flows; ++i) {
      decoder::FlowRecord r;
      r.set("IN_BYTES", std::uint64_t(first + i));
      // The value is a single raw byte, so `first` + i has to stay small; 3 is later rendered as
      // the number 3.
      if (extra) r.extra.add(136, std::nullopt, std::string(1, static_cast<char>(first + i)));
      p.flows.push_back(r);
    }
    test_support::store_export(conn_.get(), ts, {"192.0.2.7", 2055}, p, org);
  }

  std::int64_t count(const std::string& table) {
    Statement& s = conn_->cached("select count(*) from " + table);
    s.step();
    const auto n = s.column_int64(0);
    s.reset();
    return n;
  }

  test_support::TempDir dir_;
  Connection conn_;
};

TEST_F(StoredExports, ChunksInIdOrderWithTheirOwnFlows) {
  EXPECT_EQ(last_export_id(*conn_), 0);
  EXPECT_TRUE(test_support::read_exports(*conn_, 0, 0, 10).empty());
  // These five calls get the ids 1 to 5; the second stores an export without flows.
  store(2, 100);
  store(0);
  store(3, 200, "acme");
  store(1, 300, "acme");
  store(1, 400);
  // Flow rows whose export is gone (id 3) belong to none.
  conn_->exec("delete from netflow_master where id = 3");
  ASSERT_EQ(last_export_id(*conn_), 5);

  // Id 3 is skipped without using up the limit, so three exports come back: 1, 2 and 4.
  const auto first = test_support::read_exports(*conn_, 0, 5, 3);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].id(), 1);
  // The organization column has integer affinity: "42" comes back as the number 42, while "acme"
  // below stays text.
  EXPECT_EQ(first[0].master, (StoredRow{1L, 42L, "192.0.2.7"s, "2055"s, "1700000000.25"s}));
  ASSERT_EQ(first[0].detail.size(), 2u);
  EXPECT_EQ(first[0].detail[0].size(), 120u);
  EXPECT_EQ(first[0].detail[1][1], StoredValue(1L));      // master_id
  EXPECT_EQ(first[0].detail[1][3], StoredValue("101"s));  // IN_BYTES
  EXPECT_TRUE(first[1].detail.empty());
  EXPECT_EQ(first[2].id(), 4);
  EXPECT_EQ(first[2].master[1], StoredValue("acme"s));
  ASSERT_EQ(first[2].detail.size(), 1u);
  EXPECT_EQ(first[2].detail[0][3], StoredValue("300"s));

  // Continues after the last id read, 4, so only export 5 is left.
  const auto rest = test_support::read_exports(*conn_, first.back().id(), 5, 3);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].id(), 5);
  ASSERT_EQ(rest[0].detail.size(), 1u);
  EXPECT_EQ(test_support::read_exports(*conn_, 0, 2, 10).size(), 2u);  // `last` bounds the chunk
}

TEST_F(StoredExports, DeletesOnlyTheExportsThatWereRead) {
  store(2, 0, "42", 1.5);
  store(2, 0, "42", 2.5);
  // Both masters are kept as read here, so read[1] turns stale once its id belongs to another
  // export.
  const auto read = test_support::read_exports(*conn_, 0, 2, 10);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(delete_exports(*conn_, {read[1].master}), 1u);
  // Id 2 is given again to a newer export, which a stale acknowledgement must not delete.
  store(3, 0, "42", 3.5);
  EXPECT_EQ(last_export_id(*conn_), 2);
  // Export 1 still matches and goes. The stale row has epoc 2.5 where the stored one now has 3.5,
  // so id 2 stays with its three flows.
  EXPECT_EQ(delete_exports(*conn_, {read[0].master, read[1].master}), 1u);
  EXPECT_EQ(count("netflow_master"), 1);
  EXPECT_EQ(count("netflow_detail"), 3);
  const auto now = test_support::read_exports(*conn_, 0, 2, 10);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].master[4], StoredValue("3.5"s));
  EXPECT_EQ(delete_exports(*conn_, {now[0].master}), 1u);
  EXPECT_EQ(count("netflow_detail"), 0);
}

// An export's netflow_extra rows go with it, those of a newer export that got its id again stay,
// and a database without the table deletes as before.
TEST_F(StoredExports, DeletesTakeTheExtraRowsAlong) {
  store(2, 1, "42", 1.5, true);
  store(1, 5, "42", 2.5, true);
  auto read = test_support::read_exports(*conn_, 0, 2, 10);
  ASSERT_EQ(read.size(), 2u);
  // Two extra rows belong to export 1 and one to export 2. Deleting 2 leaves two, the new export
  // adds one, and deleting 1 then leaves only the new one.
  EXPECT_EQ(count("netflow_extra"), 3);
  EXPECT_EQ(delete_exports(*conn_, {read[1].master}), 1u);
  EXPECT_EQ(count("netflow_extra"), 2);
  store(1, 7, "42", 3.5, true);  // id 2 again
  EXPECT_EQ(delete_exports(*conn_, {read[0].master, read[1].master}), 1u);
  EXPECT_EQ(count("netflow_extra"), 1);
  read = test_support::read_exports(*conn_, 0, 2, 10);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(delete_exports(*conn_, {read[0].master}), 1u);
  EXPECT_EQ(count("netflow_extra"), 0);

  // These flows have no extra fields, so storing them does not need the dropped table, and the
  // delete has to notice that it is gone.
  conn_->exec("drop table netflow_extra");
  store(2);
  EXPECT_EQ(delete_exports(*conn_, read_masters(*conn_, 0, 10, 10)), 1u);
  EXPECT_EQ(count("netflow_detail"), 0);
}

TEST_F(StoredExports, FlowRowsWithTheirExtraFields) {
  store(1, 9);
  store(2, 3, "42", 1.5, true);
  std::vector<std::string> seen;
  visit_details(
      *conn_, read_masters(*conn_, 0, 2, 10),
      [&](std::size_t, const store::RowValues& row) {
        // The table's 120 columns are followed by `fields` at index 120. A failed assertion here
        // leaves only the lambda, not the test.
        ASSERT_EQ(row.column_count(), 121);
        seen.push_back(row.column_type(120) == store::ValueType::kNull ? "null"
                                                                       : row.column_text(120));
      },
      true);
  // The flow of export 1 has no extra row, and the left join still delivers it, with null.
  EXPECT_EQ(seen, (std::vector<std::string>{"null", R"({"136": 3})", R"({"136": 4})"}));
}

TEST_F(StoredExports, AFailedDeleteLeavesEveryExportWhole) {
  store(2);
  store(3);
  const auto read = test_support::read_exports(*conn_, 0, 2, 10);
  // The trigger stops the second export, when the first one's rows and the second's flow rows are
  // already deleted inside the transaction.
  conn_->exec(
      "create trigger keep before delete on netflow_master when old.id = 2 "
      "begin select raise(abort, 'kept'); end");
  EXPECT_THROW(delete_exports(*conn_, {read[0].master, read[1].master}), DbError);
  // The rollback must have ended the transaction and brought back both masters and all 2 + 3 flow
  // rows.
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_EQ(count("netflow_master"), 2);
  EXPECT_EQ(count("netflow_detail"), 5);
}

}  // namespace
}  // namespace store
