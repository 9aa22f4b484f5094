// The keys that scope an exporter's state: an IPFIX transport session ("192.0.2.7:4739",
// "[2001:db8::7]:4739") has templates of its own, while what an exporter may hold is counted per
// address, so that one sender cannot take a share for every source port it sends from.
#pragma once

#include <cstdint>
#include <string>

namespace decoder {

// The session key of an IPFIX exporter's `address` (its text) and source port.
inline std::string session_of(const std::string& address, std::uint16_t port) {
  const bool ipv6 = address.find(':') != std::string::npos;
  return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// The address a key names: a session key without its port; a version 9 key is an address
// already (IPv4 or IPv6 text, or a name) and stays whole.
inline std::string address_of(const std::string& key) {
  if (!key.empty() && key.front() == '[') {
    const auto end = key.rfind("]:");
    return end == std::string::npos ? key : key.substr(1, end - 1);
  }
  const auto colon = key.find(':');
  if (colon == std::string::npos || key.find(':', colon + 1) != std::string::npos) return key;
  return key.substr(0, colon);
}

}  // namespace decoder
