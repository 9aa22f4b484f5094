// What flowpost keeps across a restart, in a table of its own that flowtap never reads: the
// concurrency limit it last kept for an endpoint, so that a restart (a crash loop above all) does
// not drain the backlog from a limit of 4 again. The endpoint is named by a digest of its URL,
// not by the URL, which may hold credentials.
//
//   if (auto limit = load_concurrency_limit(db, digest)) start_from(*limit);
//   save_concurrency_limit(db, digest, limit.limit(), now);
#pragma once

#include <optional>
#include <string>

#include "store/database.h"

namespace store {

// CREATE TABLE IF NOT EXISTS flowpost_state (endpoint_digest, concurrency_limit, saved_at).
std::string create_uploader_state_table_sql();

// The limit last saved for the endpoint `digest`, or nullopt. Throws DbError.
std::optional<int> load_concurrency_limit(Database& db, const std::string& digest);

// Keeps `limit` for the endpoint `digest`, saved at `when` (seconds since the epoch). Throws
// DbError.
void save_concurrency_limit(Database& db, const std::string& digest, int limit, double when);

}  // namespace store
