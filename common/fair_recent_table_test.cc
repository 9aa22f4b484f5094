#include "common/fair_recent_table.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

TEST(FairRecentTable, ASenderThatMakesUpKeysEvictsOnlyItsOwnLeastRecent) {
  FairRecentTable<std::string, int> table(4);
  table.find_or_add("real/0", "real").first = 7;
  table.find_or_add("flood/0", "flood");
  table.find_or_add("flood/1", "flood");
  table.find_or_add("flood/0", "flood");  // used again: now more recent than flood/1
  table.find_or_add("flood/2", "flood");
  table.find_or_add("flood/3", "flood");  // full: flood/1 goes
  EXPECT_FALSE(table.find_or_add("flood/0", "flood").second);
  EXPECT_TRUE(table.find_or_add("flood/1", "flood").second);
  for (int i = 4; i < 100; ++i) table.find_or_add("flood/" + std::to_string(i), "flood");
  EXPECT_EQ(table.size(), 4u);
  const auto [real, real_added] = table.find_or_add("real/0", "real");
  EXPECT_FALSE(real_added);
  EXPECT_EQ(real, 7);
  EXPECT_FALSE(table.find_or_add("flood/99", "flood").second);
}

// A newcomer to a full table takes the place of the largest holder's least recent entry; a
// holder that ties with the largest pays itself.
TEST(FairRecentTable, TheLargestHolderPaysForANewcomer) {
  FairRecentTable<std::string, int> table(5);
  for (const char* key : {"a/1", "a/2", "a/3", "b/1", "b/2"}) table.find_or_add(key, {key[0]});
  EXPECT_TRUE(table.find_or_add("c/1", "c").second);
  EXPECT_TRUE(table.find_or_add("a/1", "a").second);  // a/1 went for c/1; a ties b, pays itself
  EXPECT_EQ(table.size(), 5u);
  EXPECT_FALSE(table.find_or_add("b/1", "b").second);
  EXPECT_FALSE(table.find_or_add("c/1", "c").second);
}

}  // namespace
}  // namespace common
