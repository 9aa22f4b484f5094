// Waiting, behind an interface so the upload loop's 60 s and 10 s waits take no time in tests.
#pragma once

#include <chrono>
#include <thread>

namespace uploader {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(double seconds) = 0;
};

class RealSleeper : public Sleeper {
 public:
  void sleep(double seconds) override {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

}  // namespace uploader
