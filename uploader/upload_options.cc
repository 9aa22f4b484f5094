#include "uploader/upload_options.h"

#include <charconv>

#include "settings/settings.h"
#include "uploader/kafka_endpoint.h"

namespace uploader {

UploadOptions read_upload_options(const settings::IniFile& file) {
  UploadOptions options;
  using settings::kSection;
  if (file.has(kSection, "Concurrency")) {
    const std::string text = file.get(kSection, "Concurrency");
    int n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size() || n < 1 || n > kMaxConcurrency) {
      throw settings::SettingsError("Concurrency must be a whole number from 1 to " +
                                    std::to_string(kMaxConcurrency) + ", not '" + text + "'");
    }
    options.concurrency = n;
  }
  options.kafka =
      file.has(kSection, "EndPoint") && is_kafka_endpoint(file.get(kSection, "EndPoint"));
  if (file.has(kSection, "Compression")) {
    const std::string text = file.get(kSection, "Compression");
    if (text == "gzip" || text == "none" || text.empty() ||
        (options.kafka && (text == "lz4" || text == "zstd"))) {
      options.compression = text.empty() ? "none" : text;
    } else {
      throw settings::SettingsError(
          std::string("Compression must be gzip or none") +
          (options.kafka ? ", lz4 or zstd" : " (lz4 and zstd are for a Kafka EndPoint)") +
          ", not '" + text + "'");
    }
  }
  // Kafka compresses messages itself; a body is gzipped only for HTTP.
  options.gzip = !options.kafka && options.compression == "gzip";
  if (file.has(kSection, "KafkaConfigFile")) {
    options.kafka_config_file = file.get(kSection, "KafkaConfigFile");
  }
  return options;
}

}  // namespace uploader
