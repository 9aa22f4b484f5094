// The fixed header of a NetFlow version 9 datagram (RFC 3954 section 5.1), read on its own so the
// caller can look at the exporter's clock before the datagram is decoded. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace decoder {

struct V9Header {
  std::uint32_t sys_uptime_ms;  // time since the exporter booted
  std::uint32_t unix_secs;      // the exporter's clock when it sent the datagram
  std::uint32_t sequence;
  std::uint32_t source_id;
};

// The header of a version 9 datagram; nullopt for any other version or a datagram too short.
std::optional<V9Header> read_v9_header(std::string_view data);

}  // namespace decoder
