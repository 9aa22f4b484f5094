#include "store/left_behind_rows.h"

#include <gtest/gtest.h>

#include "store/db_helper.h"
#include "tests/support/store_export.h"
#include "tests/support/temp_dir.h"

namespace store {
namespace {

std::int64_t count(Database& db, const std::string& sql) {
  Statement& s = db.cached(sql);
  s.step();
  const std::int64_t n = s.column_int64(0);
  s.reset();
  return n;
}

// A file as per-row storing could leave it: exports 1 and 4's flow rows outlived their export row
// (the uploader deleted it while they were being stored), exports 2 and 3 are whole, and a row has
// no export at all. Rows above the highest export (4) and the row without one go at once; export
// 1's rows are never read while export 2 and 3 are there, and go once they are gone, before the
// next export gets id 1 and would be posted with them.
TEST(LeftBehindRows, FlowRowsAboveTheHighestExportAreDeletedBeforeTheyCanBeReadWithOne) {
  test_support::TempDir dir;
  const std::string file = (dir.path() / "flows.db").string();
  Connection conn = DbHelper::open_connection(file);
  DbHelper::make_schema(*conn);
  conn->exec(
      "insert into netflow_master(id, organization_id, ip_address, node_id, epoc) values "
      "(2, 7, '192.0.2.1', '2055', '1700000000.5'), (3, 7, '192.0.2.1', '2055', '1700000001')");
  conn->exec(
      "insert into netflow_detail(master_id, IN_BYTES) values (1, '10'), (1, '11'), (2, '20'), "
      "(2, '21'), (3, '30'), (4, '40'), (4, '41'), (null, '50')");
  conn->exec("insert into netflow_extra(detail_id, fields) select id, '{}' from netflow_detail");
  EXPECT_EQ(delete_left_behind_flow_rows(*conn, true), 3u);
  EXPECT_EQ(count(*conn,
                  "select count(*) from netflow_detail where master_id = 4 or master_id "
                  "is null"),
            0);
  EXPECT_EQ(count(*conn, "select count(*) from netflow_detail"), 5);
  EXPECT_EQ(count(*conn, "select count(*) from netflow_extra"), 5);  // the remaining rows' own
  EXPECT_EQ(delete_left_behind_flow_rows(*conn, true), 0u);

  // The uploader takes exports 2 and 3; the next export gets id 1 again and holds only its own
  // rows, and export 1's old ones are gone with their extra fields.
  conn->exec("delete from netflow_detail where master_id in (2, 3); delete from netflow_master");
  decoder::ExportPacket packet;
  packet.flows.resize(2);
  test_support::store_export(conn.get(), 1.0, {"192.0.2.9", 9995}, packet, "7");
  EXPECT_EQ(count(*conn, "select id from netflow_master"), 1);
  EXPECT_EQ(count(*conn, "select count(*) from netflow_detail where master_id = 1"), 2);
  EXPECT_EQ(count(*conn, "select count(*) from netflow_extra"), 0);
}

// The clean-up runs before every batch and at every start: it must cost seeks in the index on
// master_id, never a scan of the flow rows, whatever the size of the store.
TEST(LeftBehindRows, TheCleanUpSeeksInTheIndexAndScansNoTable) {
  test_support::TempDir dir;
  Connection conn = DbHelper::open_connection((dir.path() / "flows.db").string());
  DbHelper::make_schema(*conn);
  for (const std::string& sql : left_behind_statements()) {
    Statement& plan = conn->cached("explain query plan " + sql);
    std::string steps;
    while (plan.step()) steps += plan.column_text(3) + "\n";
    plan.reset();
    EXPECT_NE(steps.find("INDEX netflow_detail_master_id"), std::string::npos) << sql << "\n"
                                                                               << steps;
    EXPECT_EQ(steps.find("SCAN netflow_detail"), std::string::npos) << sql << "\n" << steps;
    EXPECT_EQ(steps.find("SCAN netflow_extra"), std::string::npos) << sql << "\n" << steps;
  }
}

// A hand deletion of the newest exports' master rows alone, while flowtap runs: their flow rows
// and extra fields stay, and the next exports stored get those ids again. Each is stored with its
// own rows only; the older exports keep theirs.
TEST(LeftBehindRows, FlowRowsAboveTheLastExportNeverJoinTheNextOne) {
  struct Case {
    const char* deleted;  // master rows deleted by hand
    std::int64_t kept;    // exports left whole
  };
  for (const Case& c : {Case{"id = 3", 2}, Case{"id >= 2", 1}, Case{"1", 0}}) {
    SCOPED_TRACE(c.deleted);
    test_support::TempDir dir;
    Connection conn = DbHelper::open_connection((dir.path() / "flows.db").string());
    DbHelper::make_schema(*conn);
    for (int e = 0; e < 3; ++e) {
      decoder::ExportPacket packet;
      packet.flows.resize(4);
      for (decoder::FlowRecord& r : packet.flows) r.extra.add(136, std::nullopt, "x");
      test_support::store_export(conn.get(), 1.0 + e, {"192.0.2.9", 9995}, packet, "7");
    }
    conn->exec(std::string("delete from netflow_master where ") + c.deleted);
    for (int e = 0; e < 3 - c.kept; ++e) {
      decoder::ExportPacket packet;
      packet.flows.resize(1);
      test_support::store_export(conn.get(), 10.0 + e, {"192.0.2.9", 9995}, packet, "7");
    }
    EXPECT_EQ(count(*conn, "select max(id) from netflow_master"), 3);
    EXPECT_EQ(count(*conn, "select count(*) from netflow_detail"), 4 * c.kept + 3 - c.kept);
    EXPECT_EQ(count(*conn, "select count(*) from netflow_detail where master_id > " +
                               std::to_string(c.kept)),
              3 - c.kept);  // one row each, their own
    EXPECT_EQ(count(*conn, "select count(*) from netflow_extra"), 4 * c.kept);
    EXPECT_EQ(count(*conn,
                    "select count(*) from netflow_extra e join netflow_detail d on d.id = "
                    "e.detail_id where d.master_id <= " +
                        std::to_string(c.kept)),
              4 * c.kept);
  }
}

}  // namespace
}  // namespace store
