// Tells an exporter's restart from datagrams that merely arrive out of order, from the clock in
// each version 9 header: the uptime (time since boot) and the export time. A late datagram has
// both older, so the boot time they give (export time minus uptime) stays put. After a restart
// the uptime has gone back while the export time has gone on, so the boot time jumps forward.
// A restart is both by more than kToleranceMs; a jump of one uptime wrap (2^32 ms) is no restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/fair_recent_table.h"
#include "decoder/flow_record.h"

namespace collector {

class ExporterRestarts {
 public:
  // More than any reordering or delay in an export path, and than the export time's one-second
  // steps.
  static constexpr std::int64_t kToleranceMs = 60'000;
  // Exporters (address and source ID) whose clocks are followed; past it the address that has
  // the most loses the one it sent least recently.
  static constexpr std::size_t kMaxExporters = 16384;

  // Looks at one version 9 datagram's header; true when it shows that its exporter restarted
  // since the last datagram seen from it.
  bool restarted(const std::string& exporter, const decoder::ExportHeader& header);

  // One exporter's clock as last seen, in the form flowtap keeps across its own restart, so that
  // an exporter that rebooted meanwhile is noticed at its first datagram.
  struct Kept {
    std::string exporter;
    std::uint32_t source_id;
    std::uint32_t uptime_ms;
    std::int64_t boot_ms;  // export time minus uptime
  };
  std::vector<Kept> kept() const;
  // Takes a kept clock as the last seen (before any datagram: the table may be full otherwise).
  void restore(const Kept& clock);

 private:
  struct Clock {
    std::uint32_t uptime_ms;
    std::int64_t boot_ms;  // export time minus uptime
    std::uint32_t source_id;
  };
  common::FairRecentTable<std::string, Clock> clocks_{kMaxExporters};  // by address/source ID
};

}  // namespace collector
