// Turns SIGINT and SIGTERM into flags and callbacks on a thread of its own, so the start-up
// thread can shut down in order. The first signal asks for a drain: stop receiving and store
// what was received. A second signal, or the drain deadline passing, asks to stop now.
//
//   InterruptWatcher interrupts(10.0);
//   interrupts.on_interrupt([&] { stream.drain(); });
//   interrupts.on_hard_stop([&] { stream.abandon(); });
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "common/clock.h"

namespace collector {

class InterruptWatcher {
 public:
  // Blocks both signals in the calling thread, and so in every thread it starts later, and
  // starts the thread that waits for them. `drain_seconds` run on `clock` from the first signal;
  // `clock` must outlive the watcher.
  explicit InterruptWatcher(double drain_seconds = 10.0,
                            const common::Clock& clock = common::system_clock());
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // A first signal came: drain.
  bool interrupted() const { return interrupted_; }
  // A second signal came, or the drain deadline passed: stop now.
  bool hard_stop() const { return hard_stop_; }
  // Seconds until the drain deadline (0 once passed); the whole drain time before a signal.
  double seconds_to_deadline() const;
  // `action` runs on the watcher's thread when the first signal comes, or at once if it came
  // already. Pass nullptr to remove it. Whatever it refers to must outlive the watcher, or be
  // removed first.
  void on_interrupt(std::function<void()> action);
  // The same for the hard stop.
  void on_hard_stop(std::function<void()> action);

 private:
  void watch();
  void fire(std::function<void()>& action);

  const double drain_seconds_;
  const common::Clock& clock_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> hard_stop_{false};
  std::atomic<bool> closing_{false};
  std::atomic<std::int64_t> deadline_ns_{0};  // the clock's steady time, set at the first signal
  std::mutex mutex_;
  std::function<void()> interrupt_action_;
  std::function<void()> hard_stop_action_;
  std::thread thread_;
};

}  // namespace collector
