#include "store/write_gap.h"

namespace store {

void WriteGap::before_transaction() {
  const auto now = clock_.steady_now();
  const auto gap_ends = last_commit_ + kWriterGap;
  if (now >= gap_ends) {
    run_began_ = now;  // the lock was free long enough since the last commit
  } else if (now - run_began_ >= kLongestRun) {
    clock_.sleep(std::chrono::duration<double>(gap_ends - now).count());
    run_began_ = gap_ends;
  }
}

}  // namespace store
