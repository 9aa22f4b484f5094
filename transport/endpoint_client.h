// The client for the EndPoint setting: Kafka for kafka:// and kafkas://, HTTP(S) otherwise. The
// one place where a transport is chosen: a new one is added here and in a file of its own.
//
//   auto client = make_endpoint_client({.end_point = "https://c.example/in"}, report);
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "transport/curl_http_client.h"
#include "transport/http_client.h"

namespace transport {

struct EndpointOptions {
  std::string end_point;             // kafka://, kafkas://, or an HTTP(S) URL
  std::string ca_file;               // authorities to trust instead of the system's; "" for those
  std::string compression = "none";  // Kafka's codec: none, gzip, lz4 or zstd
  std::string kafka_config_file;     // librdkafka properties; "" for none
  long request_seconds = 60;         // the longest one HTTP request may take
  int most_in_flight = 64;           // requests (messages) the caller keeps in flight at most
  std::size_t buffer_bytes = std::size_t{64} << 20;  // bytes of the bodies in flight at most
  HttpAccess access;                                 // proxy and client certificate, for HTTP
};

// `report` takes the client's own lines (librdkafka's errors); it runs on the thread that calls
// wait(). Throws KafkaConfigError or KafkaEndpointError for a Kafka endpoint that cannot be set
// up (a bad property: librdkafka's message).
std::unique_ptr<HttpClient> make_endpoint_client(const EndpointOptions& options,
                                                 std::function<void(const std::string&)> report);

}  // namespace transport
