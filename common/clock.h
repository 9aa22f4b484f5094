// Time behind one interface for both programs: what time it is, how to wait, and how to wait on a
// condition until a deadline. What depends on time (the age of parked datagrams, queue waits,
// report periods, pauses, the busy wait for a database lock) takes a Clock, so tests swap in a
// fake whose time moves only when the test says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace common {

// A borrowed condition to wait for: valid only during the call it is passed to. Holds two
// pointers and allocates nothing, so a queue's wait costs no more than before.
class Condition {
 public:
  template <typename F>
  Condition(const F& f)  // implicit, so a lambda is passed as it is
      : object_(&f), call_([](const void* o) { return (*static_cast<const F*>(o))(); }) {}
  bool operator()() const { return call_(object_); }

 private:
  const void* object_;
  bool (*call_)(const void*);
};

class Clock {
 public:
  // Deadlines and durations: steady time, which no change of the system's time moves.
  using Instant = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Seconds since the Unix epoch (what datagrams and exports are stamped with).
  virtual double now() const = 0;
  // The steady time, for deadlines.
  virtual Instant steady_now() const = 0;
  // Waits `seconds`, or less when the clock is woken (SystemClock::wake). Waiting does not
  // change what the clock tells, so it is const.
  virtual void sleep(double seconds) const = 0;
  // With `lock` held: waits on `cv` until `ready()` holds or the clock reaches `deadline`.
  // Returns `ready()` as last seen. Those who make `ready()` true notify `cv`.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          Instant deadline, Condition ready) const = 0;

  // The steady time `seconds` from now.
  Instant after(double seconds) const {
    return steady_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
  }
};

// The system's clock: the system time, and steady_clock with condition variables for waits.
// `wake` ends the current sleep and every later one at once (for an interrupt); safe from any
// thread. It does not end `wait_until`, whose waiter has a condition of its own.
class SystemClock : public Clock {
 public:
  double now() const override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  Instant steady_now() const override { return std::chrono::steady_clock::now(); }
  void sleep(double seconds) const override {
    std::unique_lock<std::mutex> lock(mutex_);
    woken_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return awake_; });
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                  Condition ready) const override {
    return cv.wait_until(lock, deadline, ready);
  }
  void wake() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      awake_ = true;
    }
    woken_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable woken_;
  bool awake_ = false;
};

// The process's clock, never woken.
inline const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace common
