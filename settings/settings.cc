/*
 * Fills Settings from the DEFAULT section. The uploader's reader starts with the collector's, so a
 * malformed collector key stops both programs. Keys read without has() are required, as get()
 * throws when they are absent.
 */
#include "settings/settings.h"

#include <algorithm>
#include <cctype>

#include "settings/setting_values.h"

namespace settings {

Settings read_collector_settings(const IniFile& file) {
  Settings s;
  s.organization_id = file.get(kSection, "OrganizationId");
  s.port = file.get(kSection, "Port");
  s.echo_statements = read_flag(file, "EchoStatements", true);
  s.extra_fields = read_flag(file, "ExtraFields", false);
  s.metrics_port = read_port(file, "CollectorMetricsPort");
  if (file.has(kSection, "MetricsHost")) s.metrics_host = file.get(kSection, "MetricsHost");
  s.stats_seconds = read_seconds(file, "StatsSeconds", 60);
  // Limits that are set are stored under the spelling of kLimitKeys, whatever the file's letter
  // case, and stay unchecked text here.
  for (const char* key : kLimitKeys) {
    if (file.has(kSection, key)) s.limits[key] = file.get(kSection, key);
  }
  if (file.has(kSection, "AllowedExporters"))
    s.allowed_exporters = file.get(kSection, "AllowedExporters");
  return s;
}

Settings read_uploader_settings(const IniFile& file) {
  Settings s = read_collector_settings(file);
  s.end_point = file.get(kSection, "EndPoint");
  // A Kafka topic is read by many: no token goes into it, so none is needed.
  std::string scheme = s.end_point.substr(0, s.end_point.find("://"));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool kafka = scheme == "kafka" || scheme == "kafkas";
  // For other schemes get() runs even when the token is absent, so that it throws.
  if (!kafka || file.has(kSection, "AuthToken")) s.auth_token = file.get(kSection, "AuthToken");
  // Optional: without it the system's authorities are trusted.
  if (file.has(kSection, "CaFile")) s.ca_file = file.get(kSection, "CaFile");
  // Replaces the collector's port, with nullopt when the uploader's key is absent.
  s.metrics_port = read_port(file, "UploaderMetricsPort");
  return s;
}

}  // namespace settings
