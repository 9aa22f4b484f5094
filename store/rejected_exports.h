// Exports an endpoint keeps rejecting, set aside so that the uploader's passes stop posting
// them. Such an export is not deleted and not copied: it stays whole where it is (master, flow
// rows and whatever else belongs to it), and a row of netflow_rejected names it with the last
// status and the time it was set aside. The passes read only exports without such a row;
// deleting the row sends the export again (requeue_rejected, `flowpost --requeue-rejected`):
//
//   DELETE FROM netflow_rejected;                    -- every export set aside
//   DELETE FROM netflow_rejected WHERE export_id = 7;
#pragma once

#include <cstdint>
#include <string>

#include "store/database.h"

namespace store {

// CREATE TABLE IF NOT EXISTS netflow_rejected (export_id, status, rejected_at).
std::string create_rejected_table_sql();

// Sets the export `id` aside with the last status it got and the time (seconds since the epoch).
// Returns false when no such export is stored any more. Throws DbError.
bool set_aside_export(Database& db, std::int64_t id, long status, double when);

// Exports set aside and still stored.
std::int64_t count_rejected(Database& db);

// Sends every export set aside again: deletes all rows of netflow_rejected in one transaction.
// Returns how many named an export still stored. Throws DbError.
std::int64_t requeue_rejected(Database& db);

// Forgets the rows of exports no longer stored (deleted by hand), so that a newer export that
// SQLite gives the same id is not skipped. Throws DbError.
void forget_missing_rejected(Database& db);

}  // namespace store
