// Lower-case hexadecimal text of bytes and numbers: the one digit table for every writer.
#pragma once

#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace hex {

inline constexpr char kDigits[] = "0123456789abcdef";

// The two digits of every byte value, one after another: a byte's text is one copy.
inline constexpr std::array<char, 512> kPairs = [] {
  std::array<char, 512> pairs{};
  for (std::size_t b = 0; b < 256; ++b) {
    pairs[2 * b] = kDigits[b >> 4];
    pairs[2 * b + 1] = kDigits[b & 0xF];
  }
  return pairs;
}();

// Appends two digits per byte. The room is made once: a sampled packet header of 128 bytes
// would otherwise be 256 appends, each checking the capacity.
inline void append(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  char* p = out.data() + at;
  for (const char c : bytes) {
    std::memcpy(p, &kPairs[std::size_t{2} * static_cast<unsigned char>(c)], 2);
    p += 2;
  }
}

}  // namespace hex
