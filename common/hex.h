// Lower-case hexadecimal text of bytes and numbers: the one digit table for every writer.
#pragma once

#include <string>
#include <string_view>

namespace hex {

inline constexpr char kDigits[] = "0123456789abcdef";

// Appends two digits per byte.
inline void append(std::string& out, std::string_view bytes) {
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(kDigits[u >> 4]);
    out.push_back(kDigits[u & 0xF]);
  }
}

}  // namespace hex
