/*
 * Runs a report on a thread of its own, which sleeps on a condition variable until the next due
 * time or until the destructor sets stopping_.
 */
#include "metrics/periodic_report.h"

#include <chrono>

namespace metrics {

PeriodicReport::PeriodicReport(double seconds, std::function<void()> report,
                               const common::Clock& clock) {
  thread_ = std::thread([this, &clock, seconds, report = std::move(report)] {
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    auto next = clock.steady_now() + period;
    std::unique_lock lock(mutex_);
    while (!clock.wait_until(lock, wake_, next, [this] { return stopping_; })) {
      // The report runs unlocked, so the destructor can set stopping_ meanwhile; the next wait
      // then sees it.
      lock.unlock();
      report();
      lock.lock();
      // Counted from the last due time, not from now, so a slow report does not shift later ones.
      next += period;
    }
  });
}

PeriodicReport::~PeriodicReport() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

}  // namespace metrics
