// The ports flowtap binds, compared before any of them is bound: two that would take the same
// socket are refused at start and by --check-config alike, each clash one line. Only UDP with UDP
// (Port or --port, SflowPort) and TCP with TCP (IpfixTcpPort, CollectorMetricsPort) can clash: a
// UDP and a TCP port of one number are two sockets. Port 0 (any free port) clashes with nothing.
//
//   for (const std::string& line : port_clashes(read, options.host, options.port)) ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collector/listener_settings.h"

namespace collector {

// What clashes among the ports of `read` and the NetFlow port `port` on `host` (the command
// line's --host and --port). An address that does not resolve is not compared: it is refused
// on its own.
std::vector<std::string> port_clashes(const FlowtapSettings& read, const std::string& host,
                                      std::int64_t port);

}  // namespace collector
