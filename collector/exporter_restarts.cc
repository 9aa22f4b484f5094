/*
 * Tells an exporter's restart from a late datagram or an uptime wrap by comparing each header's
 * uptime and derived boot time with those last kept for that exporter and source ID.
 */
#include "collector/exporter_restarts.h"

#include <cstdlib>

namespace collector {

bool ExporterRestarts::restarted(const std::string& exporter, const decoder::ExportHeader& header) {
  const std::string key = exporter + "/" + std::to_string(header.source_id);
  const Clock now{header.uptime_ms, std::int64_t{header.export_secs} * 1000 - header.uptime_ms};
  auto [last, added] = clocks_.find_or_add(key, exporter);
  if (added) {
    last = now;
    return false;
  }
  constexpr std::int64_t kWrapMs = std::int64_t{1} << 32;
  const std::int64_t boot_moved = now.boot_ms - last.boot_ms;
  const bool uptime_back = std::int64_t{now.uptime_ms} + kToleranceMs < last.uptime_ms;
  // Uptime in 32-bit milliseconds wraps after about 49.7 days: it falls to near 0 and the derived
  // boot time jumps by 2^32 ms without a restart.
  const bool wrapped = std::llabs(boot_moved - kWrapMs) <= kToleranceMs;
  const bool restart = uptime_back && boot_moved > kToleranceMs && !wrapped;
  // A late datagram leaves the clock as it was.
  if (restart || wrapped || now.uptime_ms >= last.uptime_ms) last = now;
  return restart;
}

}  // namespace collector
