// Small text helpers for reading program output in tests.
#pragma once

#include <cstddef>
#include <string>

namespace test_support {

// How often `needle` occurs in `text`.
inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace test_support
