// flowtap's settings: the listener's limits from the settings file's optional entries
// (settings::kLimitKeys), each a whole number of MiB (or of templates), entries not set keeping
// their defaults; and the whole file read into what flowtap runs with.
//
//   ListenerLimits limits = listener_limits({{"InputQueueMiB", "32"}});
//   FlowtapSettings settings = read_flowtap_settings(settings::kSettingsFile);
#pragma once

#include <map>
#include <string>
#include <vector>

#include "collector/netflow_listener.h"
#include "collector/tcp_settings.h"
#include "intake/exporter_filter.h"
#include "settings/settings.h"

namespace collector {

// Throws std::invalid_argument naming the entry when a value is not a whole number from 1 to
// 1048576, or a per-exporter share is larger than its whole.
ListenerLimits listener_limits(const std::map<std::string, std::string>& entries);

// The optional "SflowPort": the second UDP port flowtap listens on, for sFlow (unset: none; 0:
// any free port). Throws settings::SettingsError naming the key when it is not a port number.
std::optional<std::uint16_t> sflow_port_setting(const settings::IniFile& ini);

struct FlowtapSettings {
  settings::Settings config;
  ListenerLimits limits;  // ExtraFields is in them, as the processor's decoding option, and
                          // SflowPort
  ExporterFilter allowed;
  TcpIntakeSettings tcp;              // IPFIX over TCP and TLS (tcp_settings.h)
  std::vector<std::string> warnings;  // about keys the file has and flowtap does not know
  settings::IniFile ini;              // the file as read, for where each setting came from
};

// Reads `file`. Throws settings::SettingsError with the message to show after "flowtap: error: "
// when the file cannot be read or a value is wrong (a limit's or an allowed exporter's named
// after the file's path).
FlowtapSettings read_flowtap_settings(const std::string& file);
// The same, every problem of the file added to `problems` (one line each) and the reading going
// on where it can: what --check-config reports.
FlowtapSettings read_flowtap_settings(const std::string& file, settings::Problems& problems);

}  // namespace collector
