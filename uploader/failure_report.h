// Lines on standard error about what failed (a request, an answer that was not accepted, a
// pass, a deletion), at most kFailureLines per kFailureReportSeconds; the rest are counted and
// the count is reported when the next period begins. Never shows the token or a body.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/clock.h"

namespace uploader {

inline constexpr std::size_t kFailureLines = 5;
inline constexpr double kFailureReportSeconds = 10;

class FailureReport {
 public:
  // `write` takes each line (console::err in the program). `clock`, and whatever `write` refers
  // to, must outlive the report.
  FailureReport(const common::Clock& clock, std::function<void(const std::string&)> write);
  // Reports `what` ("flowpost: " is put before it), or counts it when the period's lines are used.
  void report(const std::string& what);
  // Writes the count of lines not shown, if any; at the end of the program.
  void flush();

 private:
  const common::Clock& clock_;
  std::function<void(const std::string&)> write_;
  double period_start_ = -1;
  std::size_t shown_ = 0;
  std::size_t suppressed_ = 0;
};

}  // namespace uploader
