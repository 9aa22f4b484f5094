// How flowtap names an exporter, and the address it listens on. An IPv4 exporter heard on the
// dual-stack socket arrives as ::ffff:a.b.c.d and is named a.b.c.d, as it was named when flowtap
// listened on IPv4 only: its stored rows, saved templates, shares, allow-list entries, log lines
// and metrics keep one name whichever socket heard it. IPv6 exporters are named in RFC 5952 text.
//
//   ClientAddress c = exporter_of(sender);          // {"192.0.2.7", 2055} or {"2001:db8::7", 2055}
//   ListenAddress a = listen_address("::", 2055);   // dual stack; throws on a name of no address
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>

#include "store/client_address.h"

namespace collector {

// RFC 5952 text of an IPv6 address: lower case, leading zeros dropped, the longest run (the first
// of equal ones) of two or more zero groups as "::". IPv4-mapped addresses end in dotted form.
std::string ipv6_text(const std::array<std::uint8_t, 16>& address);

// The name and port of the sender of a datagram (AF_INET or AF_INET6).
store::ClientAddress exporter_of(const sockaddr_storage& sender);

// Where the socket binds. `dual_stack`: an IPv6 socket on the unspecified address that also takes
// IPv4 (IPV6_V6ONLY off).
struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET;
  bool dual_stack = false;
};

// The address of `host` (an IPv4 or IPv6 literal, "::" for both families, or a name that
// resolves) and `port`. Throws std::runtime_error saying why when there is none.
ListenAddress listen_address(const std::string& host, std::int64_t port);

// The same address as IPv4 only, for a system without IPv6: 0.0.0.0 in place of ::.
ListenAddress ipv4_fallback(const ListenAddress& dual);

// "192.0.2.7:2055", "[2001:db8::7]:2055": a host and port as the start line shows them.
std::string host_and_port(const std::string& host, std::int64_t port);

}  // namespace collector
