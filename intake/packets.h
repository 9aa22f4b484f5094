// What travels through the listener: received datagrams and decoded exports.
#pragma once

#include <cstdint>
#include <string>

#include "decoder/flow_record.h"
#include "intake/datagram_pool.h"
#include "store/client_address.h"
#include "store/extra_fields.h"

namespace collector {

using store::ClientAddress;

// One received datagram: receipt time (seconds since the epoch), exporter, bytes.
struct RawPacket {
  double ts;
  ClientAddress client;
  DatagramBytes data;
  bool retried = false;  // released after waiting for templates: its receipt was reported
  // A message read from a TCP connection: the connection's number (from 1, never reused while
  // flowtap runs), which scopes its templates; 0 for a datagram.
  std::uint64_t stream = 0;
  // No message: the connection `stream` has closed, so what it taught is forgotten.
  bool stream_end = false;
};

// Who a queued datagram or message counts against in the input queue's shares: the exporter's
// address, kept apart for its TCP connections, whose messages the queue holds and never drops.
inline std::string queue_owner(const RawPacket& packet) {
  return packet.stream ? packet.client.host + " tcp" : packet.client.host;
}

// A decoded export with the receipt time and exporter of its datagram.
struct ReceivedExport {
  double ts;
  ClientAddress client;
  decoder::ExportPacket export_packet;
  // Its flows' elements without a column as stored, when they have any: rendered on the
  // processing thread, which has time to spare, so that storing does not.
  store::RenderedExtras extras;
};

// "('192.0.2.7', 2055)": how log lines show an exporter.
inline std::string describe(const ClientAddress& client) {
  return "('" + client.host + "', " + std::to_string(client.port) + ")";
}

}  // namespace collector
