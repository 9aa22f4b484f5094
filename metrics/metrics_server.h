// Serves a Registry at GET /metrics in the Prometheus text format over plain HTTP, on a thread of
// libmicrohttpd's own, and the program's health for supervisors and load balancers: /healthz
// answers 200 "ok" while the program runs, /readyz 200 "ready" when it can do its work and 503
// with a one-line reason when it cannot. Anything else is answered 404 (other paths) or 405
// (other methods).
//
//   metrics::MetricsServer server("127.0.0.1", 9100, metrics::Registry::global(),
//                                 [] { return health.not_ready_reason(); });
//   server.port();  // the bound port, also when 0 asked for any free one
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "metrics/registry.h"

namespace metrics {

// Why the program cannot do its work now, in one line; empty when it can. Called on the server's
// thread for every /readyz.
using NotReady = std::function<std::string()>;

class MetricsServer {
 public:
  // Listens on `host` (a numeric IPv4 or IPv6 address) and `port`. Throws std::runtime_error
  // saying why when it cannot. `registry` must outlive the server; without `not_ready` the
  // program is always ready.
  MetricsServer(const std::string& host, std::uint16_t port, const Registry& registry,
                NotReady not_ready = {});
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
