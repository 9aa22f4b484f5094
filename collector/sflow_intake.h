// flowtap's second UDP socket, for sFlow (the setting SflowPort): bound at construction on the
// same host as the NetFlow port (the same dual-stack rules), it reads with its own intake thread
// into the same input queue, with the same allow-list, budgets and drop counts. Every datagram,
// on either port, is decoded by what its header says it is.
//
//   SflowIntake sflow("::", 6343, input, clock, counts, allowed);  // binds, reads from here on
//   log::write(sflow.server().take_lines());
//   sflow.shutdown();
#pragma once

#include <cstdint>
#include <string>

#include "common/worker_thread.h"
#include "intake/udp_listener.h"

namespace collector {

class SflowIntake {
 public:
  // Writes the start line, binds (throws std::runtime_error naming the port when it cannot) and
  // starts reading. `queue`, `clock` and `counts` must outlive the intake.
  SflowIntake(const std::string& host, std::int64_t port, common::BoundedQueue<RawPacket>& queue,
              const common::Clock& clock, DatagramCounts& counts, ExporterFilter allowed);
  // Stops reading, if not done yet, and releases the socket.
  ~SflowIntake();
  SflowIntake(const SflowIntake&) = delete;
  SflowIntake& operator=(const SflowIntake&) = delete;

  // Stops reading once what the socket holds is read; waits for the intake thread.
  void shutdown();
  // The socket and its serving loop: lines and kernel drops for the processing thread.
  QueuingUDPListener& server() { return server_; }
  std::uint16_t port() const { return server_.port(); }

 private:
  QueuingUDPListener server_;
  common::WorkerThread thread_;
};

}  // namespace collector
