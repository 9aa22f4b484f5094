// Turns SIGINT and SIGTERM into flags and callbacks on a thread of its own, so that a program
// can stop in order. The first signal asks for a drain (flowtap: stop receiving and store what
// was received; flowpost: delete the acceptances received). What a second signal does is the
// program's choice: a hard stop that the program carries out itself (flowtap), or the end of the
// process at once (flowpost). A drain deadline, where there is one, ends the drain as a second
// signal would.
//
//   InterruptWatcher interrupts(SecondSignal::kHardStop, 10.0);
//   interrupts.on_interrupt([&] { stream.drain(); });
//   interrupts.on_hard_stop([&] { stream.abandon(); });
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "common/clock.h"

namespace common {

enum class SecondSignal {
  kHardStop,    // hard_stop() and the on_hard_stop action
  kExitAtOnce,  // _exit(0), without waiting for the first signal's drain
};

class InterruptWatcher {
 public:
  static constexpr double kNoDeadline = std::numeric_limits<double>::infinity();

  // Blocks both signals in the calling thread, and so in every thread it starts later, and
  // starts the thread that waits for them. `drain_seconds` run on `clock` from the first signal;
  // `clock` must outlive the watcher.
  explicit InterruptWatcher(SecondSignal second_signal, double drain_seconds = kNoDeadline,
                            const Clock& clock = system_clock());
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

  const SecondSignal second_signal_;
  const double drain_seconds_;
  const Clock& clock_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> hard_stop_{false};
  std::atomic<bool> closing_{false};
  std::atomic<std::int64_t> deadline_ns_{0};  // the clock's steady time, set at the first signal
  std::mutex mutex_;
  std::function<void()> interrupt_action_;
  std::function<void()> hard_stop_action_;
  std::thread thread_;
};

}  // namespace common
