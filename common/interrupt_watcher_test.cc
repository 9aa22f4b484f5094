#include "common/interrupt_watcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/support/fake_clock.h"

namespace common {
namespace {

// The drain deadline runs on the watcher's clock: the first signal asks for a drain, and the hard
// stop comes once the clock has passed the drain time (in no real time), or at once with a second
// signal. The signals go to the process: the watcher's thread takes them, as in the program.
TEST(InterruptWatcher, DrainDeadlineRunsOnItsClock) {
  for (const bool second_signal : {false, true}) {
    SCOPED_TRACE(second_signal ? "second signal" : "deadline");
    test_support::FakeClock clock;
    InterruptWatcher watcher(SecondSignal::kHardStop, 60.0, clock);
    std::promise<void> interrupted, hard_stop;
    watcher.on_interrupt([&] { interrupted.set_value(); });
    watcher.on_hard_stop([&] { hard_stop.set_value(); });
    EXPECT_EQ(watcher.seconds_to_deadline(), 60.0);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_EQ(interrupted.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    EXPECT_TRUE(watcher.interrupted());
    clock.advance(59.5);
    EXPECT_DOUBLE_EQ(watcher.seconds_to_deadline(), 0.5);
    EXPECT_FALSE(watcher.hard_stop());
    if (second_signal) {
      ASSERT_EQ(kill(getpid(), SIGINT), 0);
    } else {
      clock.advance(0.5);
    }
    ASSERT_EQ(hard_stop.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(watcher.hard_stop());
    EXPECT_EQ(watcher.seconds_to_deadline(), second_signal ? 0.5 : 0.0);
    watcher.on_interrupt(nullptr);
    watcher.on_hard_stop(nullptr);
  }
}

// flowpost's watcher: no deadline, however long the drain takes, and a second signal ends the
// process at once with status 0 while the first one's action still runs.
TEST(InterruptWatcherDeathTest, SecondSignalCanEndTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test_support::FakeClock clock;
        InterruptWatcher watcher(SecondSignal::kExitAtOnce, InterruptWatcher::kNoDeadline, clock);
        std::promise<void> interrupted;
        watcher.on_interrupt([&] { interrupted.set_value(); });
        kill(getpid(), SIGTERM);
        interrupted.get_future().wait();
        clock.advance(1e9);
        if (watcher.hard_stop() || watcher.seconds_to_deadline() != InterruptWatcher::kNoDeadline) {
          _exit(3);
        }
        kill(getpid(), SIGINT);
        std::this_thread::sleep_for(std::chrono::seconds(30));  // a drain that does not end
        _exit(4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace common
