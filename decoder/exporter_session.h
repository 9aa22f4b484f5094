// The keys that scope an exporter's state: an IPFIX transport session ("192.0.2.7:4739",
// "[2001:db8::7]:4739", a TCP connection "192.0.2.7:50123/tcp1") has templates of its own, while
// what an exporter may hold is counted per address, so that one sender cannot take a share for
// every source port it sends from.
#pragma once

#include <cstdint>
#include <string>

namespace decoder {

// The session key of an IPFIX exporter's `address` (its text) and source port.
inline std::string session_of(const std::string& address, std::uint16_t port) {
  const bool ipv6 = address.find(':') != std::string::npos;
  return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// The session key of a TCP connection from `address` and `port`, numbered `stream` by the
// listener: numbered, so that a later connection from the same port never meets the templates
// of an earlier one, nor a UDP session's.
inline std::string stream_session_of(const std::string& address, std::uint16_t port,
                                     std::uint64_t stream) {
  return session_of(address, port) + "/tcp" + std::to_string(stream);
}

// Whether a key is a TCP connection's: its templates end with it and are never kept.
inline bool is_stream_session(const std::string& key) {
  return key.find("/tcp") != std::string::npos;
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
