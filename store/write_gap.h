// Gives a waiting writer its turn. SQLite's write lock has no queue: a writer that waits for it
// polls (every kBusyPoll), so a writer that commits transaction after transaction could keep it
// for ever and the other's busy wait would run out. The back-to-back writer leaves kWriterGap,
// several polls long, between its transactions.
//
//   WriteGap gap;  // one per writing thread
//   gap.before_transaction();  // sleeps what is left of the gap since the last commit
//   ...BEGIN IMMEDIATE ... COMMIT...
//   gap.after_commit();
#pragma once

#include <chrono>

namespace store {

inline constexpr std::chrono::milliseconds kBusyPoll{1};
inline constexpr std::chrono::milliseconds kWriterGap{5};
static_assert(kWriterGap >= 4 * kBusyPoll, "a waiting writer polls several times within the gap");

class WriteGap {
 public:
  void before_transaction() const;
  void after_commit() { last_commit_ = std::chrono::steady_clock::now(); }

 private:
  std::chrono::steady_clock::time_point last_commit_{};
};

}  // namespace store
