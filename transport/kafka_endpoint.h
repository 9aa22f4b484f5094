// The Kafka form of the "EndPoint" setting: kafka://HOST:PORT[,HOST:PORT...]/TOPIC, or
// kafkas:// for TLS. flowpost then produces every export as one message to TOPIC instead of
// posting it.
//
//   if (auto kafka = parse_kafka_endpoint(settings.end_point)) ... kafka->topic ...
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace transport {

struct KafkaEndpoint {
  std::string bootstrap_servers;  // "host:port,host:port", as librdkafka takes them
  std::string topic;
  bool tls = false;  // kafkas://
};

// An EndPoint that names Kafka but cannot be used; the text says why.
class KafkaEndpointError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

bool is_kafka_endpoint(std::string_view end_point);
// Empty for any other URL (an HTTP endpoint); throws KafkaEndpointError for a kafka:// or
// kafkas:// URL without a broker, with a broker lacking its port, or with a topic name Kafka
// does not allow (1 to 249 of letters, digits, '.', '_' and '-').
std::optional<KafkaEndpoint> parse_kafka_endpoint(std::string_view end_point);

}  // namespace transport
