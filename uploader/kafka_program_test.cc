// Runs the real flowpost against a Kafka cluster on loopback: librdkafka's mock brokers, which
// speak the Kafka protocol, started as a program of their own (tests/kafka/kafka_mock_cluster).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "store/db_helper.h"
#include "store/stored_exports.h"
#include "tests/support/http_stub.h"
#include "tests/support/json.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/store_export.h"
#include "tests/support/temp_dir.h"
#include "uploader/idempotency_key.h"

namespace {

using test_support::Process;
using namespace std::string_literals;

constexpr const char* kToken = "tok-kafka-5e6f";

struct Message {
  std::string key;
  std::string idempotency_key;
  test_support::Json value;
};

class FlowpostToKafka : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(work_.path() / "db");
    conn_ = store::DbHelper::create_connection((work_.path() / "db" / "pythonsqlite.db").string());
    store::DbHelper::create_db_schema(conn_.get());
  }
  void TearDown() override {
    if (flowpost_) flowpost_->signal(SIGKILL);
    if (cluster_) cluster_->signal(SIGTERM);
  }

  // Starts the cluster and writes flowpost's settings for it (and `extra` lines).
  void start_cluster(const std::vector<std::string>& args = {}, const std::string& extra = "") {
    std::vector<std::string> all = {"flows"};
    all.insert(all.end(), args.begin(), args.end());
    cluster_ = std::make_unique<Process>(
        test_support::binary_dir() / "tests" / "kafka_mock_cluster", all, cluster_dir_.path());
    ASSERT_TRUE(cluster_->wait_for_output("\n", 10)) << cluster_->err();
    const std::string first = cluster_->out().substr(0, cluster_->out().find('\n'));
    ASSERT_EQ(first.rfind("bootstrap ", 0), 0u) << first;
    std::ofstream(work_.path() / "config.ini")
        << "[DEFAULT]\nOrganizationId = 42\nPort = 2055\nEndPoint = kafka://" << first.substr(10)
        << "/flows\nAuthToken = " << kToken << "\n"
        << extra;
  }
  void store_export(int flows, const std::string& exporter = "192.0.2.9") {
    decoder::ExportPacket p;
    for (int i = 0; i < flows; ++i) {
      decoder::FlowRecord r;
      r.set("IN_BYTES", std::uint64_t(i));
      p.flows.push_back(r);
    }
    test_support::store_export(conn_.get(), 1.5, {exporter, 9995}, p, "42");
  }
  // The master rows as flowpost reads them (their idempotency keys follow from them).
  std::vector<store::StoredRow> masters() {
    return store::read_masters(*conn_, 0, std::numeric_limits<std::int64_t>::max(), 100000);
  }
  void start_flowpost() {
    flowpost_ = std::make_unique<Process>(test_support::binary_dir() / "uploader" / "flowpost",
                                          std::vector<std::string>{}, work_.path());
  }
  // Waits until `done` holds, at most `seconds`.
  template <typename Condition>
  bool wait_for(Condition done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::vector<Message> messages() const {
    std::vector<Message> all;
    // Whole lines only: the cluster may be writing the last one as it is read.
    std::string out = cluster_->out();
    out.erase(out.rfind('\n') + 1);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("message ", 0) != 0) continue;
      const auto json = test_support::parse_json(line.substr(8));
      Message m;
      m.key = json["key"].text;
      if (json["headers"].has("idempotency-key")) {
        m.idempotency_key = json["headers"]["idempotency-key"].text;
      }
      m.value = test_support::parse_json(json["value"].text);
      all.push_back(std::move(m));
    }
    return all;
  }
  // Every export in `sent` reached the topic exactly once, keyed by its exporter and with its
  // idempotency key, and no message carries the token.
  void expect_each_once(const std::vector<store::StoredRow>& sent) {
    std::map<std::string, int> seen;
    for (const Message& m : messages()) {
      ++seen[m.idempotency_key];
      EXPECT_FALSE(m.value.has("auth_token"));
      EXPECT_EQ(m.value["organization_id"].text, "42");
      EXPECT_EQ(m.key, m.value["master"][2].text);
    }
    for (const store::StoredRow& master : sent) {
      EXPECT_EQ(seen[uploader::idempotency_key(master)], 1) << std::get<std::int64_t>(master[0]);
    }
    EXPECT_EQ(seen.size(), sent.size());
    EXPECT_EQ(cluster_->out().find(kToken), std::string::npos);
  }

  test_support::TempDir work_, cluster_dir_;
  store::Connection conn_;
  std::unique_ptr<Process> cluster_, flowpost_;
};

TEST_F(FlowpostToKafka, EveryExportReachesTheTopicOnceKeyedByItsExporterWithoutTheToken) {
  start_cluster();
  for (int i = 0; i < 30; ++i) store_export(i % 4, "192.0.2." + std::to_string(i % 3));
  const auto sent = masters();
  start_flowpost();
  ASSERT_TRUE(wait_for([&] { return masters().empty(); }, 30)) << flowpost_->err();
  ASSERT_TRUE(wait_for([&] { return messages().size() >= sent.size(); }, 60));
  flowpost_->signal(SIGTERM);
  EXPECT_EQ(flowpost_->wait(15), 0);
  expect_each_once(sent);
  EXPECT_EQ(flowpost_->out().find(kToken), std::string::npos);
  EXPECT_EQ(flowpost_->err().find(kToken), std::string::npos);
  // The exports of one exporter keep their order: one partition, ascending ids.
  std::map<std::string, std::int64_t> last_id;
  for (const Message& m : messages()) {
    const std::int64_t id = m.value["master"][0].integer();
    EXPECT_GT(id, last_id[m.key]) << m.key;
    last_id[m.key] = id;
  }
}

// While every broker is down nothing is deleted; once they are back everything is delivered.
TEST_F(FlowpostToKafka, NothingIsDeletedWhileTheClusterIsDown) {
  start_cluster();
  cluster_->signal(SIGUSR1);
  ASSERT_TRUE(cluster_->wait_for_output("down\n", 10));
  for (int i = 0; i < 10; ++i) store_export(2);
  const auto sent = masters();
  start_flowpost();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(masters().size(), sent.size());
  cluster_->signal(SIGUSR2);
  ASSERT_TRUE(wait_for([&] { return masters().empty(); }, 60)) << flowpost_->err();
  ASSERT_TRUE(wait_for([&] { return messages().size() >= sent.size(); }, 60));
  flowpost_->signal(SIGTERM);
  EXPECT_EQ(flowpost_->wait(15), 0);
  expect_each_once(sent);
}

// Every broker down while exports wait: not ready within a minute, ready again once the brokers
// are back and the messages written.
TEST_F(FlowpostToKafka, EveryBrokerDownMakesItNotReadyUntilTheyAreBack) {
  start_cluster({}, "UploaderMetricsPort = 0\nStatsSeconds = 0\n");
  store_export(1);
  start_flowpost();
  const std::string serving = "flowpost: serving metrics on http://127.0.0.1:";
  ASSERT_TRUE(wait_for([&] { return flowpost_->err().find(serving) != std::string::npos; }, 10));
  const std::string err = flowpost_->err();
  const auto port =
      static_cast<std::uint16_t>(std::stoi(err.substr(err.find(serving) + serving.size())));
  const auto ready = [&] {
    return test_support::http_get(port, "/readyz").substr(0, 12) == "HTTP/1.1 200";
  };
  ASSERT_TRUE(wait_for([&] { return masters().empty(); }, 30)) << flowpost_->err();
  EXPECT_TRUE(ready());
  cluster_->signal(SIGUSR1);
  ASSERT_TRUE(cluster_->wait_for_output("down\n", 10));
  const auto down = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) store_export(2);
  ASSERT_TRUE(wait_for([&] { return !ready(); }, 70)) << flowpost_->err();
  EXPECT_LE(std::chrono::steady_clock::now() - down, std::chrono::seconds(65));
  EXPECT_NE(test_support::http_get(port, "/readyz").find("the endpoint has answered no request"),
            std::string::npos);
  EXPECT_EQ(masters().size(), 5u);
  cluster_->signal(SIGUSR2);
  ASSERT_TRUE(wait_for([&] { return masters().empty() && ready(); }, 60)) << flowpost_->err();
  flowpost_->signal(SIGTERM);
  EXPECT_EQ(flowpost_->wait(15), 0);
}

// Produce requests that fail (not enough replicas) are retried by the idempotent producer: the
// exports are deleted once written, and written once.
TEST_F(FlowpostToKafka, FailedProduceRequestsAreRetriedAndWrittenOnce) {
  start_cluster({"--produce-errors", "5", "19"});
  for (int i = 0; i < 10; ++i) store_export(1);
  const auto sent = masters();
  start_flowpost();
  ASSERT_TRUE(wait_for([&] { return masters().empty(); }, 60)) << flowpost_->err();
  ASSERT_TRUE(wait_for([&] { return messages().size() >= sent.size(); }, 60));
  flowpost_->signal(SIGTERM);
  EXPECT_EQ(flowpost_->wait(15), 0);
  expect_each_once(sent);
}

// A message larger than Kafka takes is kept, said once with its export's id, and does not hold
// up the others.
TEST_F(FlowpostToKafka, AMessageTooLargeIsKeptAndNamed) {
  std::ofstream(cluster_dir_.path() / "kafka.conf")
      << "# small messages only\nmessage.max.bytes = 1000\n";
  start_cluster({}, "KafkaConfigFile = " + (cluster_dir_.path() / "kafka.conf").string() + "\n");
  store_export(0);
  store_export(5);  // about 3 KB of JSON
  store_export(0);
  start_flowpost();
  ASSERT_TRUE(wait_for([&] { return masters().size() == 1; }, 30)) << flowpost_->err();
  ASSERT_TRUE(wait_for(
      [&] { return flowpost_->err().find("export 2 is larger than") != std::string::npos; }, 10))
      << flowpost_->err();
  EXPECT_EQ(std::get<std::int64_t>(masters()[0][0]), 2);
  flowpost_->signal(SIGTERM);
  EXPECT_EQ(flowpost_->wait(15), 0);
  EXPECT_EQ(masters().size(), 1u);
}

// A stop waits for the delivery reports outstanding (at most 10 s), deletes what was written and
// ends: no export is deleted that the topic did not get, and none that it got is left behind
// unless its report came too late.
TEST_F(FlowpostToKafka, AStopDeletesWhatWasWrittenAndNothingElse) {
  start_cluster();
  for (int i = 0; i < 300; ++i) store_export(3);
  const auto sent = masters();
  start_flowpost();
  ASSERT_TRUE(wait_for([&] { return masters().size() < sent.size(); }, 30)) << flowpost_->err();
  flowpost_->signal(SIGTERM);
  EXPECT_EQ(flowpost_->wait(20), 0);
  const auto left = masters();
  std::set<std::string> kept;
  for (const auto& m : left) kept.insert(uploader::idempotency_key(m));
  ASSERT_TRUE(wait_for([&] { return messages().size() + left.size() >= sent.size(); }, 30));
  std::set<std::string> written;
  for (const Message& m : messages()) written.insert(m.idempotency_key);
  for (const auto& master : sent) {
    const std::string key = uploader::idempotency_key(master);
    EXPECT_TRUE(written.count(key) || kept.count(key)) << "export lost: " << key;
  }
}

// Nothing flowpost sets for safety can be changed from the file, and a property librdkafka does
// not know ends flowpost at start with librdkafka's message. --check-config (the unit's
// ExecStartPre) refuses each the same, so that the service is not started to fail.
TEST_F(FlowpostToKafka, PropertiesThatWouldWeakenDeliveryOrAreUnknownStopItAtStart) {
  struct Case {
    std::string line;
    std::string message;
  };
  for (const Case& c :
       {Case{"enable.idempotence = false", "enable.idempotence is set by flowpost"},
        Case{"acks = 1", "acks is set by flowpost"},
        Case{"ssl.ca.location = /etc/ssl/certs", "ssl.ca.location is set by flowpost"},
        Case{"no.such.property = 1", "No such configuration property"},
        Case{"linger.ms = soon", "linger.ms"},
        Case{"just words", "line 1: not \"property = value\""}}) {
    std::ofstream(cluster_dir_.path() / "kafka.conf") << c.line << "\n";
    std::ofstream(work_.path() / "config.ini")
        << "[DEFAULT]\nOrganizationId = 42\nPort = 2055\nEndPoint = kafka://127.0.0.1:9/flows\n"
        << "KafkaConfigFile = " << (cluster_dir_.path() / "kafka.conf").string() << "\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--check-config"}}) {
      const std::string run = c.line + (args.empty() ? " (start)" : " (--check-config)");
      std::string out, err;
      EXPECT_EQ(test_support::run_to_end(test_support::binary_dir() / "uploader" / "flowpost", args,
                                         work_.path(), &out, &err),
                1)
          << run;
      EXPECT_NE(err.find(c.message), std::string::npos) << run << ": " << err;
    }
  }
}

}  // namespace
