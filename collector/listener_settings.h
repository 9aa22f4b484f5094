// The listener's limits from the settings file's optional entries (settings::kLimitKeys), each a
// whole number of MiB (or of templates); entries not set keep their defaults.
//
//   ListenerLimits limits = listener_limits({{"InputQueueMiB", "32"}});
#pragma once

#include <map>
#include <string>

#include "collector/netflow_listener.h"

namespace collector {

// Throws std::invalid_argument naming the entry when a value is not a whole number from 1 to
// 1048576, or a per-exporter share is larger than its whole.
ListenerLimits listener_limits(const std::map<std::string, std::string>& entries);

}  // namespace collector
