/*
 * Turns the settings section into one UploadOptions value and then into the options the transport
 * takes. Whether the endpoint is Kafka is settled first, because the default concurrency, the
 * accepted codecs and the gzip flag depend on it. Each later key is read in its own check, so a
 * malformed one is noted in the shared problems and the field keeps its earlier value while the
 * reading goes on. The overload without a problems argument runs the same pass and then throws if
 * anything was noted.
 */
#include "uploader/upload_options.h"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "settings/setting_values.h"
#include "settings/settings.h"
#include "transport/kafka_endpoint.h"

namespace uploader {
namespace {

// The whole number `key` holds, from `low` to `high`; nullopt when the key is absent.
std::optional<long> read_whole(const settings::IniFile& file, const std::string& key, long low,
                               long high) {
  if (!file.has(settings::kSection, key)) return std::nullopt;
  const std::string text = file.get(settings::kSection, key);
  long n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars skips no leading blanks, takes no plus sign and stops at the first character it
  // can't use, so the end must be compared too: "60s" parses as 60 but stops before the "s" and is
  // refused. An empty value or one too big for long sets the error.
  if (error != std::errc() || end != text.data() + text.size() || n < low || n > high) {
    throw settings::SettingsError(key + " must be a whole number from " + std::to_string(low) +
                                  " to " + std::to_string(high) + ", not '" + text + "'");
  }
  return n;
}

void read_concurrency(const settings::IniFile& file, UploadOptions& options) {
  using settings::kSection;
  if (!file.has(kSection, "Concurrency")) return;
  const std::string text = file.get(kSection, "Concurrency");
  if (text == "adaptive") {
    options.concurrency = kAdaptiveConcurrency;
    return;
  }
  int n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Zero must be refused here because it equals kAdaptiveConcurrency: "0" would otherwise silently
  // select the adaptive mode.
  if (error != std::errc() || end != text.data() + text.size() || n < 1 || n > kMaxConcurrency) {
    throw settings::SettingsError("Concurrency must be adaptive or a whole number from 1 to " +
                                  std::to_string(kMaxConcurrency) + ", not '" + text + "'");
  }
  options.concurrency = n;
}

void read_compression(const settings::IniFile& file, UploadOptions& options) {
  using settings::kSection;
  if (!file.has(kSection, "Compression")) return;
  const std::string text = file.get(kSection, "Compression");
  // The match is exact and case-sensitive, and options.kafka must already be set, or lz4 and zstd
  // would be refused for a Kafka endpoint.
  if (text == "gzip" || text == "none" || text.empty() ||
      (options.kafka && (text == "lz4" || text == "zstd"))) {
    // A key present but empty is stored as "none".
    options.compression = text.empty() ? "none" : text;
    return;
  }
  throw settings::SettingsError(
      std::string("Compression must be gzip or none") +
      (options.kafka ? ", lz4 or zstd" : " (lz4 and zstd are for a Kafka EndPoint)") + ", not '" +
      text + "'");
}

}  // namespace

UploadOptions read_upload_options(const settings::IniFile& file, settings::Problems& problems) {
  UploadOptions options;
  using settings::kSection;
  problems.check([&] {
    options.kafka = file.has(kSection, "EndPoint") &&
                    transport::is_kafka_endpoint(file.get(kSection, "EndPoint"));
  });
  // Kafka's delivery reports come per batch of the producer, not per message: their times say
  // little of the cluster's capacity, and a fixed number stays its default.
  if (options.kafka) options.concurrency = kKafkaConcurrency;
  // Runs after the Kafka default is in place, so a missing or malformed key leaves that default
  // standing.
  problems.check([&] { read_concurrency(file, options); });
  // Counts only in adaptive mode: with Concurrency 8 and MaxConcurrency 200, most_in_flight()
  // gives 8; with adaptive it gives 200.
  problems.check([&] {
    if (auto n = read_whole(file, "MaxConcurrency", 1, kMaxConcurrency))
      options.max_concurrency = static_cast<int>(*n);
  });
  problems.check([&] { read_compression(file, options); });
  // Kafka compresses messages itself; a body is gzipped only for HTTP.
  options.gzip = !options.kafka && options.compression == "gzip";
  problems.check([&] {
    if (file.has(kSection, "KafkaConfigFile"))
      options.kafka_config_file = file.get(kSection, "KafkaConfigFile");
  });
  // The pairs point into `options`, so each value read lands directly in its field.
  for (const auto& text :
       {std::pair{"Proxy", &options.proxy}, std::pair{"NoProxy", &options.no_proxy},
        std::pair{"ClientCertFile", &options.client_cert_file},
        std::pair{"ClientKeyFile", &options.client_key_file}}) {
    problems.check([&] {
      if (file.has(kSection, text.first)) *text.second = file.get(kSection, text.first);
    });
  }
  problems.check([&] { options.echo_payloads = settings::read_flag(file, "EchoPayloads", true); });
  problems.check([&] {
    if (auto n = read_whole(file, "RequestTimeoutSeconds", 1, kMaxRequestSeconds))
      options.request_seconds = *n;
  });
  problems.check([&] {
    if (auto n = read_whole(file, "MaxRejections", 1, 1000000))
      options.max_rejections = static_cast<int>(*n);
  });
  // Converted to bytes here: 128 becomes 134217728. The upper limit of 65536 MiB is 2^36 bytes,
  // which needs a size_t wider than 32 bits.
  problems.check([&] {
    if (auto n = read_whole(file, "UploadBufferMiB", 1, static_cast<long>(kMaxUploadBufferMiB)))
      options.buffer_bytes = static_cast<std::size_t>(*n) * kMiB;
  });
  return options;
}

UploadOptions read_upload_options(const settings::IniFile& file) {
  settings::Problems problems;
  UploadOptions options = read_upload_options(file, problems);
  problems.throw_first();
  return options;
}

transport::EndpointOptions endpoint_options(const settings::Settings& settings,
                                            const UploadOptions& options) {
  // most_in_flight() resolves the adaptive marker 0 to max_concurrency, so the transport gets a
  // real bound. Designated initializers must keep the order in which the members are declared.
  return {.end_point = settings.end_point,
          .ca_file = settings.ca_file,
          .compression = options.compression,
          .kafka_config_file = options.kafka_config_file,
          .request_seconds = options.request_seconds,
          .most_in_flight = options.most_in_flight(),
          .buffer_bytes = options.buffer_bytes,
          .access = {.proxy = options.proxy,
                     .no_proxy = options.no_proxy,
                     .client_cert_file = options.client_cert_file,
                     .client_key_file = options.client_key_file}};
}

}  // namespace uploader
