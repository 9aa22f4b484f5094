/*
 * Throttles failure lines by periods that a report opens, not a timer, so a suppressed count waits
 * for a later report or flush().
 */
#include "uploader/failure_report.h"

#include "uploader/last_failure.h"

namespace uploader {

FailureReport::FailureReport(const common::Clock& clock,
                             std::function<void(const std::string&)> write)
    : clock_(clock), write_(std::move(write)) {}

void FailureReport::report(const std::string& what) {
  const double now = clock_.now();
  record_last_failure(what, now);  // also when the line itself is not shown
  // Negative: no report yet. A period opened at 3 s lasts until a report at 13 s or later.
  if (period_start_ < 0 || now - period_start_ >= kFailureReportSeconds) {
    flush();
    period_start_ = now;
    shown_ = 0;
  }
  if (shown_ < kFailureLines) {
    ++shown_;
    write_("flowpost: " + what);
  } else {
    ++suppressed_;
  }
}

// Leaves the period and shown_ alone, so flushing mid-period allows no further lines.
void FailureReport::flush() {
  if (suppressed_ == 0) return;
  write_("flowpost: " + std::to_string(suppressed_) + " more failures not shown");
  suppressed_ = 0;
}

}  // namespace uploader
