// Which exporters flowtap takes datagrams from: every one (the default), or those whose address
// lies in one of a list of addresses and CIDR prefixes, IPv4 and IPv6 (the AllowedExporters
// setting). Checked on the intake thread before a datagram is queued.
//
//   ExporterFilter allowed = ExporterFilter::parse("192.0.2.0/24, 2001:db8::/32");
//   allowed.allows("192.0.2.7");  // true
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

class ExporterFilter {
 public:
  // Allows every exporter.
  ExporterFilter() = default;
  // Entries separated by commas or blanks; an empty text allows every exporter. Throws
  // std::invalid_argument naming the first entry that is not an address or prefix.
  static ExporterFilter parse(std::string_view text);

  bool allows_all() const { return prefixes_.empty(); }
  // `address` as text (IPv4 dotted or IPv6); false for a text that is no address.
  bool allows(const std::string& address) const;
  // An IPv4 address in network byte order, as a socket gives it.
  bool allows_ipv4(std::uint32_t address) const;
  // A sender as a socket gives it, IPv4 or IPv6; an IPv4-mapped IPv6 sender (::ffff:a.b.c.d)
  // matches the entries for a.b.c.d.
  bool allows(const sockaddr_storage& sender) const;

 private:
  // IPv4 addresses are held as IPv4-mapped IPv6 (::ffff:a.b.c.d), their prefix length plus 96.
  struct Prefix {
    std::array<std::uint8_t, 16> address;
    unsigned length;
  };
  bool allows(const std::array<std::uint8_t, 16>& address) const;

  std::vector<Prefix> prefixes_;
};

}  // namespace collector
