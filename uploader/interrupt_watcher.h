// Turns SIGINT and SIGTERM into a callback on a thread of its own, so flowpost can finish its
// deletions before it ends; a second signal ends the program at once.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace uploader {

class InterruptWatcher {
 public:
  // Blocks both signals in the calling thread, and so in every thread it starts later, and
  // starts the thread that waits for them. `action` runs on that thread at the first signal;
  // whatever it refers to must outlive the watcher (whose destructor joins that thread).
  explicit InterruptWatcher(std::function<void()> action);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  void watch();

  std::function<void()> action_;
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

}  // namespace uploader
