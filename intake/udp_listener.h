// The UDP intake: an IPv4 socket bound at construction, and a serving loop that reads datagrams
// in batches into one reused area, drops those from exporters not allowed and those too long, and
// hands each other, copied once into a block of the datagram pool, to QueuingRequestHandler,
// which stamps it and queues it. After a read it lets datagrams gather for a millisecond, so that
// a flood is read in large batches rather than a wakeup for every few. Nothing on this path takes
// memory from the heap while the pool has blocks, so a flood costs the intake thread little more
// than the reads. The intake thread writes no log line about what it drops: it keeps the lines, a
// few of each kind per report period, and counts the rest, for the processing thread to write.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/bounded_queue.h"
#include "common/clock.h"
#include "common/line_limit.h"
#include "common/logger.h"
#include "intake/datagram_counts.h"
#include "intake/exporter_filter.h"
#include "intake/packets.h"

namespace collector {

// The largest datagram that is decoded; longer ones are dropped, never decoded cut short.
inline constexpr std::size_t kMaxDatagram = 8192;

// Stamps one datagram with its receipt time and exporter and puts it on the queue.
class QueuingRequestHandler {
 public:
  // `queue`, `clock` and `counts` must outlive the handler (it lives for one datagram).
  QueuingRequestHandler(DatagramBytes data, ClientAddress client_address,
                        common::BoundedQueue<RawPacket>& queue, const common::Clock& clock,
                        DatagramCounts& counts)
      : data_(std::move(data)),
        client_address_(std::move(client_address)),
        queue_(queue),
        clock_(clock),
        counts_(counts) {}
  void handle();

 private:
  DatagramBytes data_;
  ClientAddress client_address_;
  common::BoundedQueue<RawPacket>& queue_;
  const common::Clock& clock_;
  DatagramCounts& counts_;
};

class QueuingUDPListener {
 public:
  // Lines about dropped datagrams of each kind per report period.
  static constexpr std::size_t kLinesPerPeriod = 20;

  // Binds (host, port) at once, without address reuse; throws std::runtime_error with the
  // system's message when it cannot. `queue`, `clock` and `counts` (what is read and dropped)
  // must outlive the listener (the NetFlowListener that owns it declares them first).
  QueuingUDPListener(const std::string& host, std::int64_t port,
                     common::BoundedQueue<RawPacket>& queue, const common::Clock& clock,
                     DatagramCounts& counts, ExporterFilter allowed = {});
  ~QueuingUDPListener();
  QueuingUDPListener(const QueuingUDPListener&) = delete;
  QueuingUDPListener& operator=(const QueuingUDPListener&) = delete;

  // Runs on the intake thread until `shutdown`; waits at most 0.5 s at a time.
  void serve_forever();
  // Asks the serving loop to stop and waits until it has read what the socket held.
  void shutdown();
  // Releases the socket.
  void close();

  std::uint16_t port() const;
  // Datagrams the kernel dropped on this socket since the last call (its receive buffer was
  // full). Called from one thread only.
  std::size_t take_kernel_drops();
  // Lines about datagrams dropped since the last call. Called from one thread only.
  std::vector<common::LogLine> take_lines();
  // Ends a report period: lines that count the drops not written in it.
  std::vector<common::LogLine> end_period();

 private:
  struct ReadPass {
    std::size_t read = 0;  // datagrams read
    bool emptied = false;  // the socket held no more
  };
  ReadPass read_ready_datagrams(int rounds);
  void raise_priority();
  // Keeps a line for the processing thread to write.
  void keep(common::LogLine line);
  // Keeps a line about a dropped datagram, while `limit` admits one.
  void note(common::LineLimit& limit, const std::function<std::string()>& line);

  int socket_ = -1;
  int wake_ = -1;  // eventfd that ends a wait at once on shutdown
  common::BoundedQueue<RawPacket>& queue_;
  const common::Clock& clock_;
  DatagramCounts& counts_;
  std::atomic<bool> shutdown_requested_{false};
  std::uint32_t kernel_drops_reported_ = 0;
  const ExporterFilter allowed_;
  std::mutex notes_mutex_;  // guards the lines and limits below, between intake and processing
  std::atomic<bool> has_lines_{false};
  std::vector<common::LogLine> lines_;
  common::LineLimit oversized_{kLinesPerPeriod};
  common::LineLimit refused_{kLinesPerPeriod};
  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool serving_ = false;
};

}  // namespace collector
