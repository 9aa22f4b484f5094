// Gives a waiting writer its turn. SQLite's write lock has no queue: a writer that waits for it
// polls (every kBusyPoll), so a writer that commits transaction after transaction could keep it
// for ever and the other's busy wait would run out. A writer that has written back to back for
// kLongestRun leaves kWriterGap, several polls long, before its next transaction: a gap after
// every transaction would cost a busy collector a quarter of its storing rate.
// In the store: its timing is that of the store's own busy handler (database.cc polls every
// kBusyPoll), and it is the rule for any writer of the file, not one program's choice.
//
//   WriteGap gap;  // one per writing thread, on the process's clock
//   gap.before_transaction();  // after a long run of transactions, sleeps what is left of the gap
//   ...BEGIN IMMEDIATE ... COMMIT...
//   gap.after_commit();
#pragma once

#include <chrono>

#include "common/clock.h"

namespace store {

inline constexpr std::chrono::milliseconds kBusyPoll{1};
inline constexpr std::chrono::milliseconds kWriterGap{5};
inline constexpr std::chrono::milliseconds kLongestRun{100};
static_assert(kWriterGap >= 4 * kBusyPoll, "a waiting writer polls several times within the gap");

class WriteGap {
 public:
  // The gap is timed and slept on `clock`, which must outlive it. Give it a clock that no
  // interrupt wakes (the default, the process's clock): a woken clock's sleeps end at once, and
  // the writer would leave no gap while it drains for a stop.
  explicit WriteGap(const common::Clock& clock = common::system_clock()) : clock_(clock) {}

  void before_transaction();
  void after_commit() { last_commit_ = clock_.steady_now(); }

 private:
  const common::Clock& clock_;
  common::Clock::Instant last_commit_{};
  common::Clock::Instant run_began_{};  // the first transaction after a gap
};

}  // namespace store
