// The flow store's file, tables and connection settings, shared by both programs.
#pragma once

#include <string>

namespace store {

// "db\pythonsqlite.db", with this system's separator.
inline constexpr const char* kDatabaseFile = "db/pythonsqlite.db";
inline constexpr int kBusyTimeoutMs = 5000;

// CREATE TABLE IF NOT EXISTS for netflow_master, then for netflow_detail (id, master_id, then
// one text column per field name, in the field table's order).
std::string create_master_table_sql();
std::string create_detail_table_sql();
// The elements of a flow record that have no column, as a JSON object, keyed by the detail row's
// id (filled only with the ExtraFields setting).
std::string create_extra_table_sql();
// The index that lets the uploader find one export's detail rows without scanning the table.
std::string create_detail_index_sql();

}  // namespace store
