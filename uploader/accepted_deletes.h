// Deleting the exports an endpoint accepted without giving an acceptance up to a failure that
// passes: the collector storing batch after batch can hold the write lock past one busy wait, a
// full disk or an I/O error can last a while. An acceptance given up is a repost.
//
//   delete_accepted_exports(db, masters, [&](const DbError& e) { report(e); return !stopping; });
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "store/database.h"
#include "store/stored_value.h"

namespace uploader {

// Runs store::delete_exports (one transaction; only master rows still exactly as read) until it
// succeeds, and returns the number deleted. After each failure that may pass it asks
// `keep_trying`: on true it pauses (50 ms, doubling up to 1 s) and tries again, on false the
// failure is thrown. Any other failure is thrown at once. Nothing is deleted by a failed try.
// `also` runs inside each try's transaction (store::delete_exports).
std::size_t delete_accepted_exports(store::Database& db,
                                    const std::vector<store::StoredRow>& masters,
                                    const std::function<bool(const store::DbError&)>& keep_trying,
                                    const std::function<void(store::Database&)>& also = {});

}  // namespace uploader
