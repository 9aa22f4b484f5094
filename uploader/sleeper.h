// Waiting, behind an interface so the upload loop's 60 s and 10 s waits take no time in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace uploader {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(double seconds) = 0;
};

// Sleeps on the clock; `wake` ends the current sleep and every later one at once (for an
// interrupt).
class RealSleeper : public Sleeper {
 public:
  void sleep(double seconds) override {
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
  std::mutex mutex_;
  std::condition_variable woken_;
  bool awake_ = false;
};

}  // namespace uploader
