// At most a number of log lines of one kind per report period; the rest are only counted, so a
// sender that floods the port cannot flood the log as well.
#pragma once

#include <cstddef>
#include <utility>

namespace common {

class LineLimit {
 public:
  explicit LineLimit(std::size_t per_period) : per_period_(per_period) {}

  // Whether the next line of this kind may be written; counts it as suppressed if not.
  bool admit() {
    if (written_ < per_period_) {
      ++written_;
      return true;
    }
    ++suppressed_;
    return false;
  }
  // Starts a new period; returns how many lines the last one suppressed.
  std::size_t end_period() {
    written_ = 0;
    return std::exchange(suppressed_, 0);
  }

 private:
  std::size_t per_period_;
  std::size_t written_ = 0;
  std::size_t suppressed_ = 0;
};

}  // namespace common
