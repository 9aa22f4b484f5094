// What the TCP listener counts of its connections, beside what it counts of the messages as
// datagrams (DatagramCounts): connections accepted, refused by cause, closed by cause, and open.
// flowtap keeps them in its metrics registry and its table per exporter.
#pragma once

#include <cstddef>
#include <string>

namespace collector {

// Why a connection was refused: at accept (not in AllowedExporters, TcpConnections reached) or
// in its TLS handshake (the exporter's certificate; any other failure, or one that took too long).
enum class Refusal { kNotAllowed, kLimit, kCertificate, kHandshake };
inline constexpr std::size_t kRefusals = static_cast<std::size_t>(Refusal::kHandshake) + 1;

// Why an accepted connection ended: its exporter closed it, it was idle for TcpIdleSeconds, its
// stream was not IPFIX, or flowtap stopped.
enum class StreamEnd { kPeer, kIdle, kMalformed, kStop };
inline constexpr std::size_t kStreamEnds = static_cast<std::size_t>(StreamEnd::kStop) + 1;

// Called from the TCP listener's thread; an implementation is safe across threads.
class StreamCounts {
 public:
  virtual ~StreamCounts() = default;
  virtual void accepted(const std::string& exporter) = 0;
  virtual void refused(Refusal cause, const std::string& exporter) = 0;
  virtual void ended(StreamEnd cause, const std::string& exporter) = 0;
  // Connections open now (TLS handshakes included).
  virtual void open(std::size_t connections) = 0;
};

}  // namespace collector
