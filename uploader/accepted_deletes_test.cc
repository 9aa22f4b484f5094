#include "uploader/accepted_deletes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "store/db_helper.h"
#include "store/schema.h"
#include "store/stored_exports.h"
#include "store/write_gap.h"
#include "tests/support/stored_exports.h"
#include "tests/support/temp_dir.h"

namespace uploader {
namespace {

using store::ClientAddress;
using store::Connection;
using store::Database;
using store::DbError;
using store::DbHelper;
using store::Durability;
using store::PreparedExport;
using store::Statement;
using store::StoredRow;
using store::WriteGap;

std::vector<PreparedExport> batch_of(int exports, int flows) {
  std::vector<PreparedExport> batch;
  for (int e = 0; e < exports; ++e) {
    decoder::ExportPacket p;
    p.header.version = 5;
    for (int i = 0; i < flows; ++i) {
      decoder::FlowRecord r;
      r.set("IPV4_SRC_ADDR", std::string("10.0.0.1"));
      r.set("IN_BYTES", std::uint64_t(1000 + i));
      r.set("L4_DST_PORT", std::uint64_t(80));
      p.flows.push_back(std::move(r));
    }
    p.header.count = flows;
    batch.push_back(store::prepare_export(1.0 + e, ClientAddress{"192.0.2.1", 2055}, p));
  }
  return batch;
}

class AcceptedDeletes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.path() / "db");
    conn_ = DbHelper::open_connection(file_, Durability::kNormal);
    DbHelper::make_schema(*conn_);
    ASSERT_FALSE(DbHelper::db_insert_batch(conn_.get(), batch_of(100, 10), "42").failure);
    for (auto& e : test_support::read_exports(*conn_, 0, store::last_export_id(*conn_), 100))
      accepted_.push_back(e.master);
  }

  std::int64_t count(const std::string& table) {
    Statement& s = conn_->cached("select count(*) from " + table);
    s.step();
    const std::int64_t n = s.column_int64(0);
    s.reset();
    return n;
  }

  test_support::TempDir dir_;
  std::string file_ = (dir_.path() / "db" / "pythonsqlite.db").string();
  Connection conn_;
  std::vector<StoredRow> accepted_;
};

// The collector stores batch after batch while the uploader deletes: with the gap the writer
// leaves, the deletion gets the lock within its first busy wait, and only the accepted exports go.
TEST_F(AcceptedDeletes, BackToBackWriterLeavesTheDeletionItsTurn) {
  std::atomic<bool> writing{true};
  std::atomic<int> batches{0};
  std::thread writer([&] {
    WriteGap gap;
    const auto batch = batch_of(32, 30);
    Connection conn = DbHelper::open_connection(file_);
    while (writing) {
      gap.before_transaction();
      if (!DbHelper::db_insert_batch(conn.get(), batch, "42").failure) ++batches;
      gap.after_commit();
    }
  });
  while (batches < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int failures = 0;
  std::size_t deleted = 0;
  try {
    deleted = delete_accepted_exports(*conn_, accepted_,
                                      [&](const DbError&) { return ++failures < 100; });
  } catch (const DbError& e) {
    ADD_FAILURE() << e.what();
  }
  const int during = batches;
  writing = false;
  writer.join();
  EXPECT_EQ(deleted, 100u);
  EXPECT_EQ(failures, 0) << "the deletion's busy wait ran out while the writer stored back to back";
  EXPECT_GE(during, 3);
  EXPECT_EQ(count("netflow_master"), 32 * batches);
  EXPECT_EQ(count("netflow_detail"), 32 * 30 * batches);
}

// A lock held past the busy wait: a try that is told to give up throws and deletes nothing; one
// that keeps trying deletes every accepted export once the lock is free.
TEST_F(AcceptedDeletes, LockHeldPastTheBusyWaitIsWaitedOut) {
  Database uploader(file_, 100);
  Connection holder = DbHelper::open_connection(file_);
  holder->exec("BEGIN IMMEDIATE");
  try {
    delete_accepted_exports(uploader, accepted_, [](const DbError&) { return false; });
    ADD_FAILURE() << "deleted under another writer's lock";
  } catch (const DbError& e) {
    EXPECT_EQ(e.code, SQLITE_BUSY);
  }
  EXPECT_EQ(count("netflow_master"), 100);

  // The lock goes once the busy wait has run out a few times: later tries must then succeed.
  int failures = 0;
  const std::size_t deleted = delete_accepted_exports(uploader, accepted_, [&](const DbError& e) {
    if (e.code != SQLITE_BUSY) return false;
    if (++failures == 3) holder->exec("ROLLBACK");
    return true;
  });
  EXPECT_EQ(deleted, 100u);
  EXPECT_EQ(failures, 3);
  EXPECT_EQ(count("netflow_master"), 0);
  EXPECT_EQ(count("netflow_detail"), 0);
}

// A failure that waiting cannot cure is thrown at once, without asking.
TEST_F(AcceptedDeletes, RefusedDeletionIsNotRetried) {
  conn_->exec(
      "create trigger keep before delete on netflow_master begin select raise(abort, 'kept'); end");
  bool asked = false;
  EXPECT_THROW(
      delete_accepted_exports(*conn_, accepted_, [&](const DbError&) { return asked = true; }),
      DbError);
  EXPECT_FALSE(asked);
  EXPECT_EQ(count("netflow_detail"), 1000);
}

}  // namespace
}  // namespace uploader
