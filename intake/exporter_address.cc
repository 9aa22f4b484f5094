/*
 * Turns the addresses sockets report into exporter names, and a host and port into an address to
 * bind. A sender goes through exporter_of, which writes an IPv4-mapped address in plain dotted
 * form and leaves other IPv6 ones to ipv6_text. For listening, listen_address resolves the host,
 * and ipv4_fallback builds the IPv4 wildcard with the same port. Ports are in network byte order
 * inside the socket structures and in host order outside them.
 */
#include "intake/exporter_address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace collector {
namespace {

bool is_v4_mapped(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::array<std::uint8_t, 12> kPrefix = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.data(), kPrefix.data(), kPrefix.size()) == 0;
}

std::string dotted(const void* four) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, four, text, sizeof(text));
  return text;
}

}  // namespace

std::string ipv6_text(const std::array<std::uint8_t, 16>& a) {
  if (is_v4_mapped(a)) return "::ffff:" + dotted(a.data() + 12);
  std::array<unsigned, 8> groups{};
  // The high byte comes first: 0x20 and 0x01 make the group 0x2001.
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = (a[2 * i] << 8) | a[2 * i + 1];
  // The longest run of zero groups, the first of equal ones; a single zero group stays "0".
  int best = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Only a strictly longer run replaces the best, so in 2001:db8:0:0:1:0:0:1 the run at group 2
    // stays ahead of the one at group 5. Starting from a length of 1 rules out single zeros.
    if (j - i > best_length) best = i, best_length = j - i;
    // A nonzero group leaves j at i, so the step of one is what keeps the loop moving.
    i = j == i ? i + 1 : j;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      text += "::";
      // One less than the run, as the loop's own increment takes the last step.
      i += best_length - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    char group[5];
    std::snprintf(group, sizeof(group), "%x", groups[i]);
    text += group;
  }
  return text;
}

store::ClientAddress exporter_of(const sockaddr_storage& sender) {
  if (sender.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(sender);
    std::array<std::uint8_t, 16> a{};
    std::memcpy(a.data(), &v6.sin6_addr, a.size());
    return {is_v4_mapped(a) ? dotted(a.data() + 12) : ipv6_text(a), ntohs(v6.sin6_port)};
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(sender);
  return {dotted(&v4.sin_addr), ntohs(v4.sin_port)};
}

ListenAddress listen_address(const std::string& host, std::int64_t port) {
  // Checked before the cast to 16 bits below, which would turn 65536 into port 0.
  if (port < 0 || port > 65535) throw std::runtime_error("bind(): port must be 0-65535.");
  const std::string name = host.empty() ? "::" : host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // No service is passed, so the port is filled in afterwards, by family.
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    throw std::runtime_error("--host " + name + " names no address to listen on ([Errno " +
                             std::to_string(rc) + "] " + gai_strerror(rc) + ")");
  }
  ListenAddress out;
  // The first result is used, and copied because freeaddrinfo releases the list.
  std::memcpy(&out.address, found->ai_addr, found->ai_addrlen);
  out.length = found->ai_addrlen;
  out.family = found->ai_family;
  freeaddrinfo(found);
  const auto p = htons(static_cast<std::uint16_t>(port));
  if (out.family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out.address);
    v6.sin6_port = p;
    out.dual_stack = IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr);
  } else {
    reinterpret_cast<sockaddr_in&>(out.address).sin_port = p;
  }
  return out;
}

ListenAddress ipv4_fallback(const ListenAddress& dual) {
  ListenAddress out;
  auto& v4 = reinterpret_cast<sockaddr_in&>(out.address);
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_ANY);
  // Copied without conversion, since both fields are in network byte order.
  v4.sin_port = reinterpret_cast<const sockaddr_in6&>(dual.address).sin6_port;
  out.length = sizeof(sockaddr_in);
  return out;
}

std::string host_and_port(const std::string& host, std::int64_t port) {
  // A colon marks an IPv6 literal, which needs brackets to set its own colons apart from the
  // port's.
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace collector
