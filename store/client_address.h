// The exporter of a datagram, as the socket reports the sender.
#pragma once

#include <cstdint>
#include <string>

namespace store {

struct ClientAddress {
  std::string host;  // IPv4 address as dotted text
  std::uint16_t port;
};

}  // namespace store
