/*
 * Pins down the three outcomes of parse_kafka_endpoint: a filled endpoint for a good URL, an empty
 * result for another scheme, and KafkaEndpointError for a Kafka URL that is malformed.
 */
#include "transport/kafka_endpoint.h"

#include <gtest/gtest.h>

namespace transport {
namespace {

TEST(KafkaEndpoint, ReadsBrokersTopicAndTls) {
  struct Case {
    std::string url, brokers, topic;
    bool tls;
  };
  // The second case shows that the scheme matches in any letter case and that a bracketed IPv6
  // broker keeps its brackets.
  for (const Case& c : {Case{"kafka://127.0.0.1:9092/flows", "127.0.0.1:9092", "flows", false},
                        Case{"KAFKAS://a:1,b.example:9093,[::1]:9094/net.flows-v1_2",
                             "a:1,b.example:9093,[::1]:9094", "net.flows-v1_2", true}}) {
    const auto kafka = parse_kafka_endpoint(c.url);
    ASSERT_TRUE(kafka) << c.url;
    EXPECT_EQ(kafka->bootstrap_servers, c.brokers);
    EXPECT_EQ(kafka->topic, c.topic);
    EXPECT_EQ(kafka->tls, c.tls);
  }
  EXPECT_FALSE(parse_kafka_endpoint("https://example.org/in"));
}

TEST(KafkaEndpoint, RefusesWhatKafkaCannotTake) {
  // 250 characters is one more than the 249 Kafka allows in a topic name.
  const std::string long_topic = "kafka://h:1/" + std::string(250, 't');
  for (const std::string url :
       {"kafka://h:9092", "kafka://h:9092/", "kafka:///flows", "kafka://h/flows",
        "kafka://h:0/flows", "kafka://h:65536/flows", "kafka://h:9092,/flows",
        "kafka://u@h:9092/flows", "kafka://h:9092/a/b", "kafka://h:9092/..", "kafka://[::1/flows",
        long_topic.c_str()}) {
    EXPECT_THROW(parse_kafka_endpoint(url), KafkaEndpointError) << url;
  }
}

}  // namespace
}  // namespace transport
