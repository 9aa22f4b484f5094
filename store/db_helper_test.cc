/*
 * Stores flow exports in real SQLite files under a temporary folder and reads them back with plain
 * SQL, checking both the rows kept and the lines returned. Packets are built from records and go
 * through batches of one export, or are prepared in batches of three for db_insert_batch itself.
 * Failures have real causes: a second connection's write lock, a page limit, a trigger, a missing
 * folder, a dropped or narrower table. Many expectations name exact row ids, so they rely on
 * starting from an empty database. The last test sets a storing thread against one that reads and
 * deletes.
 */
#include "store/db_helper.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "store/schema.h"
#include "tests/support/console_lines.h"
#include "tests/support/store_export.h"
#include "tests/support/temp_dir.h"

namespace store {
namespace {

using namespace std::string_literals;
using decoder::ExportPacket;
using decoder::FlowRecord;

// A lock held by another connection is given up on after this long, not the programs' 5 s.
constexpr int kShortBusyTimeoutMs = 100;

// GoogleTest builds a new fixture per test, so ids start at 1 each time. Tests that need a second
// connection open it on db_file() themselves.
class FlowStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // SQLite creates a missing file but not a missing folder, so the folder has to be there before
    // the connection is opened.
    std::filesystem::create_directory(dir_.path() / "db");
    conn_ = DbHelper::create_connection(db_file(), Durability::kFull, kShortBusyTimeoutMs);
    // create_connection gives an empty handle on failure, and the helpers below use conn_ without
    // a check, so the test must stop here.
    ASSERT_TRUE(conn_);
    DbHelper::create_db_schema(conn_.get());
  }

  std::string db_file() const { return (dir_.path() / "db" / "pythonsqlite.db").string(); }

  // Stores one export in a batch of its own; returns the lines the export loop writes for it.
  std::string insert(ExportPacket packet, const std::string& org = "42", Database* conn = nullptr) {
    // The time, host and port are fixed because StorageForms reads these same values back from the
    // master row.
    return test_support::store_export(conn ? conn : conn_.get(), 1700000000.25,
                                      ClientAddress{"192.0.2.7", 2055}, packet, org);
  }

  std::int64_t count(const std::string& table) {
    return scalar_int("select count(*) from " + table);
  }

  std::int64_t scalar_int(const std::string& sql) {
    // The statement is cached under its SQL text. It is reset before returning, since one left on
    // a row would keep its read open and get in the way of a later drop or vacuum on this
    // connection. The value is therefore taken before the reset.
    Statement& s = conn_->cached(sql);
    EXPECT_TRUE(s.step());
    const auto v = s.column_int64(0);
    s.reset();
    return v;
  }

  // NULL comes back as the marker "<null>", so that a test can tell it from an empty text.
  std::string scalar_text(const std::string& sql) {
    Statement& s = conn_->cached(sql);
    EXPECT_TRUE(s.step());
    const auto v = s.column_type(0) == Statement::Type::kNull ? "<null>"s : s.column_text(0);
    s.reset();
    return v;
  }

  static ExportPacket packet_of(std::vector<FlowRecord> flows) {
    ExportPacket p;
    p.header.version = 9;
    // The count is taken before the move below, which leaves `flows` without its records.
    p.header.count = static_cast<int>(flows.size());
    p.flows = std::move(flows);
    return p;
  }

  // The byte count tells rows apart in later queries, while the packet count stays 1. Records made
  // here name the same two columns and so share one insert statement.
  static FlowRecord small_record(std::uint64_t bytes) {
    FlowRecord r;
    r.set("IN_BYTES", bytes);
    r.set("IN_PKTS", std::uint64_t{1});
    return r;
  }

  // Declared before conn_ because members are destroyed in reverse order: the connection closes
  // before its folder goes.
  test_support::TempDir dir_;
  Connection conn_;
};

// Checks the storage class as well as the value, since the column's declared type decides what
// SQLite keeps. The organization "0042" is bound as text and kept as the integer 42, while "acme"
// stays text; the port and the time are bound as numbers and kept as text. 18446744073709551615
// does not fit SQLite's signed 64-bit integer and survives only as text. Wide numbers are filled
// with leading zero bytes to 18: one byte gets 17 of them, 12 bytes get 6, 16 bytes get 2.
TEST_F(FlowStore, StorageForms) {
  FlowRecord r;
  r.set("IN_BYTES", std::uint64_t{52});
  r.set("IPV4_SRC_ADDR", "192.0.2.1"s);
  r.set("OUT_BYTES", std::uint64_t{18446744073709551615ull});
  r.set("IN_PKTS", std::uint64_t{0});
  r.set("FLOWS", std::uint64_t{9223372036854775807ull});
  r.set("layer2packetSectionData", decoder::Bytes{"\x00\xff"s});
  r.set("NF_F_INGRESS_ACL_ID", decoder::WideUnsigned{"\x01"s});
  r.set("NF_F_EGRESS_ACL_ID", decoder::WideUnsigned{std::string(12, '\x11')});
  r.set("NF_F_XLATE_SRC_ADDR_IPV6", decoder::WideUnsigned{std::string(16, '\x22')});
  insert(packet_of({r}), "0042");
  insert(packet_of({}), "acme");

  struct Expect {
    const char* expr;
    const char* type;
    std::string value;
  };
  const Expect cases[] = {
      {"organization_id from netflow_master where id = 1", "integer", "42"},
      {"organization_id from netflow_master where id = 2", "text", "acme"},
      {"ip_address from netflow_master where id = 1", "text", "192.0.2.7"},
      {"node_id from netflow_master where id = 1", "text", "2055"},
      {"epoc from netflow_master where id = 1", "text", "1700000000.25"},
      {"master_id from netflow_detail", "integer", "1"},
      {"IN_BYTES from netflow_detail", "text", "52"},
      {"IPV4_SRC_ADDR from netflow_detail", "text", "192.0.2.1"},
      {"OUT_BYTES from netflow_detail", "text", "18446744073709551615"},
      {"IN_PKTS from netflow_detail", "text", "0"},
      {"FLOWS from netflow_detail", "text", "9223372036854775807"},
      {"layer2packetSectionData from netflow_detail", "blob", "\x00\xff"s},
      {"NF_F_INGRESS_ACL_ID from netflow_detail", "blob", std::string(17, '\0') + "\x01"},
      {"NF_F_EGRESS_ACL_ID from netflow_detail", "blob",
       std::string(6, '\0') + std::string(12, '\x11')},
      {"NF_F_XLATE_SRC_ADDR_IPV6 from netflow_detail", "blob",
       std::string(2, '\0') + std::string(16, '\x22')},
      {"PROTOCOL from netflow_detail", "null", "<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    // Splits at the first space so that typeof can go round the column alone: "IN_BYTES from
    // netflow_detail" gives "IN_BYTES" and " from netflow_detail". The rest keeps its leading
    // space, which the joined SQL needs.
    const std::string column = std::string(c.expr).substr(0, std::string(c.expr).find(' '));
    const std::string rest = std::string(c.expr).substr(column.size());
    EXPECT_EQ(scalar_text("select typeof(" + column + ")" + rest), c.type);
    EXPECT_EQ(scalar_text("select " + column + rest), c.value);
  }
  EXPECT_EQ(count("netflow_detail"), 1);
}

// The delta value is stored under OUT_BYTES and replaces the 1 set there, which is reported as
// "key changed" ahead of the row's own line. In "(1, 100)" the 1 is the master id, not the old
// byte count. The empty record still makes a detail row, holding only its master id.
TEST_F(FlowStore, WritesMovesAndStatementLines) {
  FlowRecord r;
  r.set("OUT_BYTES", std::uint64_t{1});
  r.set("NF_F_FWD_FLOW_DELTA_BYTES", std::uint64_t{100});
  const std::string out = insert(packet_of({r, FlowRecord{}}));
  EXPECT_EQ(out,
            "key changed\n"
            " insert into netflow_detail(master_id , OUT_BYTES)  values (? , ?) (1, 100)\n"
            " insert into netflow_detail(master_id )  values (? ) (1,)\n");
  EXPECT_EQ(scalar_text("select OUT_BYTES from netflow_detail where id = 1"), "100");
  EXPECT_EQ(scalar_text("select NF_F_FWD_FLOW_DELTA_BYTES from netflow_detail where id = 1"),
            "<null>");
  EXPECT_EQ(count("netflow_detail"), 2);
  // An export without flow records: its master row alone, no line.
  EXPECT_EQ(insert(packet_of({})), "");
  EXPECT_EQ(count("netflow_master"), 2);
}

TEST_F(FlowStore, QuietStoresEveryRowWithoutStatementLines) {
  // The echo setting belongs to the whole process, so a destructor turns it on again however this
  // test ends; other tests compare statement lines and need it.
  struct EchoAgainAtEnd {
    ~EchoAgainAtEnd() { DbHelper::set_echo_statements(true); }
  } restore;
  DbHelper::set_echo_statements(false);
  FlowRecord r;
  r.set("NF_F_FWD_FLOW_DELTA_BYTES", std::uint64_t{100});
  EXPECT_EQ(insert(packet_of({r, small_record(7)})), "key changed\n");
  EXPECT_EQ(count("netflow_detail"), 2);
  EXPECT_EQ(scalar_text("select OUT_BYTES from netflow_detail where id = 1"), "100");
  EXPECT_EQ(scalar_int("select IN_BYTES from netflow_detail where id = 2"), 7);
  // A database failure is still reported.
  conn_->exec("drop table netflow_detail");
  // With netflow_extra present, a batch first deletes stale extra fields, and that delete selects
  // from netflow_detail. The missing table thus fails the batch before any export is tried.
  EXPECT_NE(insert(packet_of({small_record(1)})).find("no such table: netflow_detail"),
            std::string::npos);
}

// Elements without a column go in with their flow row's id, also in exports of more flows than
// one insert statement takes and with rows between that have none.
TEST_F(FlowStore, ExtraFieldsKeepTheirFlowRowInLargeExports) {
  std::vector<FlowRecord> flows;
  for (std::uint64_t i = 0; i < 70; ++i) {
    FlowRecord r = small_record(i);
    // Leaves out i = 1, 4, ... 67, which is 23 of the 70 flows, so 47 have extra fields. At 32
    // rows per insert these go in as one statement of 32 and one of 15, covering both the full and
    // the partial size.
    if (i % 3 != 1) r.extra.add(136, std::nullopt, std::string(1, static_cast<char>(i)));
    flows.push_back(std::move(r));
  }
  ExportPacket packet = packet_of(std::move(flows));
  insert(packet);
  EXPECT_EQ(count("netflow_extra"), 47);
  // Byte count and extra value are both i, so a match shows that the fields hang on their own flow
  // row and not on a neighbour's.
  EXPECT_EQ(scalar_int("select count(*) from netflow_extra e join netflow_detail d on d.id = "
                       "e.detail_id where e.fields = '{\"136\": ' || d.IN_BYTES || '}'"),
            47);
  EXPECT_EQ(scalar_int("select count(*) from netflow_detail where IN_BYTES % 3 = 1 and id in "
                       "(select detail_id from netflow_extra)"),
            0);
}

// A flow row's id is given again once the highest rows are deleted. Where they went without their
// extra fields (deleted by a program that does not know netflow_extra, or by hand), the stale
// fields give way to the new flow row's, rather than the export being refused.
TEST_F(FlowStore, ExtraFieldsOfGoneFlowRowsGiveWayToNewOnes) {
  const auto with_extra = [](std::uint64_t bytes) {
    FlowRecord r = small_record(bytes);
    r.extra.add(136, std::nullopt, std::string(1, static_cast<char>(bytes)));
    return r;
  };
  insert(packet_of({with_extra(1), with_extra(2)}));
  // Takes the flow rows 1 and 2 but leaves their extra fields. The next batch finds no flow row,
  // so its clean-up deletes the extra fields with ids above 0 before the new rows take ids 1 to 3.
  conn_->exec("delete from netflow_detail; delete from netflow_master");
  const std::string lines = insert(packet_of({with_extra(3), small_record(4), with_extra(5)}));
  EXPECT_EQ(lines.find("constraint"), std::string::npos) << lines;
  EXPECT_EQ(count("netflow_master"), 1);
  EXPECT_EQ(count("netflow_detail"), 3);
  // The middle row is the telling one: it has no extra fields, and would show the old {"136": 2}
  // of id 2 had that been left in place.
  EXPECT_EQ(scalar_text("select group_concat(d.IN_BYTES || '=' || coalesce(e.fields, '-'), ' ') "
                        "from netflow_detail d left join netflow_extra e on e.detail_id = d.id"),
            R"(3={"136": 3} 4=- 5={"136": 5})");
}

TEST_F(FlowStore, IdsOfDeletedTopRowsAreGivenAgain) {
  insert(packet_of({small_record(1)}));
  insert(packet_of({small_record(2)}));
  conn_->exec(
      "delete from netflow_detail where master_id = 2; delete from netflow_master where id = 2");
  insert(packet_of({small_record(3)}));
  // The new id is one above the highest present: with master 1 left it is 2 again, and with the
  // table empty it is 1 again.
  EXPECT_EQ(scalar_int("select max(id) from netflow_master"), 2);
  conn_->exec("delete from netflow_detail; delete from netflow_master");
  insert(packet_of({small_record(4)}));
  EXPECT_EQ(scalar_int("select id from netflow_master"), 1);
}

TEST_F(FlowStore, SchemaOnAnExistingDatabaseChangesNothing) {
  insert(packet_of({small_record(1)}));
  test_support::ConsoleLines lines;
  DbHelper::create_db_schema(conn_.get());
  EXPECT_EQ(lines.take_out(), "");
  EXPECT_EQ(count("netflow_detail"), 1);
  // The column counts show that the second run neither rebuilt nor widened the tables.
  EXPECT_EQ(scalar_int("select count(*) from pragma_table_info('netflow_detail')"), 120);
  EXPECT_EQ(scalar_int("select count(*) from pragma_table_info('netflow_master')"), 5);
}

TEST(FlowStoreFailures, MissingFolderGivesAnEmptyHandle) {
  test_support::TempDir dir;
  test_support::ConsoleLines lines;
  Connection conn = DbHelper::create_connection((dir.path() / "db" / "pythonsqlite.db").string());
  DbHelper::create_db_schema(conn.get());
  ExportPacket p;
  EXPECT_EQ(test_support::store_export(conn.get(), 1.0, ClientAddress{"192.0.2.1", 1}, p, "1"), "");
  // Exactly one line: only the failed open writes, and the two calls after it return quietly on
  // the empty handle.
  EXPECT_EQ(lines.take_out(), "unable to open database file\n");
  EXPECT_FALSE(conn);
}

TEST_F(FlowStore, FailingExportLeavesNoRowAndTheNextIsStored) {
  // A table made earlier with other columns: the detail insert fails half-way.
  conn_->exec(
      "drop table netflow_detail; create table netflow_detail (id integer PRIMARY KEY, master_id "
      "integer, IN_BYTES text)");
  FlowRecord bad;
  bad.set("PROTOCOL", std::uint64_t{6});
  const std::string out = insert(packet_of({small_record(1), bad}));
  EXPECT_NE(out.find("table netflow_detail has no column named IN_PKTS"), std::string::npos) << out;
  // The master row was already in when the first detail insert failed on IN_PKTS, so a count of 0
  // shows that rolling back to the savepoint removed it.
  EXPECT_EQ(count("netflow_master"), 0);
  EXPECT_EQ(count("netflow_detail"), 0);
  FlowRecord good;
  good.set("IN_BYTES", std::uint64_t{5});
  insert(packet_of({good}));
  EXPECT_EQ(count("netflow_master"), 1);
  EXPECT_EQ(count("netflow_detail"), 1);
}

TEST_F(FlowStore, LockedDatabaseDropsThatExportOnly) {
  Connection other = DbHelper::create_connection(db_file());
  // Takes the write lock at once, without writing. The store's own BEGIN IMMEDIATE then waits out
  // the fixture's 100 ms and fails before any row goes in.
  other->exec("BEGIN IMMEDIATE");
  const std::string out = insert(packet_of({small_record(1)}));
  EXPECT_EQ(out, "database is locked\n");
  other->exec("ROLLBACK");
  insert(packet_of({small_record(2)}));
  EXPECT_EQ(count("netflow_master"), 1);
  EXPECT_EQ(scalar_text("select IN_BYTES from netflow_detail"), "2");
}

// A batch meets a failure that may pass (a lock held by another connection past the busy wait,
// a full database): nothing of it is stored, no line is given, and the same batch is stored whole
// once the cause is gone. An export refused for what it holds is dropped alone, with its message.
TEST_F(FlowStore, BatchFailuresThatMayPassKeepTheWholeBatch) {
  // `cause` and `cure` act on the other connection. They are empty for the full database, because
  // a page limit holds only for the connection that sets it and must be set on the writer.
  struct Case {
    const char* name;
    std::function<void(Connection&)> cause;
    std::function<void(Connection&)> cure;
    int code;
  };
  const Case cases[] = {
      {"locked", [](Connection& other) { other->exec("BEGIN IMMEDIATE"); },
       [](Connection& other) { other->exec("ROLLBACK"); }, SQLITE_BUSY},
      {"full", [](Connection&) {}, [](Connection&) {}, SQLITE_FULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Vacuum gives the deleted rows' pages back to the file system. Left free inside the file,
    // they could take in the next batch without the file growing, and the page limit would not be
    // met.
    conn_->exec("delete from netflow_detail; delete from netflow_master; vacuum");
    std::vector<PreparedExport> batch;
    for (int e = 0; e < 3; ++e) {
      std::vector<FlowRecord> flows;
      for (int i = 0; i < 40; ++i) flows.push_back(small_record(i));
      ExportPacket p = packet_of(flows);
      batch.push_back(prepare_export(1.0, ClientAddress{"192.0.2.1", 1}, p));
    }
    Connection other = DbHelper::create_connection(db_file());
    Connection writer =
        DbHelper::create_connection(db_file(), Durability::kFull, kShortBusyTimeoutMs);
    c.cause(other);
    if (c.code == SQLITE_FULL) {
      // The database may not grow past its present size: the first new page fails.
      const auto pages = scalar_int("pragma page_count");
      writer->exec("pragma max_page_count = " + std::to_string(pages));
    }
    const BatchResult failed = DbHelper::db_insert_batch(writer.get(), batch, "42");
    ASSERT_TRUE(failed.failure);
    EXPECT_EQ(failed.failure->code, c.code) << failed.failure->what();
    EXPECT_TRUE(failed.failure->may_pass());
    EXPECT_EQ(failed.stored, 0u);
    // Lines gathered for exports that went in before the failure are dropped with them, as the
    // result is replaced by an empty one.
    EXPECT_EQ(failed.lines, "");
    EXPECT_FALSE(writer->in_transaction());
    EXPECT_EQ(count("netflow_master"), 0);
    c.cure(other);
    // The limit stays with the writer's connection, so the second try would fail again without
    // this. For the locked case it changes nothing that matters.
    writer->exec("pragma max_page_count = 1073741823");
    const BatchResult stored = DbHelper::db_insert_batch(writer.get(), batch, "42");
    EXPECT_FALSE(stored.failure);
    EXPECT_EQ(stored.stored, 3u);
    EXPECT_EQ(count("netflow_master"), 3);
    EXPECT_EQ(count("netflow_detail"), 120);
    // One line per flow row: 3 exports of 40 flows.
    EXPECT_EQ(std::count(stored.lines.begin(), stored.lines.end(), '\n'), 120);
  }
}

TEST_F(FlowStore, BatchDropsARefusedExportAlone) {
  FlowRecord unstorable;
  unstorable.set("IN_BYTES", decoder::Bytes{"x"s});
  // Bytes are bound as a blob, which the trigger refuses. RAISE(ABORT) undoes only the failing
  // statement and leaves the transaction open, so db_insert_batch can drop this export and go on
  // with the next.
  conn_->exec(
      "create trigger refuse before insert on netflow_detail when typeof(new.IN_BYTES) = 'blob' "
      "begin select raise(abort, 'refused'); end");
  std::vector<PreparedExport> batch;
  for (const auto& flows : {std::vector<FlowRecord>{small_record(1)},
                            std::vector<FlowRecord>{small_record(2), unstorable},
                            std::vector<FlowRecord>{small_record(3)}}) {
    ExportPacket p = packet_of(flows);
    batch.push_back(prepare_export(1.0, ClientAddress{"192.0.2.1", 1}, p));
  }
  const BatchResult result = DbHelper::db_insert_batch(conn_.get(), batch, "42");
  EXPECT_FALSE(result.failure);
  EXPECT_EQ(result.stored, 2u);
  EXPECT_EQ(result.refused, 1u);
  // The third export's line begins with master id 2: the refused export had held that id, and its
  // rollback set it free.
  EXPECT_EQ(
      result.lines,
      " insert into netflow_detail(master_id , IN_BYTES, IN_PKTS)  values (? , ?, ?) (1, 1, 1)\n"
      "refused\n"
      " insert into netflow_detail(master_id , IN_BYTES, IN_PKTS)  values (? , ?, ?) (2, 3, 1)\n");
  EXPECT_EQ(count("netflow_master"), 2);
  EXPECT_EQ(scalar_text("select group_concat(IN_BYTES) from netflow_detail"), "1,3");
}

// One thread stores exports while another reads and deletes whole exports as the uploader does:
// no reader may ever see an export with fewer detail rows than were stored for it.
TEST_F(FlowStore, ReadersNeverSeeHalfAnExport) {
  // Both threads need the write lock, one to store and one to delete, so they use connections with
  // the default busy wait instead of the fixture's short one. Each thread has a connection of its
  // own, as a Database serves one thread at a time.
  constexpr int kExports = 150, kFlows = 12;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    Connection conn = DbHelper::create_connection(db_file());
    std::vector<FlowRecord> flows;
    for (int i = 0; i < kFlows; ++i) flows.push_back(small_record(i));
    for (int e = 0; e < kExports; ++e) {
      ExportPacket p = packet_of(flows);
      test_support::store_export(conn.get(), 1.0, ClientAddress{"192.0.2.1", 1}, p, "1");
    }
    done = true;
  });
  Connection reader = DbHelper::create_connection(db_file());
  int seen = 0, short_exports = 0;
  while (true) {
    // Read before the masters, so an export committed after this read is not missed.
    const bool writer_done = done;
    std::vector<std::int64_t> ids;
    Statement& masters = reader->cached("select id from netflow_master");
    while (masters.step()) ids.push_back(masters.column_int64(0));
    // Ends the read before the deletes. A connection still reading an older snapshot cannot start
    // to write once the writer has committed since, and waiting would not help.
    masters.reset();
    for (const auto id : ids) {
      Statement& details =
          reader->cached("select count(*) from netflow_detail where master_id = ?");
      details.bind_int64(1, id);
      details.step();
      // The count is one statement and so sees one state of the database: the export's 12 rows are
      // there in full or something is wrong.
      if (details.column_int64(0) != kFlows) ++short_exports;
      details.reset();
      reader->exec(
          "BEGIN IMMEDIATE; delete from netflow_detail where master_id = " + std::to_string(id) +
          "; delete from netflow_master where id = " + std::to_string(id) + "; COMMIT");
      // Counts exports, not ids. An id deleted here may be given to a later export, which is then
      // counted anew; deleting each export in the turn that counts it keeps it from being counted
      // twice.
      ++seen;
    }
    // An empty list alone may mean that the writer is just slow. Only when it had finished before
    // the list was read is nothing left to come.
    if (writer_done && ids.empty()) break;
  }
  writer.join();
  EXPECT_EQ(short_exports, 0);
  EXPECT_EQ(seen, kExports);
}

}  // namespace
}  // namespace store
