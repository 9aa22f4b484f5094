// flowpost's optional settings beyond the common ones: how many requests it keeps in flight and
// whether bodies are compressed.
#pragma once

#include "settings/ini_file.h"

namespace uploader {

inline constexpr int kDefaultConcurrency = 64;
inline constexpr int kMaxConcurrency = 1000;

struct UploadOptions {
  // The most requests in flight; 1 posts one export at a time, in id order.
  int concurrency = kDefaultConcurrency;
  // "Compression = gzip": bodies sent gzip-compressed with "Content-Encoding: gzip".
  bool gzip = false;
};

// "Concurrency" (a whole number from 1 to 1000) and "Compression" ("gzip" or "none") from the
// settings section; a missing key keeps its default. Throws SettingsError for another value.
UploadOptions read_upload_options(const settings::IniFile& file);

}  // namespace uploader
