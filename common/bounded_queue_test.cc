#include "common/bounded_queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"

namespace common {
namespace {

using namespace std::string_literals;

TEST(BoundedQueue, DropsOldestOrWaitsAsMade) {
  BoundedQueue<int> dropping(2, WhenFull::kDropOldest);
  for (int i = 1; i <= 4; ++i) dropping.put(int{i});
  EXPECT_EQ(dropping.take_dropped(), 2u);
  EXPECT_EQ(*dropping.get(BoundedQueue<int>::Seconds(0)), 3);
  BoundedQueue<int> waiting(1, WhenFull::kWait);
  EXPECT_TRUE(waiting.put(1));
  EXPECT_FALSE(waiting.put(2, BoundedQueue<int>::Seconds(0.01)));
  EXPECT_EQ(*waiting.get(BoundedQueue<int>::Seconds(0)), 1);
  EXPECT_FALSE(waiting.get(BoundedQueue<int>::Seconds(0.01)));
  waiting.cancel();
  EXPECT_THROW(waiting.get(std::nullopt), QueueCancelled);

  BoundedQueue<std::string> full(1, WhenFull::kWait);
  full.put("first"s);
  std::string kept = "second";
  EXPECT_FALSE(full.put(std::move(kept), BoundedQueue<std::string>::Seconds(0.01)));
  // A put that found no room leaves the item with the caller: reading it after the move is
  // what this checks.
  EXPECT_EQ(kept, "second");  // NOLINT(bugprone-use-after-move)
}

// Items are "owner:payload"; each costs its length.
QueueBudget<std::string> budget(std::size_t bytes, std::size_t per_owner) {
  return {bytes, per_owner, [](const std::string& s) { return s.size(); },
          [](const std::string& s) { return s.substr(0, s.find(':')); }};
}

TEST(BoundedQueue, BytesAreBoundedAndAnOwnerOverItsShareLosesItsOwnOldest) {
  BoundedQueue<std::string> q(100, WhenFull::kDropOldest, budget(16, 8));
  q.put("a:1"s);
  for (const char* s : {"b:1", "b:2", "b:3", "b:4"})
    q.put(std::string(s));  // b holds at most 8 bytes
  EXPECT_EQ(q.take_dropped(), 2u);
  q.put("c:12345678"s);  // 10 bytes: over c's share by itself while others are queued
  EXPECT_EQ(q.take_dropped(), 1u);
  q.put("c:1"s);
  q.put("d:1"s);
  q.put("d:2"s);  // 18 bytes then, over 16: the full queue drops from the largest holder, b
  EXPECT_EQ(q.bytes(), 15u);
  EXPECT_EQ(q.take_dropped(), 1u);
  std::vector<std::string> order;
  while (auto item = q.get(BoundedQueue<std::string>::Seconds(0))) order.push_back(*item);
  EXPECT_EQ(order, (std::vector<std::string>{"a:1", "b:4", "c:1", "d:1", "d:2"}));
  EXPECT_EQ(q.bytes(), 0u);
}

TEST(BoundedQueue, AWaitingQueueWaitsForBytes) {
  BoundedQueue<std::string> q(100, WhenFull::kWait, budget(8, 100));
  EXPECT_TRUE(q.put("a:123456789"s));  // larger than the budget, let into an empty queue
  EXPECT_FALSE(q.put("a:1"s, BoundedQueue<std::string>::Seconds(0.01)));
  q.get(std::nullopt);
  EXPECT_TRUE(q.put("a:1"s, BoundedQueue<std::string>::Seconds(0.01)));
  EXPECT_TRUE(q.put("a:2"s, BoundedQueue<std::string>::Seconds(0.01)));
  EXPECT_FALSE(q.put("a:3"s, BoundedQueue<std::string>::Seconds(0.01)));
}

TEST(BoundedQueue, TimedWaitsEndAtTheirDeadlineOnTheQueuesClockOrWhenTheyAreServed) {
  using Seconds = BoundedQueue<int>::Seconds;
  test_support::FakeClock clock;
  const auto begun = clock.steady_now();
  BoundedQueue<int> q(1, WhenFull::kWait, {}, clock);
  ASSERT_TRUE(q.put(1));
  bool put = true;
  std::thread waiting_put([&] { put = q.put(2, Seconds(2)); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(1.9);
  ASSERT_TRUE(clock.wait_for_waiters(1));  // not due yet: still waiting
  clock.advance(0.1);
  waiting_put.join();
  EXPECT_FALSE(put);

  EXPECT_EQ(q.get(Seconds(0)), 1);
  std::optional<int> got;
  std::thread served_get([&] { got = q.get(Seconds(5)); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  ASSERT_TRUE(q.put(3));
  served_get.join();
  EXPECT_EQ(got, 3);

  got = 0;
  std::thread empty_get([&] { got = q.get(Seconds(1)); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(1);
  empty_get.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(clock.steady_now() - begun, std::chrono::seconds(3));
}

}  // namespace
}  // namespace common
