/*
 * Counts the exports not set aside and finds their smallest epoc in one query, where coalesce
 * turns the null of an empty result into 0.
 */
#include "store/backlog.h"

#include "store/rejected_exports.h"

namespace store {

Backlog read_backlog(Database& db) {
  Statement& s = db.cached(
      std::string("select count(*), coalesce(min(epoc), 0) from netflow_master m where not exists "
                  "(select 1 from netflow_rejected r where ") +
      rejected_names_master_sql() + ")");
  Backlog backlog;
  if (s.step()) {
    backlog.exports = s.column_int64(0);
    backlog.oldest_ts = s.column_double(1);
  }
  s.reset();
  return backlog;
}

}  // namespace store
