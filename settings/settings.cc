/*
 * Fills a Settings from the DEFAULT section, running each lookup as its own check so that one bad
 * key does not stop the others. The uploader's reader starts from the collector's result and adds
 * to it. The overloads without a Problems argument run the collecting ones and throw the first
 * problem, so the order of the checks decides which error is seen.
 */
#include "settings/settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "settings/setting_values.h"

namespace settings {

namespace {

// MetricsHost is bound as a number: a name would be looked up at every start.
void check_metrics_host(const std::string& host) {
  // Large enough for both families; inet_pton returns 1 only when the text is a valid address.
  in6_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1 &&
      inet_pton(AF_INET6, host.c_str(), &address) != 1) {
    throw SettingsError("'MetricsHost' must be a numeric IPv4 or IPv6 address, not '" + host + "'");
  }
}

bool kafka_scheme(const std::string& end_point) {
  std::string scheme = end_point.substr(0, end_point.find("://"));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "kafka" || scheme == "kafkas";
}

}  // namespace

Settings read_collector_settings(const IniFile& file, Problems& problems) {
  Settings s;
  problems.check([&] { s.organization_id = file.get(kSection, "OrganizationId"); });
  problems.check([&] { s.port = file.get(kSection, "Port"); });
  problems.check([&] { s.echo_statements = read_flag(file, "EchoStatements", true); });
  problems.check([&] { s.extra_fields = read_flag(file, "ExtraFields", false); });
  problems.check([&] { s.metrics_port = read_port(file, "CollectorMetricsPort"); });
  problems.check([&] {
    // get throws on an absent key, so returning here keeps the default 127.0.0.1.
    if (!file.has(kSection, "MetricsHost")) return;
    s.metrics_host = file.get(kSection, "MetricsHost");
    check_metrics_host(s.metrics_host);
  });
  problems.check([&] { s.stats_seconds = read_seconds(file, "StatsSeconds", 60); });
  for (const char* key : kLimitKeys) {
    problems.check([&] {
      if (file.has(kSection, key)) s.limits[key] = file.get(kSection, key);
    });
  }
  problems.check([&] {
    if (file.has(kSection, "AllowedExporters"))
      s.allowed_exporters = file.get(kSection, "AllowedExporters");
  });
  return s;
}

Settings read_uploader_settings(const IniFile& file, Problems& problems) {
  Settings s = read_collector_settings(file, problems);
  problems.check([&] { s.end_point = file.get(kSection, "EndPoint"); });
  // A Kafka topic is read by many: no token goes into it, so none is needed.
  problems.check([&] {
    // When the EndPoint lookup failed, end_point is still empty, so a missing token is reported as
    // well.
    if (!kafka_scheme(s.end_point) || file.has(kSection, "AuthToken"))
      s.auth_token = file.get(kSection, "AuthToken");
  });
  // Optional: without it the system's authorities are trusted.
  problems.check([&] {
    if (file.has(kSection, "CaFile")) s.ca_file = file.get(kSection, "CaFile");
  });
  // Replaces the port read from CollectorMetricsPort, with nullopt if the uploader's key is
  // absent.
  problems.check([&] { s.metrics_port = read_port(file, "UploaderMetricsPort"); });
  return s;
}

Settings read_collector_settings(const IniFile& file) {
  Problems problems;
  Settings s = read_collector_settings(file, problems);
  problems.throw_first();
  return s;
}

Settings read_uploader_settings(const IniFile& file) {
  Problems problems;
  Settings s = read_uploader_settings(file, problems);
  problems.throw_first();
  return s;
}

}  // namespace settings
