#include "uploader/endpoint_client.h"

#include "uploader/curl_http_client.h"
#include "uploader/kafka_client.h"
#include "uploader/kafka_endpoint.h"

namespace uploader {
namespace {

// Messages waiting in librdkafka are bounded by the requests flowpost keeps in flight, and their
// bytes by UploadBufferMiB, which holds every body in flight; the slack covers those abandoned at
// a stop until their purge is seen, and each message's key and headers.
constexpr std::size_t kKafkaQueueSlack = 16;
constexpr std::size_t kKafkaMessageOverheadKBytes = 1;

}  // namespace

std::unique_ptr<HttpClient> make_endpoint_client(const settings::Settings& settings,
                                                 const UploadOptions& options,
                                                 std::function<void(const std::string&)> report) {
  if (auto endpoint = parse_kafka_endpoint(settings.end_point)) {
    KafkaOptions kafka;
    kafka.endpoint = std::move(*endpoint);
    kafka.ca_file = settings.ca_file;
    kafka.compression = options.compression;
    if (!options.kafka_config_file.empty()) {
      kafka.properties = read_kafka_properties(options.kafka_config_file);
    }
    kafka.max_messages = static_cast<std::size_t>(options.most_in_flight()) + kKafkaQueueSlack;
    kafka.max_kbytes =
        options.buffer_bytes / 1024 + kafka.max_messages * kKafkaMessageOverheadKBytes;
    return std::make_unique<KafkaClient>(kafka, std::move(report));
  }
  return std::make_unique<CurlHttpClient>(settings.ca_file,
                                          HttpLimits{.request_seconds = options.request_seconds,
                                                     .max_connections = options.most_in_flight()},
                                          HttpAccess{.proxy = options.proxy,
                                                     .no_proxy = options.no_proxy,
                                                     .client_cert_file = options.client_cert_file,
                                                     .client_key_file = options.client_key_file});
}

}  // namespace uploader
