// The system clock behind an interface, so what depends on time (the age of parked datagrams,
// report periods) can be tested with a fake.
#pragma once

#include <chrono>

namespace common {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch.
  virtual double now() const = 0;
};

class SystemClock : public Clock {
 public:
  double now() const override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
};

inline const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace common
