#include "uploader/flowpost_settings.h"

#include <sys/stat.h>

#include "settings/known_keys.h"
#include "settings/settings_file.h"
#include "transport/endpoint_url.h"
#include "transport/kafka_client.h"
#include "transport/kafka_endpoint.h"
#include "uploader/client_certificate.h"

namespace uploader {
namespace {

using settings::SettingsError;

// The endpoint's form; `warnings` gets the line about a token that would travel in clear.
void check_end_point(const std::string& end_point, std::vector<std::string>& warnings) {
  if (transport::is_kafka_endpoint(end_point)) {
    transport::parse_kafka_endpoint(
        end_point);  // throws transport::KafkaEndpointError saying what is wrong
    return;
  }
  const auto url = transport::parse_http_url(end_point);
  if (!url) {
    throw SettingsError(
        "EndPoint must be an http://, https://, kafka:// or kafkas:// URL with a host, not '" +
        transport::masked_url(end_point) + "'");
  }
  if (url->scheme == "http" && !transport::is_loopback_host(url->host)) {
    warnings.push_back("EndPoint " + transport::masked_url(end_point) + " is http:// to " +
                       url->host +
                       ", not to this machine: the token and every export travel unencrypted "
                       "(use https://)");
  }
}

// Properties whose value is itself a private key, or a password, written in the file.
bool holds_private_key(const std::string& property) { return property == "ssl.key.pem"; }
bool holds_password(const std::string& property) {
  return property == "sasl.password" || property == "ssl.key.password" ||
         property == "ssl.keystore.password" || property == "sasl.oauthbearer.client.secret";
}

bool readable_by_others(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
}

// The file's lines, and the client certificate and key it names for TLS with the brokers. A
// key is refused where other users can read it, as ClientKeyFile is; a password in a file they
// can read is a warning, as the token in config.ini would be.
void check_kafka_config_file(const std::string& path, std::vector<std::string>& warnings,
                             settings::Problems& problems) {
  settings::check_readable_file("KafkaConfigFile", path);
  transport::KafkaProperties properties;
  try {
    properties = transport::read_kafka_properties(path);
  } catch (const transport::KafkaConfigError& e) {
    throw SettingsError(std::string("KafkaConfigFile: ") + e.what());
  }
  // What the start refuses: a property flowpost sets itself, one librdkafka does not take.
  try {
    transport::check_kafka_properties(properties);
  } catch (const transport::KafkaConfigError& e) {
    problems.add(std::string("KafkaConfigFile: ") + e.what());
  }
  const bool open_to_others = readable_by_others(path);
  for (const auto& property : properties) {
    const std::string setting = "KafkaConfigFile's " + property.first;
    const std::string& file = property.second;
    if (property.first == "ssl.key.location" || property.first == "ssl.keystore.location") {
      problems.check([&] { check_private_key_file(setting, file); });
    } else if (property.first == "ssl.certificate.location") {
      problems.check([&] { settings::check_readable_file(setting, file); });
    } else if (open_to_others && holds_private_key(property.first)) {
      problems.add("KafkaConfigFile '" + path + "' holds a private key (" + property.first +
                   ") that other users can read: chmod o-rw '" + path + "'");
    } else if (open_to_others && holds_password(property.first)) {
      warnings.push_back("KafkaConfigFile '" + path + "' holds a password (" + property.first +
                         ") that other users can read: chmod o-rw '" + path + "'");
    }
  }
}

// Proxy, NoProxy and the client certificate: for an HTTP endpoint; a Kafka one has its own.
void check_http_access(const UploadOptions& o, std::vector<std::string>& warnings,
                       settings::Problems& problems) {
  if (o.kafka) {
    if (!o.proxy.empty() || !o.no_proxy.empty()) {
      warnings.push_back(
          "Proxy and NoProxy are for an HTTP EndPoint: Kafka's connections do not "
          "use them");
    }
    if (!o.client_cert_file.empty() || !o.client_key_file.empty()) {
      warnings.push_back(
          "ClientCertFile and ClientKeyFile are for an HTTP EndPoint: for Kafka, "
          "set ssl.certificate.location and ssl.key.location in KafkaConfigFile");
    }
    return;
  }
  if (!o.proxy.empty() && !transport::parse_http_url(o.proxy)) {
    problems.add("Proxy must be an http:// or https:// URL with a host, not '" +
                 transport::masked_url(o.proxy) + "'");
  }
  if (o.client_cert_file.empty() && !o.client_key_file.empty()) {
    problems.add("ClientKeyFile is set without ClientCertFile, the certificate it is the key of");
  } else if (!o.client_cert_file.empty()) {
    problems.check([&] { check_client_certificate(o.client_cert_file, o.client_key_file); });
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
    if (!transport::is_kafka_endpoint(c.end_point) && ini.has(settings::kSection, "AuthToken") &&
        c.auth_token.empty()) {
      problems.add("AuthToken is empty: an HTTP EndPoint needs the token the service gave you");
    }
  }
  problems.check([&] {
    if (!c.ca_file.empty()) check_authorities_file("CaFile", c.ca_file);
  });
  problems.check([&] {
    if (!read.options.kafka_config_file.empty())
      check_kafka_config_file(read.options.kafka_config_file, read.warnings, problems);
  });
  check_http_access(read.options, read.warnings, problems);
  const auto unknown = settings::unknown_key_warnings(ini);
  read.warnings.insert(read.warnings.begin(), unknown.begin(), unknown.end());
  return read;
}

}  // namespace uploader
