// The values a program takes from "config.ini": all text, converted by whoever uses them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "settings/ini_file.h"
#include "settings/problems.h"

namespace settings {

inline constexpr const char* kSettingsFile = "config.ini";
inline constexpr const char* kSection = "DEFAULT";

// flowtap's optional memory limits, each a whole number (of MiB, or of templates).
inline constexpr const char* kLimitKeys[] = {"InputQueueMiB",
                                             "InputQueueMiBPerExporter",
                                             "ParkedMiB",
                                             "ParkedMiBPerExporter",
                                             "OutputQueueMiB",
                                             "TemplateStoreMiB",
                                             "TemplateStoreMiBPerExporter",
                                             "TemplatesPerExporter"};

struct Settings {
  std::string organization_id;
  std::string port;
  std::string end_point;   // flowpost only
  std::string auth_token;  // flowpost only
  std::string ca_file;     // flowpost only, optional: authorities to trust instead of the system's
  bool echo_statements = true;  // flowtap, optional "EchoStatements": a line per stored flow
  // Both, optional "ExtraFields": flowtap keeps the elements without a column in netflow_extra,
  // flowpost sends them as the payload's "extra".
  bool extra_fields = false;
  // Optional: "CollectorMetricsPort" (flowtap) or "UploaderMetricsPort" (flowpost); unset: no
  // /metrics. Served on "MetricsHost", 127.0.0.1 unless given.
  std::optional<std::uint16_t> metrics_port;
  std::string metrics_host = "127.0.0.1";
  double stats_seconds = 60;  // optional "StatsSeconds": between stats lines, 0: none
  std::map<std::string, std::string> limits;  // flowtap only: the kLimitKeys that are set
  std::string allowed_exporters;              // flowtap only, optional: empty allows every exporter
};

// flowtap's settings: "OrganizationId" then "Port", and the optional "EchoStatements",
// "ExtraFields", limits and "AllowedExporters". Throws SettingsError naming a missing or malformed
// key.
Settings read_collector_settings(const IniFile& file);
// The same, each missing or malformed key added to `problems` and the reading going on.
Settings read_collector_settings(const IniFile& file, Problems& problems);

// flowpost's settings: "OrganizationId", "Port", "EndPoint", "AuthToken", in this order, and the
// optional "CaFile". "AuthToken" is optional for a Kafka EndPoint (kafka:// or kafkas://).
Settings read_uploader_settings(const IniFile& file);
Settings read_uploader_settings(const IniFile& file, Problems& problems);

}  // namespace settings
