/*
 * Retries store::delete_exports in a loop that ends only by returning its count or by throwing.
 */
#include "uploader/accepted_deletes.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "store/stored_exports.h"

namespace uploader {

std::size_t delete_accepted_exports(store::Database& db,
                                    const std::vector<store::StoredRow>& masters,
                                    const std::function<bool(const store::DbError&)>& keep_trying,
                                    const std::function<void(store::Database&)>& also) {
  auto pause = std::chrono::milliseconds(50);
  while (true) {
    try {
      return store::delete_exports(db, masters, also);
    } catch (const store::DbError& e) {
      // The order matters: keep_trying is not asked about a failure that cannot pass.
      if (!e.may_pass() || !keep_trying(e)) throw;
    }
    std::this_thread::sleep_for(pause);
    // Successive pauses are 50, 100, 200, 400, 800, then 1000 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

}  // namespace uploader
