// Every key that either program reads from the settings file, and the warnings about the others.
// Both programs read the one file, so a key of the other program is known to each: only a key
// that neither reads (a misspelling such as "AllowedExporter", which would leave the port open to
// every exporter) is warned about.
//
//   for (const std::string& line : unknown_key_warnings(ini)) log::warning(line);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "settings/ini_file.h"

namespace settings {

// Add a key here when a program starts reading it. flowtap's memory limits are known from
// kLimitKeys (settings.h).
inline constexpr std::string_view kKnownKeys[] = {
    // Both programs.
    "OrganizationId", "Port", "StatsSeconds", "MetricsHost", "ExtraFields",
    // flowtap.
    "EchoStatements", "CollectorMetricsPort", "AllowedExporters", "SflowPort",
    // flowtap, IPFIX over TCP and TLS.
    "IpfixTcpPort", "TcpConnections", "TcpConnectionsPerExporter", "TcpIdleSeconds",
    "IpfixTlsCertFile", "IpfixTlsKeyFile", "IpfixTlsClientCaFile",
    // flowpost.
    "EndPoint", "AuthToken", "CaFile", "UploaderMetricsPort", "Concurrency", "Compression",
    "EchoPayloads", "MaxConcurrency", "MaxRejections", "UploadBufferMiB", "RequestTimeoutSeconds",
    "KafkaConfigFile", "Proxy", "NoProxy", "ClientCertFile", "ClientKeyFile"};

// The unknown keys named one a line; the others are counted in one more line.
inline constexpr std::size_t kNamedUnknownKeys = 20;

// One line per key of the DEFAULT section that no program reads, in the order of their names:
// "config.ini: unknown key 'allowedexporter' is ignored (misspelled?)"; past kNamedUnknownKeys,
// one line "config.ini: 199980 more unknown keys are ignored".
std::vector<std::string> unknown_key_warnings(const IniFile& file);

}  // namespace settings
