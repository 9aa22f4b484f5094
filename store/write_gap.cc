#include "store/write_gap.h"

#include <thread>

namespace store {

void WriteGap::before_transaction() {
  const auto now = std::chrono::steady_clock::now();
  const auto gap_ends = last_commit_ + kWriterGap;
  if (now >= gap_ends) {
    run_began_ = now;  // the lock was free long enough since the last commit
  } else if (now - run_began_ >= kLongestRun) {
    std::this_thread::sleep_until(gap_ends);
    run_began_ = gap_ends;
  }
}

}  // namespace store
