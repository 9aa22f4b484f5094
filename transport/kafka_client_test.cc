// The producer flowpost sets up for kafkas://, and what it reports of a peer that fails it. The
// mock brokers speak no TLS: the peers here are HTTPS servers on loopback, which fail the
// certificate checks or pass them and then answer no Kafka request.
#include "transport/kafka_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "tests/support/http_stub.h"
#include "tests/support/temp_dir.h"

namespace transport {
namespace {

class KafkaClientTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new test_support::TempDir();
    test_support::make_test_certificates(certs_->path());
  }
  static void TearDownTestSuite() { delete certs_; }
  static std::string cert(const std::string& name) { return (certs_->path() / name).string(); }

  static KafkaOptions options(const std::string& end_point, const std::string& ca_file) {
    KafkaOptions o;
    o.endpoint = *parse_kafka_endpoint(end_point);
    o.ca_file = ca_file;
    return o;
  }

  // Produces one message to the broker at `port` and collects the client's lines until one
  // holds `text`, for at most `seconds` (the peers here are named within about a second; the
  // cap only keeps a fault from hanging the test). Returns every line seen.
  std::vector<std::string> lines_until(std::uint16_t port, const std::string& text,
                                       double seconds) {
    std::vector<std::string> lines;
    KafkaOptions o =
        options("kafkas://127.0.0.1:" + std::to_string(port) + "/flows", cert("ca.pem"));
    // A peer that takes the first Kafka request and never answers is given up after 1 s, not 10.
    o.properties = {{"api.version.request.timeout.ms", "1000"}};
    KafkaClient client(o, [&](const std::string& line) { lines.push_back(line); });
    client.start(7, {"", "{}", {"Idempotency-Key: k"}, "192.0.2.1"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const auto holds = [&] {
      for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    };
    while (!holds() && std::chrono::steady_clock::now() < deadline) {
      for (const HttpResult& r : client.wait(0.1)) {
        ADD_FAILURE() << "export " << r.tag << " answered " << r.status << " " << r.error;
      }
    }
    EXPECT_EQ(client.in_flight(), 1u);  // kept: its report has not come
    return lines;
  }

  static test_support::TempDir* certs_;
};

test_support::TempDir* KafkaClientTls::certs_ = nullptr;

TEST_F(KafkaClientTls, KafkasVerifiesTheBrokersAgainstCaFile) {
  struct Case {
    const char* end_point;
    std::string ca_file;
    const char* protocol;
    const char* ca_location;
  };
  const std::string ca = cert("ca.pem");
  for (const Case& c : {Case{"kafkas://127.0.0.1:9093/flows", ca, "ssl", ca.c_str()},
                        Case{"kafkas://127.0.0.1:9093/flows", "", "ssl", ""},
                        Case{"kafka://127.0.0.1:9092/flows", ca, "plaintext", ""}}) {
    SCOPED_TRACE(c.end_point + (" " + c.ca_file));
    const KafkaClient client(options(c.end_point, c.ca_file), [](const std::string&) {});
    EXPECT_EQ(client.property("security.protocol"), c.protocol);
    if (std::string(c.protocol) == "ssl") {
      EXPECT_EQ(client.property("enable.ssl.certificate.verification"), "true");
      EXPECT_EQ(client.property("ssl.endpoint.identification.algorithm"), "https");
    }
    // Without CaFile: the system's authorities.
    EXPECT_EQ(client.property("ssl.ca.location"), c.ca_location);
  }
}

TEST_F(KafkaClientTls, APeerThatFailsTlsOrKafkaIsNamedAndTheMessageKept) {
  struct Case {
    const char* server;  // its certificate and key
    const char* text;    // in a line of the client's
  };
  // An authority other than CaFile's, a name other than the broker's, and a peer that passes
  // the checks but speaks HTTP. Only the stable part of librdkafka's text is matched: the words
  // around "certificate verify failed" differ between its versions.
  for (const Case& c : {Case{"selfsigned", "certificate verify failed"},
                        Case{"otherhost", "certificate verify failed"},
                        Case{"server", "ApiVersionRequest failed"}}) {
    SCOPED_TRACE(c.server);
    test_support::TempDir stub_dir;
    test_support::HttpStub peer(stub_dir.path(), {"200"}, cert(std::string(c.server) + ".pem"),
                                cert(std::string(c.server) + ".key"));
    const auto lines = lines_until(peer.port(), c.text, 30);
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    EXPECT_NE(all.find(c.text), std::string::npos) << all;
    EXPECT_NE(all.find("ssl://127.0.0.1:" + std::to_string(peer.port())), std::string::npos) << all;
    EXPECT_EQ(peer.requests().size(), 0u);
  }
}

}  // namespace
}  // namespace transport
