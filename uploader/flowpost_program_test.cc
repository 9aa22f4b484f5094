// Runs the real flowpost program against endpoints on loopback.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "store/db_helper.h"
#include "tests/support/http_stub.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::string_literals;
using test_support::HttpStub;
using test_support::Process;

constexpr const char* kToken = "tok-9f8e7d6c5b4a";

class Flowpost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(work_.path() / "db");
    conn_ = store::DbHelper::create_connection((work_.path() / "db" / "pythonsqlite.db").string());
    store::DbHelper::create_db_schema(conn_.get());
  }
  void write_config(const std::string& end_point, const std::string& extra = "") {
    std::ofstream(work_.path() / "config.ini")
        << "[DEFAULT]\nOrganizationId = 42\nPort = 2055\nEndPoint = " << end_point
        << "\nAuthToken = " << kToken << "\n" << extra;
  }
  void store_export(int flows) {
    decoder::ExportPacket p;
    for (int i = 0; i < flows; ++i) {
      decoder::FlowRecord r;
      r.set("IN_BYTES", std::uint64_t(i));
      r.set("NF_F_INGRESS_ACL_ID", decoder::WideUnsigned{"\x01\x02"s});
      p.flows.push_back(r);
    }
    ::testing::internal::CaptureStdout();
    store::DbHelper::db_insert(conn_.get(), 1.5, {"192.0.2.9", 9995}, p, "42");
    ::testing::internal::GetCapturedStdout();
  }
  std::int64_t masters() {
    auto& s = conn_->cached("select count(*) from netflow_master");
    s.step();
    const auto n = s.column_int64(0);
    s.reset();
    return n;
  }
  std::unique_ptr<Process> start(const std::vector<std::string>& args = {}) {
    return std::make_unique<Process>(test_support::binary_dir() / "uploader" / "flowpost", args, work_.path());
  }
  bool wait_until_empty(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (masters() > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  test_support::TempDir work_, stub_dir_;
  store::Connection conn_;
};

TEST_F(Flowpost, DrainsTheStoreOverHttpsAndNeverShowsTheToken) {
  test_support::TempDir certs;
  test_support::make_test_certificates(certs.path());
  HttpStub stub(stub_dir_.path(), {"404", "200"}, (certs.path() / "server.pem").string(),
                (certs.path() / "server.key").string());
  write_config("https://localhost:" + std::to_string(stub.port()) + "/in",
               "CaFile = " + (certs.path() / "ca.pem").string() + "\n");
  store_export(2);
  store_export(0);
  auto p = start({"ignored", "--arguments"});
  ASSERT_TRUE(wait_until_empty(10)) << p->err();
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(5), 0);
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3u);  // the rejected first record was posted again
  for (const auto& r : requests) EXPECT_NE(r["body"].text.find(kToken), std::string::npos);
  EXPECT_NE(requests[0]["body"].text.find("\"000000000000000000000000000000000102\""), std::string::npos);
  const std::string out = p->out();
  EXPECT_EQ(out.find(kToken), std::string::npos);
  EXPECT_EQ(p->err().find(kToken), std::string::npos);
  EXPECT_NE(out.find("Response status: 404\n{\"master\": [1, 42, \"192.0.2.9\", \"9995\", \"1.5\"]"), std::string::npos) << out;
  EXPECT_NE(out.find("\"auth_token\": \"********\""), std::string::npos);
  EXPECT_NE(out.find("goint to be deleted"), std::string::npos);
}

TEST_F(Flowpost, UntrustedEndpointDeletesNothingAndAnInterruptEndsTheWait) {
  HttpStub stub(stub_dir_.path(), {"200"});
  write_config("https://127.0.0.1:" + std::to_string(stub.port()) + "/");  // TLS to a plain server
  store_export(1);
  auto p = start();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto begun = std::chrono::steady_clock::now();
  p->signal(SIGTERM);  // now in the 60-second wait
  EXPECT_EQ(p->wait(5), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
  EXPECT_EQ(masters(), 1);
  EXPECT_EQ(p->out(), "");
}

TEST_F(Flowpost, IncompleteSettingsStopItAtStart) {
  std::ofstream(work_.path() / "config.ini") << "[DEFAULT]\nOrganizationId = 1\nPort = 2\n";
  std::string out, err;
  EXPECT_EQ(test_support::run_to_end(test_support::binary_dir() / "uploader" / "flowpost", {}, work_.path(), &out, &err), 1);
  EXPECT_NE(err.find("'EndPoint'"), std::string::npos) << err;
}

}  // namespace
