// Builds sFlow version 5 datagrams for tests and benchmarks: records, then samples of records,
// then a datagram of samples. Every length is the true one unless a test overrides it.
//
//   std::string sample = sflow::flow_sample({.sequence = 1}, {sflow::raw_header(1, 64, frame)});
//   std::string datagram = sflow::Datagram{}.add(sample).bytes();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support::sflow {

inline void word(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v >> 24));
  s.push_back(static_cast<char>(v >> 16));
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

inline std::string words(std::initializer_list<std::uint32_t> vs) {
  std::string s;
  for (const std::uint32_t v : vs) word(s, v);
  return s;
}

// An XDR opaque: length, bytes, padding to a whole word.
inline std::string opaque(const std::string& bytes) {
  std::string s;
  word(s, static_cast<std::uint32_t>(bytes.size()));
  s += bytes;
  s.append((4 - bytes.size() % 4) % 4, '\0');
  return s;
}

// A record or a sample: data format word, length (the body's unless given), body.
inline std::string tagged(std::uint32_t format, const std::string& body, std::int64_t length = -1) {
  std::string s;
  word(s, format);
  word(s, static_cast<std::uint32_t>(length < 0 ? body.size() : length));
  return s + body;
}

inline std::string raw_header(std::uint32_t protocol, std::uint32_t frame_length,
                              const std::string& header, std::uint32_t stripped = 4) {
  return tagged(1, words({protocol, frame_length, stripped}) + opaque(header));
}

inline std::string extended_switch(std::uint32_t src_vlan, std::uint32_t dst_vlan) {
  return tagged(1001, words({src_vlan, 0, dst_vlan, 0}));
}

struct FlowSampleFields {
  std::uint32_t sequence = 1;
  std::uint32_t source_class = 0;
  std::uint32_t source_index = 1;
  std::uint32_t rate = 100;
  std::uint32_t pool = 1000;
  std::uint32_t drops = 0;
  std::uint32_t input = 1;
  std::uint32_t output = 2;         // compact: the whole word, format bits included
  std::uint32_t input_format = 0;   // expanded only
  std::uint32_t output_format = 0;  // expanded only
};

inline std::string flow_sample(const FlowSampleFields& f, const std::vector<std::string>& records,
                               std::int64_t record_count = -1) {
  std::string body = words({f.sequence, f.source_class << 24 | f.source_index, f.rate, f.pool,
                            f.drops, f.input, f.output});
  word(body, static_cast<std::uint32_t>(record_count < 0 ? records.size() : record_count));
  for (const auto& r : records) body += r;
  return tagged(1, body);
}

inline std::string expanded_flow_sample(const FlowSampleFields& f,
                                        const std::vector<std::string>& records) {
  std::string body = words({f.sequence, f.source_class, f.source_index, f.rate, f.pool, f.drops,
                            f.input_format, f.input, f.output_format, f.output});
  word(body, static_cast<std::uint32_t>(records.size()));
  for (const auto& r : records) body += r;
  return tagged(3, body);
}

// A counter sample with one generic interface counters record (88 bytes) of ifIndex `index`.
inline std::string counter_sample(std::uint32_t sequence, std::uint32_t index,
                                  std::size_t record_length = 88) {
  std::string counters = words({index, 6});
  counters.resize(record_length, '\0');
  return tagged(2, words({sequence, index, 1}) + tagged(1, counters));
}

class Datagram {
 public:
  // `agent`: 4 bytes (IPv4), 16 (IPv6) or empty (address type 0).
  explicit Datagram(std::string agent = std::string("\xC0\x00\x02\x14", 4),
                    std::uint32_t sub_agent = 1, std::uint32_t sequence = 1,
                    std::uint32_t uptime_ms = 1000)
      : agent_(std::move(agent)), sub_agent_(sub_agent), sequence_(sequence), uptime_(uptime_ms) {}
  Datagram& add(const std::string& sample) {
    samples_.push_back(sample);
    return *this;
  }
  // Makes the header claim `n` samples whatever was added.
  Datagram& claim(std::uint32_t n) {
    claimed_ = n;
    return *this;
  }
  std::string bytes() const {
    std::string s;
    word(s, 5);
    word(s, agent_.empty() ? 0 : agent_.size() == 4 ? 1 : 2);
    s += agent_;
    word(s, sub_agent_);
    word(s, sequence_);
    word(s, uptime_);
    word(s, claimed_ >= 0 ? static_cast<std::uint32_t>(claimed_)
                          : static_cast<std::uint32_t>(samples_.size()));
    for (const auto& sample : samples_) s += sample;
    return s;
  }

 private:
  std::string agent_;
  std::uint32_t sub_agent_;
  std::uint32_t sequence_;
  std::uint32_t uptime_;
  std::int64_t claimed_ = -1;
  std::vector<std::string> samples_;
};

// Frames for the raw packet header record.
struct Frame {
  // Ethernet header: destination, source, then `vlans` 802.1Q tags (outer first), then `type`.
  static std::string ethernet(std::uint16_t type, const std::vector<std::uint16_t>& vlans = {}) {
    std::string s("\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01", 12);
    for (const std::uint16_t vid : vlans) s += be16(0x8100) + be16(vid);
    return s + be16(type);
  }
  static std::string be16(std::uint16_t v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v)};
  }
  // IPv4 10.0.0.1 -> 10.0.0.2, 20-byte header (plus `options` bytes, a multiple of 4).
  static std::string ipv4(std::uint8_t protocol, std::uint16_t fragment = 0,
                          std::size_t options = 0, std::uint8_t tos = 0x28, std::uint8_t ttl = 61,
                          std::uint16_t ident = 0x1234) {
    std::string s;
    s.push_back(static_cast<char>(0x40 | (5 + options / 4)));
    s.push_back(static_cast<char>(tos));
    s += be16(100) + be16(ident) + be16(fragment);
    s.push_back(static_cast<char>(ttl));
    s.push_back(static_cast<char>(protocol));
    s += be16(0);
    s += std::string("\x0A\x00\x00\x01\x0A\x00\x00\x02", 8);
    s.append(options, '\x01');
    return s;
  }
  // IPv6 2001:db8::1 -> 2001:db8::2, traffic class 0xb8, flow label 0x12345, hop limit 60.
  static std::string ipv6(std::uint8_t next) {
    std::string s = std::string("\x6B\x81\x23\x45", 4) + be16(60);
    s.push_back(static_cast<char>(next));
    s.push_back(60);
    const std::string base("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0", 15);
    return s + base + '\x01' + base + '\x02';
  }
  // TCP 1234 -> 80 with the given flags, 20 bytes.
  static std::string tcp(std::uint8_t flags) {
    std::string s = be16(1234) + be16(80) + std::string(8, '\0');
    s.push_back(0x50);
    s.push_back(static_cast<char>(flags));
    return s + std::string(6, '\0');
  }
  static std::string udp() { return be16(5353) + be16(53) + be16(8) + be16(0); }
};

}  // namespace test_support::sflow
