#include "collector/interrupt_watcher.h"

#include <pthread.h>
#include <signal.h>

namespace collector {
namespace {

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

InterruptWatcher::InterruptWatcher() {
  const sigset_t set = interrupt_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { watch(); });
}

InterruptWatcher::~InterruptWatcher() {
  closing_ = true;
  // Wakes the watcher's sigwait, which takes the signal (it is blocked everywhere); nothing is
  // terminated by it.
  pthread_kill(thread_.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  thread_.join();
}

void InterruptWatcher::on_interrupt(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  action_ = std::move(action);
  if (interrupted_ && action_) action_();
}

void InterruptWatcher::watch() {
  const sigset_t set = interrupt_signals();
  while (true) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (closing_) return;
    interrupted_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (action_) action_();
  }
}

}  // namespace collector
