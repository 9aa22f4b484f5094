#include "common/bounded_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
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

// The rules above, on a plain vector searched from the front: the queue, which finds an owner's
// oldest item through its chain, must drop and deliver the same items in any mix of owners.
TEST(BoundedQueue, DropsTheSameItemsAsAPlainSearchInAnyMixOfOwners) {
  constexpr std::size_t kItems = 10, kBytes = 60, kPerOwner = 25;
  BoundedQueue<std::string> q(kItems, WhenFull::kDropOldest, budget(kBytes, kPerOwner));
  std::vector<std::string> model;
  std::size_t model_dropped = 0;
  const auto owner = [](const std::string& s) { return s.substr(0, s.find(':')); };
  const auto held = [&](const std::string& o) {
    std::size_t n = 0;
    for (const std::string& s : model) n += owner(s) == o ? s.size() : 0;
    return n;
  };
  const auto total = [&] { return held("a") + held("b") + held("c") + held("d") + held("e"); };
  const auto drop_oldest_of = [&](const std::string& o) {
    for (auto it = model.begin(); it != model.end(); ++it) {
      if (owner(*it) != o) continue;
      model.erase(it);
      ++model_dropped;
      return true;
    }
    return false;
  };
  // Between owners that hold as much, the one that came to hold bytes last is the largest.
  std::map<std::string, int> came;
  int arrivals = 0;
  const auto largest_or = [&](const std::string& o) {
    std::tuple<std::size_t, int, std::string> most{0, 0, o};
    for (const char* x : {"a", "b", "c", "d", "e"}) {
      if (held(x) > 0) most = std::max(most, {held(x), came[x], x});
    }
    return std::get<2>(most);
  };
  std::uint32_t random = 7;
  for (int step = 0; step < 5000; ++step) {
    random = random * 1103515245 + 12345;
    if ((random >> 16) % 4 == 0) {
      const auto got = q.get(BoundedQueue<std::string>::Seconds(0));
      ASSERT_EQ(got.has_value(), !model.empty()) << step;
      if (!got) continue;
      ASSERT_EQ(*got, model.front()) << step;
      model.erase(model.begin());
      continue;
    }
    const std::string o(1, static_cast<char>('a' + (random >> 8) % 5));
    const std::string item = o + ":" + std::string((random >> 20) % 12, 'x') + std::to_string(step);
    while (held(o) + item.size() > kPerOwner && drop_oldest_of(o)) {
    }
    while ((model.size() >= kItems || total() + item.size() > kBytes) &&
           drop_oldest_of(largest_or(o))) {
    }
    q.put(std::string(item));
    if (held(o) == 0) came[o] = ++arrivals;
    model.push_back(item);
    ASSERT_EQ(q.take_dropped(), std::exchange(model_dropped, 0)) << step;
    ASSERT_EQ(q.bytes(), total()) << step;
  }
}

// A held item is never dropped: neither by its own owner's puts nor by a full queue, which
// drops the put items of the largest owner of those, or else the item being put. An offer never
// drops and takes no more than the held share.
TEST(BoundedQueue, OfferedItemsAreNeverDroppedAndTakeOnlyTheRoomThereIs) {
  BoundedQueue<std::string> q(100, WhenFull::kDropOldest, budget(20, 12));
  EXPECT_TRUE(q.offer("t:123456"s, 10));  // 8 bytes, held
  EXPECT_FALSE(q.offer("t:1"s, 10));      // 11 held bytes would pass the held share
  EXPECT_TRUE(q.offer("t:1"s, 11));
  EXPECT_EQ(q.held_bytes(), 11u);
  q.put("u:12345"s);  // 7 bytes: 18 in all
  q.put("u:1"s);      // 21 would pass 20: u's own oldest goes, never a held item
  EXPECT_EQ(q.take_dropped(), 1u);
  q.put("v:12345678"s);             // 10 bytes: only u's 3 can go, which is not enough
  EXPECT_EQ(q.take_dropped(), 2u);  // u's item and v's own
  std::string refused = "w:1234567890";
  EXPECT_FALSE(q.offer(std::move(refused), 100));  // 12 more do not fit the 20 bytes
  EXPECT_EQ(refused, "w:1234567890");              // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(q.take_dropped(), 0u);                 // an offer drops nothing
  std::vector<std::string> taken;
  while (auto item = q.get(BoundedQueue<std::string>::Seconds(0))) taken.push_back(*item);
  EXPECT_EQ(taken, (std::vector<std::string>{"t:123456", "t:1"}));
  EXPECT_EQ(q.held_bytes(), 0u);
  // With none held, one item larger than the held share is let in, so that it never waits for good.
  EXPECT_TRUE(q.offer("t:12345678"s, 4));
}

// An item still being made (a TCP message being read) reserves its bytes: they count in its
// owner's share, in the held share and in the whole budget, so that puts make room around them,
// and the item takes their place when it is offered.
TEST(BoundedQueue, ReservedBytesCountAsHeldUntilTheirItemTakesThem) {
  BoundedQueue<std::string> q(100, WhenFull::kDropOldest, budget(20, 12));
  EXPECT_TRUE(q.reserve("t", 8, 10));
  EXPECT_FALSE(q.reserve("t", 3, 10));  // 11 held bytes would pass the held share
  EXPECT_FALSE(q.reserve("t", 5, 20));  // 13 would pass t's share of 12
  EXPECT_EQ(q.held_bytes(), 8u);
  EXPECT_EQ(q.bytes(), 8u);
  q.put("u:1234567"s);   // 9 bytes: 17 in all
  q.put("v:12345678"s);  // 27 would pass 20: u's item goes, never the reservation
  EXPECT_EQ(q.take_dropped(), 1u);
  EXPECT_EQ(q.bytes(), 18u);
  q.put("w:1234"s);  // again: v's goes
  EXPECT_EQ(q.take_dropped(), 1u);
  EXPECT_EQ(q.bytes(), 14u);
  EXPECT_EQ(q.held_bytes(), 8u);
  std::string refused = "t:12345678901";  // 13 bytes: more than t's share
  EXPECT_FALSE(q.offer(std::move(refused), 20, 8));
  EXPECT_EQ(q.held_bytes(), 8u);             // the reservation stays
  EXPECT_TRUE(q.offer("t:123456"s, 10, 8));  // its own 8 bytes
  EXPECT_EQ(q.held_bytes(), 8u);
  EXPECT_EQ(q.bytes(), 14u);
  EXPECT_TRUE(q.reserve("t", 2, 10));
  q.release("t", 2);
  EXPECT_EQ(q.held_bytes(), 8u);
  std::vector<std::string> taken;
  while (auto item = q.get(BoundedQueue<std::string>::Seconds(0))) taken.push_back(*item);
  EXPECT_EQ(taken, (std::vector<std::string>{"w:1234", "t:123456"}));
  EXPECT_EQ(q.held_bytes(), 0u);
  EXPECT_EQ(q.bytes(), 0u);
  // With nothing held or queued, one reservation larger than the shares is let in.
  EXPECT_TRUE(q.reserve("t", 30, 4));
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
