#include "store/write_gap.h"

#include <thread>

namespace store {

void WriteGap::before_transaction() const {
  const auto until = last_commit_ + kWriterGap;
  if (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

}  // namespace store
