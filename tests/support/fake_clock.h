// A clock for tests whose time moves only when the test moves it, so timed waits (a queue's,
// a report period, a pause) end when the test says and never by real time passing.
//
//   test_support::FakeClock clock;
//   metrics::PeriodicReport report(60, [&] { ++reports; }, clock);
//   ASSERT_TRUE(clock.wait_for_waiters(1));  // the report's thread waits for its period
//   clock.advance(60);          // its period has come: it reports and waits again
//   ASSERT_TRUE(clock.wait_for_waiters(1));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

#include "common/clock.h"

namespace test_support {

class FakeClock : public common::Clock {
 public:
  // The time starts at `start` seconds since the epoch.
  explicit FakeClock(double start = 1000.0);

  double now() const override;
  Instant steady_now() const override;
  // A sleep is time passing: it moves the clock on by `seconds` (and ends waits that were due).
  void sleep(double seconds) const override;
  // Waits, in real time, until `ready()` or until the test has moved the clock to `deadline`
  // (or, for a test that never does, a minute of real time).
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                  common::Condition ready) const override;

  // Moves the time on by `seconds`; waits whose deadline it reaches end.
  void advance(double seconds) const;
  // Sets the time; a later time moves the steady time on by as much.
  void set(double seconds_since_epoch);
  // Blocks until `n` waits are under way whose deadline has not come, so that every waiting
  // thread has done what it had to. False when that has not come within 30 real seconds.
  bool wait_for_waiters(std::size_t n) const;
  // Waits under way whose deadline has not come.
  std::size_t waiters() const;

 private:
  struct Waiter {
    std::condition_variable* cv;
    Instant deadline;
  };
  std::size_t waiters_locked() const;
  void move_on(double wall, double steady) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // a wait began or ended, or the time moved
  mutable double now_;
  mutable Instant steady_{};
  mutable std::list<Waiter> waiters_;
};

}  // namespace test_support
