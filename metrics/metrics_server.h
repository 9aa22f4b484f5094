// Serves a Registry at GET /metrics in the Prometheus text format over plain HTTP, on a thread of
// libmicrohttpd's own. Anything else is answered 404 (other paths) or 405 (other methods).
//
//   metrics::MetricsServer server("127.0.0.1", 9100, metrics::Registry::global());
//   server.port();  // the bound port, also when 0 asked for any free one
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "metrics/registry.h"

namespace metrics {

class MetricsServer {
 public:
  // Listens on `host` (a numeric IPv4 or IPv6 address) and `port`. Throws std::runtime_error
  // saying why when it cannot. `registry` must outlive the server.
  MetricsServer(const std::string& host, std::uint16_t port, const Registry& registry);
  ~MetricsServer();  // stops serving; waits for the answers in progress
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  struct Daemon;
  std::unique_ptr<Daemon> daemon_;
  std::uint16_t port_ = 0;
};

}  // namespace metrics
