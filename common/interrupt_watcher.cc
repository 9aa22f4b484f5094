/*
 * Takes SIGINT and SIGTERM on one thread that polls with a short timeout, rather than in a signal
 * handler, so the registered actions may lock and allocate. The thread moves from running to
 * interrupted to hard stop, setting each flag before it runs that stage's action. Actions are
 * stored and run under one mutex, while the flags and the deadline are atomics that other threads
 * read without it.
 */
#include "common/interrupt_watcher.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace common {
namespace {

// How often the watcher looks at its drain deadline and whether it is to close.
constexpr long kTickNanoseconds = 50'000'000;

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

InterruptWatcher::InterruptWatcher(SecondSignal second_signal, double drain_seconds,
                                   const Clock& clock)
    : second_signal_(second_signal), drain_seconds_(drain_seconds), clock_(clock) {
  const sigset_t set = interrupt_signals();
  // The mask must be set before the thread starts, since a new thread inherits it. An unblocked
  // signal would take its default action and end the process instead of waiting for sigtimedwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { watch(); });
}

InterruptWatcher::~InterruptWatcher() {
  closing_ = true;
  thread_.join();
}

void InterruptWatcher::on_interrupt(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  interrupt_action_ = std::move(action);
  // Runs on the caller's thread with the mutex held, so an action must not register another one:
  // std::mutex is not recursive.
  if (interrupted_ && interrupt_action_) interrupt_action_();
}

void InterruptWatcher::on_hard_stop(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  hard_stop_action_ = std::move(action);
  if (hard_stop_ && hard_stop_action_) hard_stop_action_();
}

double InterruptWatcher::seconds_to_deadline() const {
  // An infinite drain time returns here because infinity has no value in nanoseconds.
  if (!interrupted_ || drain_seconds_ == kNoDeadline) return drain_seconds_;
  const auto left =
      std::chrono::nanoseconds(deadline_ns_.load()) - clock_.steady_now().time_since_epoch();
  return std::max(0.0, std::chrono::duration<double>(left).count());
}

void InterruptWatcher::fire(std::function<void()>& action) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (action) action();
}

void InterruptWatcher::watch() {
  const sigset_t set = interrupt_signals();
  const timespec tick{0, kTickNanoseconds};
  const bool has_deadline = drain_seconds_ != kNoDeadline;
  Clock::Instant deadline;
  while (!closing_) {
    // Gives -1 when the tick runs out, so closing_ and the deadline are looked at about every 50
    // ms even without a signal.
    const int signal = sigtimedwait(&set, nullptr, &tick);
    const auto now = clock_.steady_now();
    if (signal > 0 && !interrupted_) {
      if (has_deadline) {
        deadline = now + std::chrono::duration_cast<Clock::Instant::duration>(
                             std::chrono::duration<double>(drain_seconds_));
        deadline_ns_ =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch())
                .count();
      }
      // Set after deadline_ns_, so that a reader who sees the flag never computes with the initial
      // deadline of 0.
      interrupted_ = true;
      fire(interrupt_action_);
    } else if (signal > 0 && interrupted_ && second_signal_ == SecondSignal::kExitAtOnce) {
      // The second interrupt does not wait for the first one's clean end.
      _exit(0);
    } else if (interrupted_ && !hard_stop_ && (signal > 0 || (has_deadline && now >= deadline))) {
      hard_stop_ = true;
      fire(hard_stop_action_);
    }
  }
}

}  // namespace common
