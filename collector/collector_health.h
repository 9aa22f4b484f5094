// What flowtap's /readyz answers: not ready while its socket is not bound, nor while storing has
// been failing (a lock held by another program, a full disk, a database that cannot be opened)
// for longer than kStoringGraceSeconds. A short failure is not worth a load balancer's turning
// exporters away: storing waits and tries again, and the queues hold what arrives meanwhile.
//
//   collector_health().bound(true);
//   collector_health().storing_failed("database is locked");
//   std::string reason = collector_health().not_ready();  // "" when ready
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"

namespace collector {

class CollectorHealth {
 public:
  static constexpr double kStoringGraceSeconds = 10;

  // `clock` must outlive the health.
  explicit CollectorHealth(const common::Clock& clock) : clock_(clock) {}

  void bound(bool is_bound);
  // A store attempt failed with `reason`; the failing time counts from the first of a row.
  void storing_failed(const std::string& reason);
  void storing_succeeded();
  // One line saying why flowtap is not ready, or "" when it is. Safe from any thread.
  std::string not_ready() const;

 private:
  const common::Clock& clock_;
  mutable std::mutex mutex_;
  bool bound_ = false;
  std::optional<common::Clock::Instant> failing_since_;
  std::string failure_;
};

// The process's health, on the system clock.
CollectorHealth& collector_health();

}  // namespace collector
