/*
 * Clears the set-aside marks of an existing store and turns the outcome into an exit status: 0
 * with the count on standard output, 1 with the reason on standard error.
 */
#include "uploader/requeue_rejected.h"

#include <filesystem>

#include "common/console.h"
#include "store/db_helper.h"
#include "store/rejected_exports.h"

namespace uploader {

int requeue_rejected_exports(const std::string& db_file) {
  std::error_code error;
  // With an error code, exists() returns false on a failed lookup instead of throwing, so a path
  // that cannot be examined ends here too.
  if (!std::filesystem::exists(db_file, error)) {
    console::err("flowpost: error: no flow store " + db_file +
                 " here (run it in the working folder of flowtap and flowpost)");
    return 1;
  }
  try {
    const store::Connection conn = store::DbHelper::open_connection(db_file);
    store::DbHelper::make_schema(*conn);  // a store from before set-asides has no such table
    const std::int64_t n = store::requeue_rejected(*conn);
    // Nothing set aside is also a success: it prints "0 exports" and returns 0.
    console::out("flowpost: " + std::to_string(n) + (n == 1 ? " export" : " exports") +
                 " set aside requeued; they are posted again by the next pass");
    return 0;
  } catch (const store::DbError& e) {
    console::err("flowpost: error: requeuing the exports set aside in " + db_file +
                 " failed: " + e.what());
    return 1;
  }
}

}  // namespace uploader
