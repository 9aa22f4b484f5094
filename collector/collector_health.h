// What flowtap's /readyz answers: not ready while its socket is not bound; while the store it
// wrote into is not the file at the store's path any more (deleted, replaced, truncated, set
// aside as damaged), until the file at the path is open and ready; while
// storing fails, at once, except a wait for a lock another program holds, which is not ready
// only past kStoringGraceSeconds: a short lock is not worth a load balancer's turning exporters
// away, since storing waits and tries again and the queues hold what arrives meanwhile.
//
//   collector_health().bound(true);
//   collector_health().storing_failed("database is locked", true);
//   collector_health().store_not_in_place("db/pythonsqlite.db was deleted");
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
  // `waits_for_lock`: the failure was a lock another connection held past the busy wait.
  void storing_failed(const std::string& reason, bool waits_for_lock = false);
  // The store's file was found not to be the one written into; until store_in_place or
  // storing_succeeded.
  void store_not_in_place(const std::string& reason);
  // The file at the path is open and ready: checked, with its tables.
  void store_in_place();
  // An export was stored, and the file checked to be the one at the path.
  void storing_succeeded();
  // One line saying why flowtap is not ready, or "" when it is. Safe from any thread.
  std::string not_ready() const;

 private:
  const common::Clock& clock_;
  mutable std::mutex mutex_;
  bool bound_ = false;
  std::optional<common::Clock::Instant> failing_since_;
  bool only_locked_ = true;  // every failure of the row was a lock wait
  std::string failure_;
  std::string not_in_place_;
};

// The process's health, on the system clock.
CollectorHealth& collector_health();

}  // namespace collector
