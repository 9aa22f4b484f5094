#include "common/bounded_queue.h"

#include <gtest/gtest.h>

#include <string>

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
  EXPECT_EQ(kept, "second");  // a put that found no room leaves the item with the caller
}

}  // namespace
}  // namespace common
