// Lower-case hexadecimal text of bytes, two digits per byte.
#pragma once

#include <string>
#include <string_view>

namespace hex {

inline void append(std::string& out, std::string_view bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(kDigits[u >> 4]);
    out.push_back(kDigits[u & 0xF]);
  }
}

}  // namespace hex
