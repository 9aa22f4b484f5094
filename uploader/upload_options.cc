#include "uploader/upload_options.h"

#include <charconv>

#include "settings/settings.h"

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
  if (file.has(kSection, "Compression")) {
    const std::string text = file.get(kSection, "Compression");
    if (text == "gzip") {
      options.gzip = true;
    } else if (text != "none" && !text.empty()) {
      throw settings::SettingsError("Compression must be gzip or none, not '" + text + "'");
    }
  }
  return options;
}

}  // namespace uploader
