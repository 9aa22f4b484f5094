// flowpost's optional settings beyond the common ones: how many requests it keeps in flight and
// whether bodies are compressed.
#pragma once

#include <string>

#include "settings/ini_file.h"

namespace uploader {

inline constexpr int kDefaultConcurrency = 64;
inline constexpr int kMaxConcurrency = 1000;

struct UploadOptions {
  // The most requests in flight; 1 posts one export at a time, in id order.
  int concurrency = kDefaultConcurrency;
  // "Compression = gzip": bodies sent gzip-compressed with "Content-Encoding: gzip".
  bool gzip = false;
  // "Compression" as given: none, gzip, or for a Kafka endpoint also lz4 or zstd, Kafka's codec.
  std::string compression = "none";
  // A Kafka endpoint: messages without the token, keyed by the exporter's address.
  bool kafka = false;
  std::string kafka_config_file;  // "KafkaConfigFile": librdkafka properties; empty: none
};

// "Concurrency" (a whole number from 1 to 1000), "Compression" ("gzip" or "none"; "lz4" and
// "zstd" for a Kafka EndPoint) and "KafkaConfigFile" from the settings section; a missing key
// keeps its default. Throws SettingsError for another value.
UploadOptions read_upload_options(const settings::IniFile& file);

}  // namespace uploader
