/*
 * Turns the TCP and TLS keys of the ini file into one TcpIntakeSettings, throwing at the first
 * wrong value. The numbers are checked whether or not TLS is set. The three file names are then
 * judged together, and the files are loaded last, once the names and the port agree.
 */
#include "collector/tcp_settings.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "settings/setting_values.h"
#include "settings/settings.h"

namespace collector {
namespace {

using settings::kSection;
using settings::SettingsError;

// A missing key and an empty value look the same to the caller: not set.
std::string optional_text(const settings::IniFile& file, const char* key) {
  return file.has(kSection, key) ? file.get(kSection, key) : std::string();
}

std::size_t read_connections(const settings::IniFile& file, const char* key,
                             std::size_t otherwise) {
  if (!file.has(kSection, key)) return otherwise;
  const std::string text = file.get(kSection, key);
  // The order matters: std::stoul sees only one to four digits, so it cannot throw. '0012' gives
  // 12; '0000', '1025' and the five characters of '01024' are refused.
  if (text.empty() || text.size() > 4 ||
      text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) == 0 ||
      std::stoul(text) > kMostTcpConnections) {
    throw SettingsError("'" + std::string(key) + "' must be a whole number from 1 to " +
                        std::to_string(kMostTcpConnections) + ", not '" + text + "'");
  }
  return std::stoul(text);
}

}  // namespace

TcpIntakeSettings read_tcp_settings(const settings::IniFile& file) {
  TcpIntakeSettings tcp;
  tcp.port = settings::read_port(file, "IpfixTcpPort");
  tcp.connections = read_connections(file, "TcpConnections", tcp.connections);
  tcp.connections_per_exporter =
      read_connections(file, "TcpConnectionsPerExporter", tcp.connections_per_exporter);
  tcp.idle_seconds = settings::read_seconds(file, "TcpIdleSeconds", tcp.idle_seconds);
  if (tcp.idle_seconds < 1 || tcp.idle_seconds > kMostTcpIdleSeconds) {
    throw SettingsError("'TcpIdleSeconds' must be from 1 to " +
                        std::to_string(static_cast<long>(kMostTcpIdleSeconds)) + " seconds");
  }
  tcp.tls_files = {optional_text(file, "IpfixTlsCertFile"), optional_text(file, "IpfixTlsKeyFile"),
                   optional_text(file, "IpfixTlsClientCaFile")};
  const TlsFiles& f = tcp.tls_files;
  // A client CA alone counts as asking for TLS, so it fails the next check rather than being
  // ignored.
  const bool any = !f.cert.empty() || !f.key.empty() || !f.client_ca.empty();
  if (!any) return tcp;
  if (f.cert.empty() || f.key.empty()) {
    throw SettingsError(
        "'IpfixTlsCertFile' and 'IpfixTlsKeyFile' are set together (with "
        "'IpfixTlsClientCaFile' or without), not one alone");
  }
  if (!tcp.port) throw SettingsError("the TLS files are set but 'IpfixTcpPort' is not");
  try {
    tcp.tls = TlsServer::load(f);
  } catch (const std::runtime_error& e) {
    // Rethrown with the same text, so a bad TLS file reaches the caller as a settings error.
    throw SettingsError(e.what());
  }
  return tcp;
}

}  // namespace collector
