/*
 * Opens the store once and runs the start-up steps in order on that connection: the schema comes
 * first because the delete and the load need its tables. The permission check only logs, so the
 * open is tried whatever it finds.
 */
#include "collector/store_at_start.h"

#include <unistd.h>

#include "collector/store_access.h"
#include "common/console.h"
#include "common/logger.h"
#include "store/db_helper.h"
#include "store/left_behind_rows.h"

namespace collector {

store::SavedState prepare_store(const std::string& db_file) {
  if (const std::string why = unwritable_store(db_file, geteuid(), getegid()); !why.empty()) {
    common::log::error(why);
  }
  store::SavedState kept;
  if (store::Connection conn = store::DbHelper::create_connection(db_file)) {
    store::DbHelper::create_db_schema(conn.get());
    try {
      if (const std::size_t rows = store::delete_left_behind_flow_rows(*conn)) {
        common::log::warning(
            "Deleted " + std::to_string(rows) +
            " flow rows whose export row was gone, left by an earlier run: they would "
            "have been sent with a later export");
      }
      // A DbError from the delete above skips this load too, so the result stays empty.
      kept = store::load_saved_state(*conn);
    } catch (const store::DbError& e) {
      console::out(e.what());
    }
  }
  return kept;
}

}  // namespace collector
