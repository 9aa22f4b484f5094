// Reads the UDP datagrams of a classic pcap capture (Ethernet, IPv4 or IPv6): test and benchmark
// input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct CapturedDatagram {
  std::string source_address;  // dotted IPv4, or IPv6 text
  std::uint16_t source_port;
  std::string payload;
};

// Every UDP datagram of the capture at `path`, in order. Throws std::runtime_error when the file
// cannot be read or is not a pcap of that kind.
std::vector<CapturedDatagram> read_pcap(const std::string& path);

}  // namespace test_support
