#include "tests/support/fake_clock.h"

#include <algorithm>

namespace test_support {
namespace {

// Rounded, not cut: steps that add up to a whole period in seconds (8.9 + 0.1, with 8.9 not
// exact in binary) add up to it in ticks as well.
std::chrono::steady_clock::duration ticks(double seconds) {
  return std::chrono::round<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

// A waiter looks at the time again after this much real time even without a notification: the
// time may move between its look and its wait.
constexpr auto kLookAgain = std::chrono::milliseconds(5);
// A wait that the test never ends gives up after this much real time, so that a faulty test fails
// instead of hanging.
constexpr auto kGiveUp = std::chrono::seconds(60);

}  // namespace

FakeClock::FakeClock(double start) : now_(start) {}

double FakeClock::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

FakeClock::Instant FakeClock::steady_now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return steady_;
}

void FakeClock::sleep(double seconds) const { advance(seconds); }

bool FakeClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           Instant deadline, common::Condition ready) const {
  std::list<Waiter>::iterator me;
  {
    std::lock_guard<std::mutex> own(mutex_);
    me = waiters_.insert(waiters_.end(), Waiter{&cv, deadline});
  }
  changed_.notify_all();
  bool result = false;
  const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  while (!(result = ready()) && std::chrono::steady_clock::now() < give_up) {
    {
      std::lock_guard<std::mutex> own(mutex_);
      if (steady_ >= deadline) break;
    }
    cv.wait_for(lock, kLookAgain);
  }
  {
    std::lock_guard<std::mutex> own(mutex_);
    waiters_.erase(me);
  }
  changed_.notify_all();
  return result;
}

void FakeClock::advance(double seconds) const { move_on(seconds, seconds); }

void FakeClock::set(double seconds_since_epoch) {
  std::unique_lock<std::mutex> own(mutex_);
  const double forward = seconds_since_epoch - now_;
  own.unlock();
  move_on(forward, std::max(forward, 0.0));
}

void FakeClock::move_on(double wall, double steady) const {
  {
    std::lock_guard<std::mutex> own(mutex_);
    now_ += wall;
    steady_ += ticks(steady);
    // Under the clock's lock, so no waiter leaves (and takes its condition variable) meanwhile.
    for (const Waiter& w : waiters_) {
      if (w.deadline <= steady_) w.cv->notify_all();
    }
  }
  changed_.notify_all();
}

std::size_t FakeClock::waiters_locked() const {
  return static_cast<std::size_t>(std::count_if(
      waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.deadline > steady_; }));
}

std::size_t FakeClock::waiters() const {
  std::lock_guard<std::mutex> own(mutex_);
  return waiters_locked();
}

bool FakeClock::wait_for_waiters(std::size_t n) const {
  std::unique_lock<std::mutex> own(mutex_);
  return changed_.wait_for(own, std::chrono::seconds(30), [&] { return waiters_locked() == n; });
}

}  // namespace test_support
