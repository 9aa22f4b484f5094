#include "collector/sflow_intake.h"

#include "common/logger.h"
#include "intake/exporter_address.h"

namespace collector {
namespace {

// Writes the start line before the socket is bound, so it stands before a bind failure.
const std::string& announced(const std::string& host, std::int64_t port) {
  common::log::info("Starting the sFlow listener on " + host_and_port(host, port));
  return host;
}

}  // namespace

SflowIntake::SflowIntake(const std::string& host, std::int64_t port,
                         common::BoundedQueue<RawPacket>& queue, const common::Clock& clock,
                         DatagramCounts& counts, ExporterFilter allowed)
    : server_(announced(host, port), port, queue, clock, counts, std::move(allowed)) {
  if (port == 0)
    common::log::info("The sFlow listener took port " + std::to_string(server_.port()));
  thread_.start([this] { server_.serve_forever(); });
}

SflowIntake::~SflowIntake() {
  shutdown();
  server_.close();
}

void SflowIntake::shutdown() {
  server_.shutdown();
  thread_.join();
}

}  // namespace collector
