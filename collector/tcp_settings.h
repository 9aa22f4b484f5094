// flowtap's settings of IPFIX over TCP and TLS: IpfixTcpPort, TcpConnections,
// TcpConnectionsPerExporter, TcpIdleSeconds,
// IpfixTlsCertFile, IpfixTlsKeyFile and IpfixTlsClientCaFile, checked together (TLS needs the
// port, the key needs its certificate) and the TLS files loaded, so that a wrong file stops
// flowtap at start (and --check-config) rather than at the first exporter.
//
//   TcpIntakeSettings tcp = read_tcp_settings(ini);  // throws SettingsError
#pragma once

#include "intake/tcp_listener.h"
#include "settings/ini_file.h"

namespace collector {

inline constexpr std::size_t kMostTcpConnections = 1024;
inline constexpr double kMostTcpIdleSeconds = 86400;

// Throws settings::SettingsError naming the key and what is wrong.
TcpIntakeSettings read_tcp_settings(const settings::IniFile& file);

}  // namespace collector
