/*
 * Decides whether an address lies in a configured list by comparing leading bits of 16-byte
 * addresses. parse turns the text into prefixes, and the public checks bring a text, a socket
 * address or an IPv4 number to that same form before one loop tries the prefixes in turn. As IPv4
 * is held in its mapped form, a single comparison serves both families. With no prefixes, every
 * check passes before the address is looked at.
 */
#include "intake/exporter_filter.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

namespace collector {
namespace {

using Address = std::array<std::uint8_t, 16>;

Address mapped_ipv4(const void* four_bytes) {
  Address a{};
  a[10] = 0xFF;
  a[11] = 0xFF;
  std::memcpy(a.data() + 12, four_bytes, 4);
  return a;
}

// Parses an IPv4 or IPv6 address; returns its maximum prefix length, or 0 when it is none.
unsigned parse_address(const std::string& text, Address& out) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out = mapped_ipv4(&v4);
    return 128;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return 128;
  }
  return 0;
}

bool is_ipv4_text(const std::string& text) { return text.find(':') == std::string::npos; }

bool matches(const Address& address, const Address& prefix, unsigned length) {
  const unsigned whole = length / 8, rest = length % 8;
  if (std::memcmp(address.data(), prefix.data(), whole) != 0) return false;
  // Needed for length 128 as well, where address[whole] would lie past the end.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (address[whole] & mask) == (prefix[whole] & mask);
}

}  // namespace

ExporterFilter ExporterFilter::parse(std::string_view text) {
  ExporterFilter filter;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find_first_of(", \t", pos);
    const std::string entry(
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // Each separator ends an entry, so a comma followed by a blank leaves an empty one between
    // them.
    if (entry.empty()) continue;
    const std::size_t slash = entry.find('/');
    const std::string address_text = entry.substr(0, slash);
    Prefix prefix{};
    const bool ipv4 = is_ipv4_text(address_text);
    if (parse_address(address_text, prefix.address) == 0) {
      throw std::invalid_argument("not an address or prefix: " + entry);
    }
    prefix.length = 128;
    if (slash != std::string::npos) {
      const std::string length_text = entry.substr(slash + 1);
      const unsigned most = ipv4 ? 32 : 128;
      // The limit of three digits comes before stoul, which would throw out_of_range on a huge
      // number; the digit test is there because stoul accepts signs and leading blanks.
      if (length_text.empty() || length_text.size() > 3 ||
          length_text.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(length_text) > most) {
        throw std::invalid_argument("not an address or prefix: " + entry);
      }
      // An IPv4 /24 becomes 120.
      prefix.length = static_cast<unsigned>(std::stoul(length_text)) + (ipv4 ? 96 : 0);
    }
    filter.prefixes_.push_back(prefix);
  }
  return filter;
}

bool ExporterFilter::allows(const Address& address) const {
  if (prefixes_.empty()) return true;
  for (const Prefix& p : prefixes_) {
    if (matches(address, p.address, p.length)) return true;
  }
  return false;
}

bool ExporterFilter::allows(const std::string& address) const {
  if (prefixes_.empty()) return true;
  Address a{};
  return parse_address(address, a) != 0 && allows(a);
}

bool ExporterFilter::allows(const sockaddr_storage& sender) const {
  if (prefixes_.empty()) return true;
  if (sender.ss_family == AF_INET) {
    return allows(mapped_ipv4(&reinterpret_cast<const sockaddr_in&>(sender).sin_addr));
  }
  Address a{};
  // A mapped sender already has the form the IPv4 entries are held in, so it needs no conversion.
  std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6&>(sender).sin6_addr, a.size());
  return allows(a);
}

bool ExporterFilter::allows_ipv4(std::uint32_t address) const {
  // The number's bytes are copied as they lie in memory, hence the need for network byte order.
  return prefixes_.empty() || allows(mapped_ipv4(&address));
}

}  // namespace collector
