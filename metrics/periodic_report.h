// Calls a function every N seconds on a thread of its own until destroyed: the programs' stats
// lines. The destructor ends the wait at once and joins the thread.
//
//   metrics::PeriodicReport stats(60, [] { log::info(stats_line()); });
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "common/clock.h"

namespace metrics {

class PeriodicReport {
 public:
  // `seconds` must be positive; they are counted on `clock`. `report` runs on the report's
  // thread; whatever it refers to, and `clock`, must outlive the report (whose destructor joins
  // that thread).
  PeriodicReport(double seconds, std::function<void()> report,
                 const common::Clock& clock = common::system_clock());
  ~PeriodicReport();
  PeriodicReport(const PeriodicReport&) = delete;
  PeriodicReport& operator=(const PeriodicReport&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace metrics
