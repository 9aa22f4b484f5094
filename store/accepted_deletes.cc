/*
 * Repeats delete_exports until it succeeds, and rethrows an error that cannot pass or that
 * keep_trying declines.
 */
#include "store/accepted_deletes.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "store/stored_exports.h"

namespace store {

std::size_t delete_accepted_exports(Database& db, const std::vector<StoredRow>& masters,
                                    const std::function<bool(const DbError&)>& keep_trying) {
  auto pause = std::chrono::milliseconds(50);
  while (true) {
    try {
      return delete_exports(db, masters);
    } catch (const DbError& e) {
      if (!e.may_pass() || !keep_trying(e)) throw;
    }
    std::this_thread::sleep_for(pause);
    // Waits run 50, 100, 200, 400, 800, then 1000 ms each time.
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

}  // namespace store
