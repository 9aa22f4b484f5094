/*
 * Turns an EndPoint string into a broker list, a topic and a TLS flag, by text checks alone and
 * without touching the network. The prefix decides first: any other URL gives an empty result, and
 * from there on whatever does not fit throws. The rest is split at its first slash, each broker in
 * the comma-separated list is checked, then the topic. The result is filled from the text
 * unchanged once all of it has passed.
 */
#include "transport/kafka_endpoint.h"

#include <algorithm>
#include <cctype>

namespace transport {
namespace {

constexpr std::string_view kPlain = "kafka://";
constexpr std::string_view kTls = "kafkas://";
constexpr std::size_t kMaxTopicLength = 249;

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char lower, char c) {
           return std::tolower(static_cast<unsigned char>(c)) == lower;
         });
}

bool topic_allowed(std::string_view topic) {
  // "." and ".." consist of allowed characters, so the check below would let them through.
  if (topic.empty() || topic.size() > kMaxTopicLength || topic == "." || topic == "..") {
    return false;
  }
  return std::all_of(topic.begin(), topic.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

// "host:port" with a port of 1 to 65535; an IPv6 host in brackets.
bool broker_allowed(std::string_view broker) {
  // The last colon, so that "[::1]:9092" splits into "[::1]" and "9092". Refusing a colon at 0
  // also keeps the host non-empty for front() and back() below.
  const std::size_t colon = broker.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view host = broker.substr(0, colon);
  const std::string_view port = broker.substr(colon + 1);
  // One to five digits, so std::stoi can neither throw nor overflow; "99999" gets past here and
  // fails the range check.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int number = std::stoi(std::string(port));
  if (number < 1 || number > 65535) return false;
  if (host.front() == '[') return host.back() == ']' && host.size() > 2;
  return std::none_of(host.begin(), host.end(), [](char c) {
    return c == '/' || c == '@' || c == ':' || std::isspace(static_cast<unsigned char>(c));
  });
}

}  // namespace

bool is_kafka_endpoint(std::string_view end_point) {
  return starts_with_nocase(end_point, kPlain) || starts_with_nocase(end_point, kTls);
}

std::optional<KafkaEndpoint> parse_kafka_endpoint(std::string_view end_point) {
  if (!is_kafka_endpoint(end_point)) return std::nullopt;
  KafkaEndpoint kafka;
  kafka.tls = starts_with_nocase(end_point, kTls);
  std::string_view rest = end_point.substr(kafka.tls ? kTls.size() : kPlain.size());
  // Said without the text: what stands before an '@' is meant as a user name and password.
  if (rest.find('@') != std::string_view::npos) {
    // Must come before the broker check, whose error quotes the broker's text.
    throw KafkaEndpointError(
        "the Kafka EndPoint holds an '@': a user name and password for the brokers go in "
        "KafkaConfigFile (sasl.username, sasl.password), not in the URL");
  }
  // A further slash stays in the topic and is refused there: "h:1/a/b" gives the topic "a/b".
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    throw KafkaEndpointError("the Kafka EndPoint names no topic (kafka://HOST:PORT/TOPIC)");
  }
  const std::string_view brokers = rest.substr(0, slash);
  const std::string_view topic = rest.substr(slash + 1);
  std::size_t start = 0;
  // With <=, an empty list or a trailing comma still yields an empty broker, which is refused: for
  // "a:1," start becomes 4, the size, and the loop runs once more. For "a:1" it becomes 4, past
  // the size 3, and the loop ends.
  while (start <= brokers.size()) {
    const std::size_t comma = std::min(brokers.find(',', start), brokers.size());
    const std::string_view broker = brokers.substr(start, comma - start);
    if (!broker_allowed(broker)) {
      throw KafkaEndpointError("the Kafka EndPoint's broker '" + std::string(broker) +
                               "' is not HOST:PORT");
    }
    start = comma + 1;
  }
  if (!topic_allowed(topic)) {
    throw KafkaEndpointError("the Kafka EndPoint's topic '" + std::string(topic) +
                             "' is not 1 to 249 letters, digits, '.', '_' or '-'");
  }
  kafka.bootstrap_servers = std::string(brokers);
  kafka.topic = std::string(topic);
  return kafka;
}

}  // namespace transport
