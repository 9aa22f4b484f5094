// flowtap's figures of its IPFIX connections over TCP and TLS, in the process's metrics registry
// and the table per exporter: open, accepted, refused by cause, ended by cause. The TCP listener
// counts into them through StreamCounts.
#pragma once

#include <string>

#include "intake/stream_counts.h"
#include "metrics/registry.h"

namespace collector {

// Counts into metrics::Registry::global() and exporter_figures(), which live until the process
// ends.
StreamCounts& connection_counts();

// "; TCP connections: 2 open, 5 accepted; refused: not_allowed 1, limit 0, certificate 1,
// handshake 0; closed as malformed 1": the stats line's part about connections.
std::string connection_stats(const metrics::Registry& registry = metrics::Registry::global());

}  // namespace collector
