#include "uploader/interrupt_watcher.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace uploader {
namespace {

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

InterruptWatcher::InterruptWatcher(std::function<void()> action) : action_(std::move(action)) {
  const sigset_t set = interrupt_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { watch(); });
}

InterruptWatcher::~InterruptWatcher() {
  closing_ = true;
  // Wakes the watcher's sigwait, which takes the signal (it is blocked everywhere).
  pthread_kill(thread_.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  thread_.join();
}

void InterruptWatcher::watch() {
  const sigset_t set = interrupt_signals();
  bool interrupted = false;
  while (true) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (closing_) return;
    // The second interrupt does not wait for the first one's clean end.
    if (interrupted) _exit(0);
    interrupted = true;
    action_();
  }
}

}  // namespace uploader
