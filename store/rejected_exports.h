// Exports an endpoint keeps rejecting, set aside so that the uploader's passes stop posting
// them. Such an export is not deleted and not copied: it stays whole where it is (master, flow
// rows and whatever else belongs to it), and a row of netflow_rejected names it with the last
// status and the time it was set aside. The row holds the whole master row (id, organization,
// exporter, port, time), not the id alone: SQLite gives the id of a deleted highest export to the
// next one, and a new export must never be taken for one set aside. The passes read only exports
// without such a row; deleting the row sends the export again (requeue_rejected,
// `flowpost --requeue-rejected`):
//
//   DELETE FROM netflow_rejected;                    -- every export set aside
//   DELETE FROM netflow_rejected WHERE export_id = 7;
#pragma once

#include <cstdint>
#include <string>

#include "store/database.h"
#include "store/stored_value.h"

namespace store {

// CREATE TABLE IF NOT EXISTS netflow_rejected (export_id, status, rejected_at, organization_id,
// ip_address, node_id, epoc, reason).
std::string create_rejected_table_sql();

// The condition, on a netflow_master row named `m`, that a row `r` of netflow_rejected names it.
// For a statement's WHERE: `... where not exists (select 1 from netflow_rejected r where <it>)`.
const char* rejected_names_master_sql();

// Gives an older netflow_rejected table the columns it lacks: the master's, filled from the
// export each row names now (a row whose export is gone names nothing any more), and `reason`.
// Nothing when they are there. Throws DbError.
void upgrade_rejected_table(Database& db);

// Sets the export whose master row is `master` (as read_masters returns it) aside with the last
// status it got (0: it was never posted), the time (seconds since the epoch) and, when not
// empty, why (an export without a JSON form). Returns false when that export is not stored any
// more (an id given again to a newer export is not it). Throws DbError.
bool set_aside_export(Database& db, const StoredRow& master, long status, double when,
                      const std::string& reason = "");

// Exports set aside and still stored.
std::int64_t count_rejected(Database& db);

// Sends every export set aside again: deletes all rows of netflow_rejected in one transaction.
// Returns how many named an export still stored. Throws DbError.
std::int64_t requeue_rejected(Database& db);

// Forgets the rows that name no stored export (deleted by hand, or its id given to a newer
// one). Throws DbError.
void forget_missing_rejected(Database& db);

}  // namespace store
