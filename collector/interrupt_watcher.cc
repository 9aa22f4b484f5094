/*
 * Takes SIGINT and SIGTERM with sigtimedwait on one thread instead of in a signal handler, so
 * actions may lock and allocate. The loop in watch() goes one way, from interrupted to hard stop,
 * and publishes both in atomics read without the mutex. The mutex guards the two actions and stays
 * held while one runs, so an action that calls on_interrupt or on_hard_stop would deadlock.
 */
#include "collector/interrupt_watcher.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace collector {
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

InterruptWatcher::InterruptWatcher(double drain_seconds, const common::Clock& clock)
    : drain_seconds_(drain_seconds), clock_(clock) {
  const sigset_t set = interrupt_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { watch(); });
}

InterruptWatcher::~InterruptWatcher() {
  // The loop sees this after at most about one 50 ms tick, or once a running action returns.
  closing_ = true;
  thread_.join();
}

void InterruptWatcher::on_interrupt(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  interrupt_action_ = std::move(action);
  if (interrupted_ && interrupt_action_) interrupt_action_();
}

void InterruptWatcher::on_hard_stop(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  hard_stop_action_ = std::move(action);
  if (hard_stop_ && hard_stop_action_) hard_stop_action_();
}

double InterruptWatcher::seconds_to_deadline() const {
  if (!interrupted_) return drain_seconds_;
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
  common::Clock::Instant deadline;
  while (!closing_) {
    const int signal = sigtimedwait(&set, nullptr, &tick);
    const auto now = clock_.steady_now();
    // A timeout gives -1, so it does not count as a signal. With 10 s to drain and a signal at 100
    // s, the first pass at or after 110 s makes the hard stop.
    if (signal > 0 && !interrupted_) {
      deadline = now + std::chrono::duration_cast<common::Clock::Instant::duration>(
                           std::chrono::duration<double>(drain_seconds_));
      // Stored before interrupted_ is set, so seconds_to_deadline() never pairs a true flag with
      // the initial 0.
      deadline_ns_ =
          std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
      interrupted_ = true;
      fire(interrupt_action_);
    } else if (interrupted_ && !hard_stop_ && (signal > 0 || now >= deadline)) {
      hard_stop_ = true;
      fire(hard_stop_action_);
    }
  }
}

}  // namespace collector
