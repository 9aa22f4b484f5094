// Time behind one interface for both programs: what time it is and how to wait. What depends on
// time (the age of parked datagrams, report periods, the uploader's pauses) takes a Clock, so
// tests swap in a fake whose waits take no time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace common {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch.
  virtual double now() const = 0;
  // Waits `seconds`, or less when the clock is woken (SystemClock::wake). Waiting does not
  // change what the clock tells, so it is const.
  virtual void sleep(double seconds) const = 0;
};

// The system's clock. `wake` ends the current sleep and every later one at once (for an
// interrupt); safe from any thread.
class SystemClock : public Clock {
 public:
  double now() const override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleep(double seconds) const override {
    std::unique_lock<std::mutex> lock(mutex_);
    woken_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return awake_; });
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
