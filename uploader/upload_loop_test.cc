#include "uploader/upload_loop.h"

#include <gtest/gtest.h>

#include <functional>

#include "store/schema.h"
#include "tests/support/json.h"
#include "tests/support/temp_dir.h"

namespace uploader {
namespace {

using namespace std::string_literals;

class FakeHttp : public HttpClient {
 public:
  // Each request takes the next answer: a status, or -1 for a failed request.
  std::vector<long> answers;
  std::vector<std::string> bodies;
  std::function<void()> on_post;

  long post_json(const std::string&, const std::string& body) override {
    bodies.push_back(body);
    if (on_post) on_post();
    const long answer = answers.empty() ? 200 : answers.front();
    if (answers.size() > 1) answers.erase(answers.begin());
    if (answer < 0) throw HttpError("POST failed: connection refused");
    return answer;
  }
};

class FakeSleeper : public Sleeper {
 public:
  std::vector<double> waits;
  void sleep(double seconds) override { waits.push_back(seconds); }
};

class UploadLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.path() / "db");
    conn_ = store::DbHelper::create_connection(db_file());
    store::DbHelper::create_db_schema(conn_.get());
    settings_.organization_id = "42";
    settings_.end_point = "https://127.0.0.1/x";
    settings_.auth_token = "T0KEN-value";
  }

  std::string db_file() const { return (dir_.path() / "db" / "pythonsqlite.db").string(); }

  void store_export(int flows, const std::string& org = "42") {
    decoder::ExportPacket p;
    for (int i = 0; i < flows; ++i) {
      decoder::FlowRecord r;
      r.set("IN_BYTES", std::uint64_t(100 + i));
      r.set("IPV4_SRC_ADDR", "192.0.2.1"s);
      p.flows.push_back(r);
    }
    ::testing::internal::CaptureStdout();
    store::DbHelper::db_insert(conn_.get(), 1700000000.5, {"192.0.2.7", 2055}, p, org);
    ::testing::internal::GetCapturedStdout();
  }

  std::int64_t count(const std::string& table) {
    auto& s = conn_->cached("select count(*) from " + table);
    s.step();
    const auto n = s.column_int64(0);
    s.reset();
    return n;
  }

  // Runs one pass and returns what it wrote.
  std::string pass() {
    Uploader uploader(settings_, db_file(), http_, sleeper_);
    ::testing::internal::CaptureStdout();
    uploader.run_pass();
    return ::testing::internal::GetCapturedStdout();
  }

  test_support::TempDir dir_;
  store::Connection conn_;
  settings::Settings settings_;
  FakeHttp http_;
  FakeSleeper sleeper_;
};

TEST_F(UploadLoop, AcceptedRecordsAreDeletedAndShownWithoutTheToken) {
  for (const long status : {200L, 201L, 204L}) {
    SCOPED_TRACE(status);
    store_export(2);
    http_.answers = {status};
    const std::string out = pass();
    EXPECT_EQ(count("netflow_master"), 0);
    EXPECT_EQ(count("netflow_detail"), 0);
    const auto body = test_support::parse_json(http_.bodies.back());
    EXPECT_EQ(body["auth_token"].text, "T0KEN-value");
    EXPECT_EQ(body["organization_id"].type, test_support::Json::Type::kString);
    EXPECT_EQ(body["organization_id"].text, "42");
    EXPECT_EQ(body["master"][1].type, test_support::Json::Type::kNumber);
    ASSERT_EQ(body["detail"].items.size(), 2u);
    EXPECT_EQ(body["detail"][0].items.size(), 120u);
    EXPECT_EQ(body["detail"][1][3].text, "101");  // IN_BYTES as text
    std::string expected_line = http_.bodies.back();
    expected_line.replace(expected_line.find("T0KEN-value"), 11, "********");
    EXPECT_EQ(out, "Response status: " + std::to_string(status) + "\ngoint to be deleted\n" + expected_line + "\n");
    EXPECT_TRUE(sleeper_.waits.empty());
  }
}

TEST_F(UploadLoop, RejectedRecordsStayAndArePostedAgainNextPass) {
  store_export(1);
  for (const long status : {400L, 404L, 500L, 301L}) {
    http_.answers = {status};
    const std::string out = pass();
    EXPECT_EQ(out.rfind("Response status: " + std::to_string(status) + "\n{\"master\": [1, 42,", 0), 0u) << out;
    EXPECT_EQ(out.find("T0KEN"), std::string::npos);
    EXPECT_EQ(count("netflow_master"), 1);
  }
  EXPECT_EQ(http_.bodies.size(), 4u);
  EXPECT_EQ(sleeper_.waits, (std::vector<double>{1, 1, 1, 1}));  // the idle pause only
}

TEST_F(UploadLoop, FailedRequestWaitsAMinuteAndGoesOnWithTheNextRecord) {
  store_export(1);
  store_export(1);
  http_.answers = {-1, 200};
  const std::string out = pass();
  EXPECT_EQ(sleeper_.waits, (std::vector<double>{60}));
  EXPECT_EQ(out.find("Response status"), out.rfind("Response status"));  // one response only
  EXPECT_EQ(count("netflow_master"), 1);
  auto& s = conn_->cached("select id from netflow_master");
  s.step();
  EXPECT_EQ(s.column_int64(0), 1);  // the failed one stays
  s.reset();
}

TEST_F(UploadLoop, MasterWithoutDetailsAndAnEmptyTable) {
  store_export(0, "acme");
  pass();
  ASSERT_EQ(http_.bodies.size(), 1u);
  EXPECT_NE(http_.bodies[0].find("\"master\": [1, \"acme\", \"192.0.2.7\", \"2055\", \"1700000000.5\"], \"detail\": []"),
            std::string::npos) << http_.bodies[0];
  EXPECT_EQ(count("netflow_master"), 0);
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(http_.bodies.size(), 1u);
  EXPECT_EQ(sleeper_.waits, (std::vector<double>{1}));
}

TEST_F(UploadLoop, FailedMasterDeleteRollsBackTheDetailDelete) {
  store_export(3);
  conn_->exec("create trigger keep before delete on netflow_master begin select raise(abort, 'kept'); end");
  pass();
  EXPECT_EQ(sleeper_.waits, (std::vector<double>{60, 1}));
  EXPECT_EQ(count("netflow_detail"), 3);
  EXPECT_EQ(count("netflow_master"), 1);
}

TEST_F(UploadLoop, FailedReadEndsThePass) {
  for (int i = 0; i < kExportChunk + 2; ++i) store_export(1);
  http_.on_post = [&] {
    http_.on_post = nullptr;
    conn_->exec("alter table netflow_detail rename to moved");
  };
  pass();
  // The first chunk was read whole before its first post; each of its deletes fails (a record
  // failure, 60 s); then reading the next chunk fails, which ends the pass (10 s).
  EXPECT_EQ(http_.bodies.size(), static_cast<std::size_t>(kExportChunk));
  ASSERT_FALSE(sleeper_.waits.empty());
  EXPECT_EQ(sleeper_.waits.back(), 10);
  EXPECT_EQ(count("netflow_master"), kExportChunk + 2);
}

TEST_F(UploadLoop, MissingDatabaseFolderWritesTheErrorEveryPass) {
  std::filesystem::remove_all(dir_.path() / "db");
  EXPECT_EQ(pass(), "unable to open database file\n");
  EXPECT_EQ(pass(), "unable to open database file\n");
  EXPECT_EQ(sleeper_.waits, (std::vector<double>{10, 10}));
  std::filesystem::create_directory(dir_.path() / "db");
  EXPECT_EQ(pass(), "");
  conn_ = store::DbHelper::create_connection(db_file());
  EXPECT_EQ(count("netflow_detail"), 0);  // the pass created the tables
}

TEST_F(UploadLoop, LargeBacklogIsReadInChunksInOrder) {
  conn_->exec("BEGIN");
  for (int i = 0; i < kExportChunk + 5; ++i) {
    conn_->exec("insert into netflow_master(organization_id, ip_address, node_id, epoc) values (1, 'a', '1', '1')");
  }
  conn_->exec("COMMIT");
  pass();
  ASSERT_EQ(http_.bodies.size(), static_cast<std::size_t>(kExportChunk + 5));
  for (std::size_t i = 0; i < http_.bodies.size(); ++i) {
    ASSERT_EQ(test_support::parse_json(http_.bodies[i])["master"][0].integer(), static_cast<std::int64_t>(i + 1));
  }
  EXPECT_EQ(count("netflow_master"), 0);
}

}  // namespace
}  // namespace uploader
