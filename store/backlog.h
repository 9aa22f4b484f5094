// How far behind the uploader is: the exports waiting in the flow store and the oldest of them.
// In the store: it is one query over its tables (the rows set aside excluded), which the uploader
// reports as it finds it; no policy of the uploader's is in it.
#pragma once

#include <cstdint>

#include "store/database.h"

namespace store {

struct Backlog {
  std::int64_t exports = 0;
  double oldest_ts = 0;  // receipt time of the oldest export waiting; 0 when none
};

// Throws DbError.
Backlog read_backlog(Database& db);

}  // namespace store
