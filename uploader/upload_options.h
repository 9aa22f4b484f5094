// flowpost's optional settings beyond the common ones: how many requests it keeps in flight, how
// long one may take, whether bodies are compressed, what it writes per export, when a rejected
// export is set aside, and how much memory the exports in hand may take.
#pragma once

#include <cstddef>
#include <string>

#include "settings/ini_file.h"
#include "settings/problems.h"
#include "settings/settings.h"
#include "transport/endpoint_client.h"

namespace uploader {

inline constexpr int kAdaptiveConcurrency = 0;
inline constexpr int kDefaultMaxConcurrency = 64;
inline constexpr int kMaxConcurrency = 1000;
// A Kafka endpoint's default: a message in flight costs a few bytes of librdkafka's queue, not a
// connection, and the producer's batches fill only with hundreds waiting (delivery reports come
// a batch at a time).
inline constexpr int kKafkaConcurrency = kMaxConcurrency;
inline constexpr long kDefaultRequestSeconds = 60;
inline constexpr long kMaxRequestSeconds = 600;
inline constexpr int kDefaultMaxRejections = 100;
inline constexpr std::size_t kMiB = std::size_t{1} << 20;
inline constexpr std::size_t kDefaultUploadBufferMiB = 64;
inline constexpr std::size_t kMaxUploadBufferMiB = 65536;

struct UploadOptions {
  // The most requests in flight; 1 posts one export at a time, in id order.
  // kAdaptiveConcurrency, the default for HTTP: the limit follows the endpoint's answers, up to
  // `max_concurrency`. A Kafka endpoint's default is kDefaultMaxConcurrency.
  int concurrency = kAdaptiveConcurrency;
  int max_concurrency = kDefaultMaxConcurrency;
  // The most requests in flight whatever the mode: the connections and the controller's bound.
  int most_in_flight() const {
    return concurrency == kAdaptiveConcurrency ? max_concurrency : concurrency;
  }
  // "Compression = gzip": bodies sent gzip-compressed with "Content-Encoding: gzip".
  bool gzip = false;
  // "Compression" as given: none, gzip, or for a Kafka endpoint also lz4 or zstd, Kafka's codec.
  std::string compression = "none";
  // A Kafka endpoint: messages without the token, keyed by the exporter's address.
  bool kafka = false;
  std::string kafka_config_file;  // "KafkaConfigFile": librdkafka properties; empty: none
  // "EchoPayloads": the status and the payload (token masked) of each answer on standard output.
  bool echo_payloads = true;
  long request_seconds = kDefaultRequestSeconds;
  // Rejections of one export before it is set aside (moved out of the passes' way).
  int max_rejections = kDefaultMaxRejections;
  // "Proxy": the URL (http:// or https://, credentials allowed) of the HTTP proxy every request
  // goes through, an https:// endpoint's by CONNECT; empty: none, whatever the environment says.
  std::string proxy;
  // "NoProxy": hosts reached without the proxy, libcurl's list ("a.example, 10.0.0.0/8", "*").
  std::string no_proxy;
  // "ClientCertFile", "ClientKeyFile": PEM certificate and key shown to an HTTPS endpoint that
  // asks for one; the key may be in the certificate's file. Empty: none.
  std::string client_cert_file;
  std::string client_key_file;
  // Bytes the exports read ahead and in flight may hold together.
  std::size_t buffer_bytes = kDefaultUploadBufferMiB * kMiB;
};

// "Concurrency" ("adaptive" or a whole number from 1 to 1000; adaptive by default,
// kKafkaConcurrency for a Kafka EndPoint), "MaxConcurrency" (1 to 1000),
// "Compression" ("gzip" or "none"; "lz4" and "zstd" for a Kafka EndPoint), "KafkaConfigFile",
// "EchoPayloads" (yes/no), "RequestTimeoutSeconds" (1 to 600), "MaxRejections" (1 to 1000000)
// and "UploadBufferMiB" (1 to 65536) from the settings section; a missing key keeps its default.
// Throws SettingsError for another value.
UploadOptions read_upload_options(const settings::IniFile& file);
// The same, each malformed key added to `problems` and the reading going on.
UploadOptions read_upload_options(const settings::IniFile& file, settings::Problems& problems);

// What the transport is given from the settings: the endpoint, its authorities, Kafka's codec and
// properties, the time limit, the requests in flight and their bytes, the proxy and the client
// certificate.
transport::EndpointOptions endpoint_options(const settings::Settings& settings,
                                            const UploadOptions& options);

}  // namespace uploader
