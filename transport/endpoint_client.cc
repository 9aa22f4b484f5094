#include "transport/endpoint_client.h"

#include "transport/curl_http_client.h"
#include "transport/kafka_client.h"
#include "transport/kafka_endpoint.h"

namespace transport {
namespace {

// Messages waiting in librdkafka are bounded by the requests flowpost keeps in flight, and their
// bytes by UploadBufferMiB, which holds every body in flight; the slack covers those abandoned at
// a stop until their purge is seen, and each message's key and headers.
constexpr std::size_t kKafkaQueueSlack = 16;
constexpr std::size_t kKafkaMessageOverheadKBytes = 1;

}  // namespace

std::unique_ptr<HttpClient> make_endpoint_client(const EndpointOptions& options,
                                                 std::function<void(const std::string&)> report) {
  if (auto endpoint = parse_kafka_endpoint(options.end_point)) {
    KafkaOptions kafka;
    kafka.endpoint = std::move(*endpoint);
    kafka.ca_file = options.ca_file;
    kafka.compression = options.compression;
    if (!options.kafka_config_file.empty()) {
      kafka.properties = read_kafka_properties(options.kafka_config_file);
    }
    kafka.max_messages = static_cast<std::size_t>(options.most_in_flight) + kKafkaQueueSlack;
    kafka.max_kbytes =
        options.buffer_bytes / 1024 + kafka.max_messages * kKafkaMessageOverheadKBytes;
    return std::make_unique<KafkaClient>(kafka, std::move(report));
  }
  return std::make_unique<CurlHttpClient>(options.ca_file,
                                          HttpLimits{.request_seconds = options.request_seconds,
                                                     .max_connections = options.most_in_flight},
                                          options.access);
}

}  // namespace transport
