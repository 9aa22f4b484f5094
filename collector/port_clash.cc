#include "collector/port_clash.h"

#include <cstring>
#include <optional>
#include <stdexcept>

#include "intake/exporter_address.h"

namespace collector {
namespace {

std::optional<ListenAddress> resolved(const std::string& host) {
  try {
    return listen_address(host, 0);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

bool unspecified(const ListenAddress& a) {
  if (a.family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(a.address).sin6_addr);
  }
  return reinterpret_cast<const sockaddr_in&>(a.address).sin_addr.s_addr == htonl(INADDR_ANY);
}

// Whether sockets bound to `a` and `b` on one port would take the same port: "::" takes every
// address of both families, 0.0.0.0 every IPv4 address.
bool overlap(const ListenAddress& a, const ListenAddress& b) {
  if (a.dual_stack || b.dual_stack) return true;
  if (a.family != b.family) return false;
  if (unspecified(a) || unspecified(b)) return true;
  if (a.family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a.address).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b.address).sin6_addr,
                       sizeof(in6_addr)) == 0;
  }
  return reinterpret_cast<const sockaddr_in&>(a.address).sin_addr.s_addr ==
         reinterpret_cast<const sockaddr_in&>(b.address).sin_addr.s_addr;
}

}  // namespace

std::vector<std::string> port_clashes(const FlowtapSettings& read, const std::string& host,
                                      std::int64_t port) {
  std::vector<std::string> lines;
  // Both UDP sockets bind on --host.
  if (const auto sflow = read.limits.sflow_port; sflow && *sflow != 0 && *sflow == port) {
    lines.push_back("'SflowPort' " + std::to_string(*sflow) +
                    " is the NetFlow port (Port or --port): one socket cannot take both");
  }
  // The IPFIX listener binds on --host, the metrics server on MetricsHost.
  const auto tcp = read.tcp.port;
  const auto metrics = read.config.metrics_port;
  if (tcp && metrics && *tcp != 0 && *tcp == *metrics) {
    const auto a = resolved(host);
    const auto b = resolved(read.config.metrics_host);
    if (a && b && overlap(*a, *b)) {
      lines.push_back("'IpfixTcpPort' " + std::to_string(*tcp) +
                      " is the CollectorMetricsPort too: one TCP port cannot take both");
    }
  }
  return lines;
}

}  // namespace collector
