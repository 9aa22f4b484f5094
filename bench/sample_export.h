// What the storing and reading benchmarks store: exports of 24 flows of about 20 fields each, as
// a busy NetFlow v9 exporter sends them.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "decoder/flow_record.h"

namespace bench {

using namespace std::string_literals;

// `extra`: each flow also has the elements without a column that softflowd's IPFIX sends beside
// the columns (flowEndReason, icmpTypeCodeIPv6, flowEndMilliseconds), as decoded with
// ExtraFields = yes.
inline decoder::ExportPacket sample_export(bool extra = false) {
  decoder::ExportPacket p;
  p.header.version = 9;
  p.header.count = 24;
  for (int i = 0; i < 24; ++i) {
    decoder::FlowRecord r;
    r.set("IPV4_SRC_ADDR", "192.0.2." + std::to_string(i));
    r.set("IPV4_DST_ADDR", "198.51.100." + std::to_string(i));
    for (const char* name :
         {"IN_BYTES", "IN_PKTS", "FIRST_SWITCHED", "LAST_SWITCHED", "INPUT_SNMP", "OUTPUT_SNMP",
          "DIRECTION", "L4_SRC_PORT", "L4_DST_PORT", "PROTOCOL", "TCP_FLAGS", "IP_PROTOCOL_VERSION",
          "SRC_TOS", "SRC_MASK", "DST_MASK", "SRC_AS", "DST_AS", "IPV4_NEXT_HOP"}) {
      if (std::string(name) == "IPV4_NEXT_HOP")
        r.set(name, "0.0.0.0"s);
      else
        r.set(name, std::uint64_t(1000 + i));
    }
    if (extra) {
      r.extra.add(136, std::nullopt, "\x02"s);
      r.extra.add(139, std::nullopt, "\0\0"s);
      r.extra.add(153, std::nullopt, "\0\0\x01\x8b\xcf\xe5\x68"s + static_cast<char>(i));
    }
    p.flows.push_back(std::move(r));
  }
  return p;
}

// Silences the statement lines while storing: the benchmark measures the database.
struct QuietStdout {
  QuietStdout() { saved = dup(1), std::freopen("/dev/null", "w", stdout); }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
  int saved;
};

}  // namespace bench
