// The TCP intake for IPFIX (RFC 7011 section 10.4): a listening socket on the UDP socket's
// addresses, and one thread that accepts connections (AllowedExporters checked at accept, at most
// TcpConnections at once, TcpConnectionsPerExporter from one address), runs their TLS handshakes
// when TLS is set, reads each stream, cuts it into messages by their Length and offers each to the
// input queue as a RawPacket numbered with its connection. It never drops a message: while the
// queue, or the exporter's share of it, has no room, the connection is not read, and TCP's flow
// control slows its exporter down, while the other connections and the UDP intake go on. A
// connection holds at most one message of flowtap's memory (64 KiB), counted with the queued
// messages in the share of the input queue that TCP may take. A stream that is not IPFIX is closed,
// counted and reported; a connection idle for TcpIdleSeconds is closed, and so is a TLS handshake
// that has not ended within 10 s.
//
//   QueuingTcpListener tcp("::", settings, input, input_bytes / 2, clock, counts, streams);
//   thread.start([&] { tcp.serve_forever(); });
//   tcp.stop();                  // reads what the peers have sent, then closes
//   while (!tcp.drained()) ...;  // decode what comes meanwhile
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bounded_queue.h"
#include "common/clock.h"
#include "common/line_limit.h"
#include "common/logger.h"
#include "intake/address_slots.h"
#include "intake/datagram_counts.h"
#include "intake/exporter_filter.h"
#include "intake/packets.h"
#include "intake/stream_counts.h"
#include "intake/tcp_connection.h"
#include "intake/tls_server.h"

namespace collector {

// The TCP listener's settings: IpfixTcpPort, TcpConnections, TcpIdleSeconds and TLS.
struct TcpIntakeSettings {
  std::optional<std::uint16_t> port;  // unset: no TCP listener; 0: any free port
  std::size_t connections = 256;
  std::size_t connections_per_exporter = 16;  // from one address, whatever its ports
  double idle_seconds = 600;
  TlsFiles tls_files;                    // as set; empty names when TLS is off
  std::shared_ptr<const TlsServer> tls;  // loaded from tls_files: the listener speaks TLS only
};

class QueuingTcpListener {
 public:
  static constexpr double kHandshakeSeconds = 10;
  // A message whose block was taken (its header had come) must be whole within this long, or its
  // connection is closed: a peer that sends a byte now and then holds a block for no longer.
  static constexpr double kMessageSeconds = 30;
  // TLS handshakes under way at once: past it, connections wait in the backlog until one ends.
  // From one address: past it, a connection is refused, so that no peer holds all of them.
  static constexpr std::size_t kHandshakes = 32;
  static constexpr std::size_t kHandshakesPerAddress = 4;
  static constexpr std::size_t kLinesPerPeriod = 20;

  // Binds (host, *settings.port) and listens at once; throws std::runtime_error with the system's
  // message when it cannot. Queued messages and the blocks of messages being read take at most
  // `stream_bytes` (besides one message, so that none waits for good). `queue`, `clock`, `counts`
  // and `streams` must outlive the listener.
  QueuingTcpListener(const std::string& host, const TcpIntakeSettings& settings,
                     common::BoundedQueue<RawPacket>& queue, std::size_t stream_bytes,
                     const common::Clock& clock, DatagramCounts& counts, StreamCounts& streams,
                     ExporterFilter allowed = {});
  ~QueuingTcpListener();
  QueuingTcpListener(const QueuingTcpListener&) = delete;
  QueuingTcpListener& operator=(const QueuingTcpListener&) = delete;

  // Runs on the TCP thread until the connections are drained after `stop`, or `abandon`.
  void serve_forever();
  // Stops accepting; what each peer has already sent is read (TLS: until the session holds no
  // more) and queued, waiting for room as long as it takes, then the connections are closed.
  // Returns at once. Safe from another thread.
  void stop();
  // Closes every connection now, whatever it holds. Safe from another thread.
  void abandon();
  // After `stop`: every connection has been read out and closed, and serve_forever is ending.
  bool drained() const { return drained_; }

  std::uint16_t port() const { return port_; }
  bool tls() const { return settings_.tls != nullptr; }
  // Lines for the processing thread to write, and those that end a report period. Safe from
  // another thread.
  std::vector<common::LogLine> take_lines();
  std::vector<common::LogLine> end_period();

 private:
  using Connections = std::list<std::unique_ptr<TcpConnection>>;
  // A closed connection's end, waiting for room in the queue, with the connection's slot.
  struct PendingEnd {
    RawPacket end;
    AddressSlots::Slot slot;
  };

  // Accepts what waits, 64 at a time; false once none is left (or none can be
  // taken for now).
  bool accept_ready(int listener);
  // Why a connection from `peer` is refused at accept, or nullopt when it is taken.
  std::optional<std::pair<Refusal, std::string>> refusal(const sockaddr_storage& address,
                                                         const ClientAddress& peer) const;
  void refuse(int fd, const ClientAddress& peer, Refusal cause, const std::string& why);
  bool handshakes_full() const;
  // Reads a connection until it would block, pauses or has had its turn; false once it is to be
  // erased (closed, or refused in its handshake). Sets `more` when it has more to read at once.
  bool service(TcpConnection& c, bool& more);
  // Moves on from what the framer waits for (a block, or room for its message); false while it
  // must wait.
  bool move_on(TcpConnection& c);
  bool take_block(TcpConnection& c);
  bool queue_message(TcpConnection& c);
  void finish_handshake(TcpConnection& c);
  // Counts and reports a connection's end and queues it; the caller erases the connection.
  void close(TcpConnection& c, StreamEnd cause, const std::string& why);
  void queue_ends();
  void expire(common::Clock::Instant now);
  void begin_drain();
  bool drain_done(const TcpConnection& c) const;
  int poll_timeout(bool more) const;
  void keep(common::Level level, common::LineLimit* limit,
            const std::function<std::string()>& line);

  const TcpIntakeSettings settings_;
  common::BoundedQueue<RawPacket>& queue_;
  const std::size_t stream_bytes_;
  const common::Clock& clock_;
  DatagramCounts& counts_;
  StreamCounts& streams_;
  const ExporterFilter allowed_;
  int listener_ = -1;
  int wake_ = -1;  // eventfd: a stop or an abandon ends the wait at once
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> drained_{false};
  bool draining_ = false;  // the thread's own, from the stop on
  // The thread's own: the slots of the connections (and of their ends not yet queued) and of
  // their handshakes, which outlive both; connections, the blocks their framers hold, the ends
  // not yet queued.
  AddressSlots slots_;
  AddressSlots handshakes_;
  Connections connections_;
  std::uint64_t next_stream_ = 1;
  std::deque<PendingEnd> ends_;
  common::Clock::Instant accept_paused_until_{};
  std::mutex notes_mutex_;  // guards the lines and limits below, between TCP and processing
  std::atomic<bool> has_lines_{false};
  std::vector<common::LogLine> lines_;
  common::LineLimit connection_lines_{kLinesPerPeriod};
  common::LineLimit refused_lines_{kLinesPerPeriod};
  common::LineLimit malformed_lines_{kLinesPerPeriod};
};

}  // namespace collector
