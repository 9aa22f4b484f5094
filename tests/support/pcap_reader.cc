/*
 * Loads a whole capture into memory and walks it frame by frame, stepping over the Ethernet, VLAN,
 * IP and UDP headers to keep the sender and the payload. The magic number at the start settles the
 * byte order of the record headers, while packet fields are read in network order. A bad file
 * header or a truncated frame throws; a frame that holds no complete UDP datagram is skipped.
 */
#include "tests/support/pcap_reader.h"

#include <arpa/inet.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace test_support {
namespace {

std::uint32_t read32(const std::string& b, std::size_t at, bool swap) {
  const auto u = [&](std::size_t i) {
    // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended into the
    // other bits.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i]));
  };
  return swap ? (u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3))
              : (u(3) << 24 | u(2) << 16 | u(1) << 8 | u(0));
}

unsigned be16(const std::string& b, std::size_t at) {
  return (static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]);
}

std::string address_text(int family, const char* bytes) {
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(family, bytes, text, sizeof text) ? text : "";
}

}  // namespace

std::vector<CapturedDatagram> read_pcap(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 24) throw std::runtime_error(path + ": too short for a pcap");
  const std::uint32_t magic = read32(file, 0, false);
  bool swap;
  if (magic == 0xa1b2c3d4 || magic == 0xa1b23c4d) {
    swap = false;
  } else if (magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1) {
    swap = true;
  } else {
    throw std::runtime_error(path + ": not a classic pcap");
  }
  std::vector<CapturedDatagram> out;
  std::size_t pos = 24;
  while (pos + 16 <= file.size()) {
    // The captured length is at offset 8 of the 16-byte record header, after the two timestamp
    // words.
    const std::uint32_t length = read32(file, pos + 8, swap);
    pos += 16;
    if (pos + length > file.size()) throw std::runtime_error(path + ": truncated frame");
    const std::string frame = file.substr(pos, length);
    pos += length;
    std::size_t ip = 14;
    unsigned ethertype = be16(frame, 12);
    // Each VLAN tag adds 4 bytes and carries the next ethertype, so one tag moves the IP header
    // from 14 to 18.
    while (ethertype == 0x8100 && frame.size() >= ip + 4) {
      ethertype = be16(frame, ip + 2);
      ip += 4;
    }
    std::size_t udp;
    std::string source;
    if (ethertype == 0x0800 && frame.size() >= ip + 20) {
      // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
      const std::size_t ihl = std::size_t{static_cast<unsigned char>(frame[ip]) & 0x0Fu} * 4;
      if (static_cast<unsigned char>(frame[ip + 9]) != 17) continue;
      udp = ip + ihl;
      source = address_text(AF_INET, frame.data() + ip + 12);
    } else if (ethertype == 0x86DD && frame.size() >= ip + 40) {
      if (static_cast<unsigned char>(frame[ip + 6]) != 17) continue;  // no extension headers here
      udp = ip + 40;
      source = address_text(AF_INET6, frame.data() + ip + 8);
    } else {
      continue;
    }
    if (frame.size() < udp + 8) continue;
    const std::size_t udp_length = be16(frame, udp + 4);
    // The UDP length, not the frame's end, bounds the payload, because short Ethernet frames are
    // padded. It includes the 8-byte header: 12 means 4 bytes of payload.
    if (udp_length < 8 || frame.size() < udp + udp_length) continue;
    CapturedDatagram d;
    d.source_address = std::move(source);
    d.source_port = static_cast<std::uint16_t>(be16(frame, udp));
    d.payload = frame.substr(udp + 8, udp_length - 8);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace test_support
