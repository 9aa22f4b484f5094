// Turns SIGINT and SIGTERM into a flag and a callback on a thread of its own, so the start-up
// thread can end a wait or a store in progress and shut down in order.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace collector {

class InterruptWatcher {
 public:
  // Blocks both signals in the calling thread, and so in every thread it starts later, and
  // starts the thread that waits for them.
  InterruptWatcher();
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  bool interrupted() const { return interrupted_; }
  // `action` runs on the watcher's thread when a signal comes, or at once if one came already.
  void on_interrupt(std::function<void()> action);

 private:
  void watch();

  std::atomic<bool> interrupted_{false};
  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  std::function<void()> action_;
  std::thread thread_;
};

}  // namespace collector
