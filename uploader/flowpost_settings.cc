#include "uploader/flowpost_settings.h"

#include "settings/known_keys.h"
#include "settings/settings_file.h"
#include "uploader/endpoint_url.h"
#include "uploader/kafka_client.h"
#include "uploader/kafka_endpoint.h"

namespace uploader {
namespace {

using settings::SettingsError;

// The endpoint's form; `warnings` gets the line about a token that would travel in clear.
void check_end_point(const std::string& end_point, std::vector<std::string>& warnings) {
  if (is_kafka_endpoint(end_point)) {
    parse_kafka_endpoint(end_point);  // throws KafkaEndpointError saying what is wrong
    return;
  }
  const auto url = parse_http_url(end_point);
  if (!url) {
    throw SettingsError(
        "EndPoint must be an http://, https://, kafka:// or kafkas:// URL with a host, not '" +
        masked_url(end_point) + "'");
  }
  if (url->scheme == "http" && !is_loopback_host(url->host)) {
    warnings.push_back("EndPoint " + masked_url(end_point) + " is http:// to " + url->host +
                       ", not to this machine: the token and every export travel unencrypted "
                       "(use https://)");
  }
}

void check_kafka_config_file(const std::string& path) {
  settings::check_readable_file("KafkaConfigFile", path);
  try {
    read_kafka_properties(path);
  } catch (const KafkaConfigError& e) {
    throw SettingsError(std::string("KafkaConfigFile: ") + e.what());
  }
}

}  // namespace

FlowpostSettings read_flowpost_settings(const std::string& file, settings::Problems& problems) {
  FlowpostSettings read;
  try {
    read.ini = settings::IniFile::read(file);
  } catch (const SettingsError& e) {
    problems.add(e.what());
    return read;
  }
  const settings::IniFile& ini = read.ini;
  read.config = settings::read_uploader_settings(ini, problems);
  read.options = read_upload_options(ini, problems);
  const settings::Settings& c = read.config;
  if (ini.has(settings::kSection, "EndPoint")) {
    problems.check([&] { check_end_point(c.end_point, read.warnings); });
    if (!is_kafka_endpoint(c.end_point) && ini.has(settings::kSection, "AuthToken") &&
        c.auth_token.empty()) {
      problems.add("AuthToken is empty: an HTTP EndPoint needs the token the service gave you");
    }
  }
  problems.check([&] {
    if (!c.ca_file.empty()) settings::check_readable_file("CaFile", c.ca_file);
  });
  problems.check([&] {
    if (!read.options.kafka_config_file.empty())
      check_kafka_config_file(read.options.kafka_config_file);
  });
  const auto unknown = settings::unknown_key_warnings(ini);
  read.warnings.insert(read.warnings.begin(), unknown.begin(), unknown.end());
  return read;
}

}  // namespace uploader
