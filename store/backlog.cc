/*
 * Counts the exports not set aside and finds their smallest epoc, in one query.
 */
#include "store/backlog.h"

namespace store {

Backlog read_backlog(Database& db) {
  Statement& s = db.cached(
      "select count(*), coalesce(min(epoc), 0) from netflow_master where id not in (select "
      "export_id from netflow_rejected)");
  Backlog backlog;
  if (s.step()) {
    backlog.exports = s.column_int64(0);
    backlog.oldest_ts = s.column_double(1);
  }
  // Ends the read, which the cached statement would otherwise hold open.
  s.reset();
  return backlog;
}

}  // namespace store
