// Small text helpers for reading program output in tests.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>

namespace test_support {

// How often `needle` occurs in `text`.
inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The sum of the counts that follow `start` on the lines of `text` that hold it (and `holding`):
// what a program reported over several report periods, such as "Dropped N datagrams ...".
inline int sum_of_counts(const std::string& text, const std::string& start,
                         const std::string& holding = "") {
  int sum = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(start);
    if (at == std::string::npos || line.find(holding) == std::string::npos) continue;
    sum += std::stoi(line.substr(at + start.size()));
  }
  return sum;
}

}  // namespace test_support
