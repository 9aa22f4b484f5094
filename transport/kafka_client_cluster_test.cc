// The producer against a Kafka cluster on loopback (librdkafka's mock brokers, run as a program of
// their own: tests/kafka/kafka_mock_cluster): a full queue and a fatal producer error are waited
// out, and no message is lost or failed for them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <sstream>

#include "tests/support/json.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "transport/endpoint_client.h"
#include "transport/kafka_client.h"

namespace transport {
namespace {

class KafkaClientOnACluster : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = std::make_unique<test_support::Process>(
        test_support::binary_dir() / "tests" / "kafka_mock_cluster",
        std::vector<std::string>{"flows"}, dir_.path());
    ASSERT_TRUE(cluster_->wait_for_output("\n", 10)) << cluster_->err();
    const std::string first = cluster_->out().substr(0, cluster_->out().find('\n'));
    ASSERT_EQ(first.rfind("bootstrap ", 0), 0u) << first;
    end_point_ = "kafka://" + first.substr(10) + "/flows";
  }
  void TearDown() override { cluster_->signal(SIGTERM); }

  KafkaOptions options(std::size_t max_messages, std::size_t max_kbytes,
                       KafkaProperties properties = {}) const {
    KafkaOptions o;
    o.endpoint = *parse_kafka_endpoint(end_point_);
    o.max_messages = max_messages;
    o.max_kbytes = max_kbytes;
    o.properties = std::move(properties);
    return o;
  }
  static HttpRequest message(std::uint64_t tag, std::size_t bytes) {
    std::string body = "{\"tag\": " + std::to_string(tag) + ", \"pad\": \"";
    body.append(bytes, 'x');
    body += "\"}";
    return {"", body, {"Idempotency-Key: k" + std::to_string(tag)}, "192.0.2.1"};
  }
  // Waits for the results of `count` messages, at most `seconds`: by tag, its status or error.
  static std::map<std::uint64_t, std::string> results(KafkaClient& client, std::size_t count,
                                                      double seconds) {
    std::map<std::uint64_t, std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
      for (const HttpResult& r : client.wait(0.1)) {
        seen[r.tag] = r.failed() ? r.error : std::to_string(r.status);
      }
    }
    return seen;
  }
  // The tags of the messages the topic holds, in the order of its partition's offsets (they all
  // have one key).
  std::vector<std::uint64_t> written() const {
    std::vector<std::uint64_t> tags;
    // Whole lines only: the cluster may be writing the last one as it is read.
    std::string out = cluster_->out();
    out.erase(out.rfind('\n') + 1);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("message ", 0) != 0) continue;
      const auto value =
          test_support::parse_json(test_support::parse_json(line.substr(8))["value"].text);
      tags.push_back(static_cast<std::uint64_t>(value["tag"].integer()));
    }
    return tags;
  }
  bool written_all(std::size_t count, double seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (written().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  test_support::TempDir dir_;
  std::unique_ptr<test_support::Process> cluster_;
  std::string end_point_;
};

// Far more messages started at once than librdkafka's queue takes, by count or by bytes: each
// waits for room, none is answered as failed, and the topic gets them all once, in order.
TEST_F(KafkaClientOnACluster, MessagesThatMeetAFullQueueWaitForRoom) {
  struct Case {
    const char* what;
    std::size_t max_messages, max_kbytes;
  };
  for (const Case& c : {Case{"messages", 3, 65536}, Case{"bytes", 1000, 16}}) {
    SCOPED_TRACE(c.what);
    cluster_->signal(SIGTERM);
    cluster_->wait(10);
    SetUp();
    std::vector<std::string> lines;
    KafkaClient client(options(c.max_messages, c.max_kbytes, {{"message.max.bytes", "10000"}}),
                       [&](const std::string& line) { lines.push_back(line); });
    constexpr std::uint64_t kMessages = 40;
    for (std::uint64_t tag = 1; tag <= kMessages; ++tag) client.start(tag, message(tag, 6000));
    EXPECT_EQ(client.in_flight(), kMessages);
    const auto seen = results(client, kMessages, 60);
    ASSERT_EQ(seen.size(), kMessages);
    for (const auto& [tag, answer] : seen) EXPECT_EQ(answer, "200") << tag;
    ASSERT_TRUE(written_all(kMessages, 30));
    std::vector<std::uint64_t> expected;
    for (std::uint64_t tag = 1; tag <= kMessages; ++tag) expected.push_back(tag);
    EXPECT_EQ(written(), expected);
    for (const std::string& line : lines) EXPECT_EQ(line.find("Queue full"), std::string::npos);
  }
}

// After a fatal error of the idempotent producer, which takes no message any more, the client
// makes a new producer with one line: what it held is answered as unanswered (kept, posted
// again), and the messages after it are written.
TEST_F(KafkaClientOnACluster, AFatalProducerErrorMakesANewProducer) {
  std::vector<std::string> lines;
  KafkaClient client(options(100, 1024), [&](const std::string& line) { lines.push_back(line); });
  client.start(1, message(1, 10));
  ASSERT_EQ(results(client, 1, 30)[1], "200");
  client.raise_fatal_error_for_test();
  for (std::uint64_t tag = 2; tag <= 4; ++tag) client.start(tag, message(tag, 10));
  const auto seen = results(client, 3, 30);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [tag, answer] : seen) EXPECT_EQ(answer, "200") << tag;
  std::vector<std::string> fatal_lines;
  for (const std::string& line : lines) {
    if (line.find("atal") != std::string::npos) fatal_lines.push_back(line);
  }
  ASSERT_EQ(fatal_lines.size(), 1u) << ::testing::PrintToString(fatal_lines);
  // librdkafka's own words for the reason vary; the rest is ours.
  const std::string& line = fatal_lines[0];
  EXPECT_EQ(line.rfind("Kafka: fatal error of the producer (OUT_OF_ORDER_SEQUENCE_NUMBER: ", 0), 0u)
      << line;
  EXPECT_NE(line.find("raised by a test"), std::string::npos) << line;
  const std::string end =
      "): a new producer takes over; the 0 messages it held are kept and posted again";
  EXPECT_EQ(line.substr(line.size() - std::min(line.size(), end.size())), end) << line;
  ASSERT_TRUE(written_all(4, 30));
}

// Each message started gets a result of its own, whatever the tags of the others: two messages of
// one tag (say an export id of a file that was replaced, and the new file's export with that id)
// get two, so that the first report is not taken for the second message.
TEST_F(KafkaClientOnACluster, EachMessageGetsAResultOfItsOwnWhateverItsTag) {
  KafkaClient client(options(100, 1024), [](const std::string&) {});
  client.start(3, message(3, 10));
  client.start(3, message(33, 10));
  EXPECT_EQ(client.in_flight(), 2u);
  ASSERT_TRUE(written_all(2, 30));
  std::vector<HttpResult> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (client.in_flight() > 0 && std::chrono::steady_clock::now() < deadline) {
    for (HttpResult& r : client.wait(0.1)) seen.push_back(std::move(r));
  }
  for (HttpResult& r : client.wait(0.5)) seen.push_back(std::move(r));  // none more may come
  ASSERT_EQ(seen.size(), 2u);
  for (const HttpResult& r : seen) {
    EXPECT_EQ(r.tag, 3u);
    EXPECT_EQ(r.status, 200) << r.error;
  }
}

// librdkafka's queue takes UploadBufferMiB of messages (and one of the largest size besides),
// whatever UploadBufferMiB is: the upload loop's budget bounds the bodies in flight, not the queue.
TEST(KafkaQueueBound, FollowsUploadBufferMiB) {
  for (const std::size_t mib : {1, 64, 256, 65536}) {
    SCOPED_TRACE(mib);
    EndpointOptions options;
    options.end_point = "kafka://127.0.0.1:9/flows";
    options.most_in_flight = 1000;
    options.buffer_bytes = mib << 20;
    const auto client = make_endpoint_client(options, [](const std::string&) {});
    const auto* kafka = dynamic_cast<const KafkaClient*>(client.get());
    ASSERT_NE(kafka, nullptr);
    const std::size_t kbytes = std::stoull(kafka->property("queue.buffering.max.kbytes"));
    EXPECT_GE(kbytes, mib * 1024 + 1000000 / 1024);
    EXPECT_LE(kbytes, mib * 1024 + 1000000 / 1024 + 2048);
  }
}

}  // namespace
}  // namespace transport
