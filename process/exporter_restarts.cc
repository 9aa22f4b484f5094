/*
 * Keeps one clock per exporter address and source ID and compares each header with it; the first
 * header of a key only fills the entry. kept and restore carry the same clocks out and back in, so
 * a restored entry takes part in the next comparison like an observed one.
 */
#include "process/exporter_restarts.h"

#include <cstdlib>

namespace collector {

namespace {

std::string key_of(const std::string& exporter, std::uint32_t source_id) {
  return exporter + "/" + std::to_string(source_id);
}

}  // namespace

std::vector<ExporterRestarts::Kept> ExporterRestarts::kept() const {
  std::vector<Kept> kept;
  kept.reserve(clocks_.size());
  clocks_.for_each([&](const std::string&, const std::string& exporter, const Clock& c) {
    kept.push_back({exporter, c.source_id, c.uptime_ms, c.boot_ms});
  });
  return kept;
}

void ExporterRestarts::restore(const Kept& clock) {
  clocks_.find_or_add(key_of(clock.exporter, clock.source_id), clock.exporter).first =
      Clock{clock.uptime_ms, clock.boot_ms, clock.source_id};
}

bool ExporterRestarts::restarted(const std::string& exporter, const decoder::ExportHeader& header) {
  const std::string key = key_of(exporter, header.source_id);
  const Clock now{header.uptime_ms, std::int64_t{header.export_secs} * 1000 - header.uptime_ms,
                  header.source_id};
  auto [last, added] = clocks_.find_or_add(key, exporter);
  if (added) {
    last = now;
    return false;
  }
  constexpr std::int64_t kWrapMs = std::int64_t{1} << 32;
  const std::int64_t boot_moved = now.boot_ms - last.boot_ms;
  const bool uptime_back = std::int64_t{now.uptime_ms} + kToleranceMs < last.uptime_ms;
  // In the wrap test the uptime falls from 4,294,963,200 to 5,000 while the export time gains
  // 9,000 ms: the boot time moves by 4,294,967,200, only 96 short of 2^32, so it is no restart.
  const bool wrapped = std::llabs(boot_moved - kWrapMs) <= kToleranceMs;
  const bool restart = uptime_back && boot_moved > kToleranceMs && !wrapped;
  // A late datagram leaves the clock as it was.
  if (restart || wrapped || now.uptime_ms >= last.uptime_ms) last = now;
  return restart;
}

}  // namespace collector
