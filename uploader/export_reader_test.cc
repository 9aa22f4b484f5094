#include "uploader/export_reader.h"

#include <gtest/gtest.h>

#include <atomic>

#include "store/schema.h"
#include "tests/support/temp_dir.h"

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
  static PreparedExport prepare(store::StoredExport e) {
    PreparedExport p;
    p.id = e.id();
    p.request.body = std::to_string(e.detail.size());
    p.master = std::move(e.master);
    return p;
  }

  test_support::TempDir dir_;
  store::Connection conn_;
};

TEST_F(ExportReaderTest, HandsOutEveryExportUpToTheLastInIdOrderWithItsFlows) {
  store_exports(150);  // more than one read
  ExportReader reader(
      db_file(), 140, 3,
      [](store::StoredExport e) {
        EXPECT_EQ(e.detail.size(), 1u) << e.id();
        return prepare(std::move(e));
      },
      [] {});
  std::vector<std::int64_t> expected(140);
  for (int i = 0; i < 140; ++i) expected[i] = i + 1;
  EXPECT_EQ(drain(reader), expected);
  EXPECT_FALSE(reader.next(0));
}

TEST_F(ExportReaderTest, AReadFailureComesAfterTheExportsReadBeforeIt) {
  store_exports(70);
  // Between the first read and the second, the table goes away.
  store::Connection other = store::DbHelper::create_connection(db_file());
  ExportReader reader(
      db_file(), 70, 100,
      [&](store::StoredExport e) {
        if (e.id() == 1) other->exec("alter table netflow_detail rename to moved");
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

TEST_F(ExportReaderTest, EndsAtOnceWhileWaitingForRoom) {
  store_exports(20);
  std::atomic<int> prepared{0};
  {
    ExportReader reader(
        db_file(), 20, 2,
        [&](store::StoredExport e) {
          ++prepared;
          return prepare(std::move(e));
        },
        [] {});
    ASSERT_TRUE(reader.next(5));
  }  // the reader still waits for room: its end must not wait for the rest to be taken
  EXPECT_LT(prepared.load(), 20);
}

}  // namespace
}  // namespace uploader
