// The UDP intake: an IPv4 socket bound at construction, and a serving loop that reads datagrams
// in batches and hands each to QueuingRequestHandler, which stamps it and queues it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "collector/packets.h"
#include "common/bounded_queue.h"
#include "common/clock.h"

namespace collector {

// The largest datagram that is decoded; longer ones are dropped, never decoded cut short.
inline constexpr std::size_t kMaxDatagram = 8192;

// Stamps one datagram with its receipt time and exporter and puts it on the queue.
class QueuingRequestHandler {
 public:
  QueuingRequestHandler(std::string data, ClientAddress client_address, common::BoundedQueue<RawPacket>& queue,
                        const common::Clock& clock)
      : data_(std::move(data)), client_address_(std::move(client_address)), queue_(queue), clock_(clock) {}
  void handle();

 private:
  std::string data_;
  ClientAddress client_address_;
  common::BoundedQueue<RawPacket>& queue_;
  const common::Clock& clock_;
};

class QueuingUDPListener {
 public:
  // Binds (host, port) at once, without address reuse; throws std::runtime_error with the
  // system's message when it cannot.
  QueuingUDPListener(const std::string& host, std::int64_t port, common::BoundedQueue<RawPacket>& queue,
                     const common::Clock& clock);
  ~QueuingUDPListener();
  QueuingUDPListener(const QueuingUDPListener&) = delete;
  QueuingUDPListener& operator=(const QueuingUDPListener&) = delete;

  // Runs on the intake thread until `shutdown`; waits at most 0.5 s at a time.
  void serve_forever();
  // Asks the serving loop to stop and waits until it has.
  void shutdown();
  // Releases the socket.
  void close();

  std::uint16_t port() const;
  // Datagrams the kernel dropped on this socket since the last call (its receive buffer was
  // full). Called from one thread only.
  std::size_t take_kernel_drops();

 private:
  void read_ready_datagrams();

  int socket_ = -1;
  int wake_ = -1;  // eventfd that ends a wait at once on shutdown
  common::BoundedQueue<RawPacket>& queue_;
  const common::Clock& clock_;
  std::atomic<bool> shutdown_requested_{false};
  std::uint32_t kernel_drops_reported_ = 0;
  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool serving_ = false;
};

}  // namespace collector
