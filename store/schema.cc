/*
 * Builds the text of the store's CREATE statements and runs none of them. An existing table is
 * left as it is, so a field added to the field table reaches new files only.
 */
#include "store/schema.h"

#include "decoder/field_table.h"

namespace store {

std::string create_master_table_sql() {
  return "CREATE TABLE IF NOT EXISTS netflow_master (id integer PRIMARY KEY, organization_id "
         "integer, ip_address text, node_id text, epoc text)";
}

std::string create_detail_table_sql() {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS netflow_detail (id integer PRIMARY KEY, master_id integer";
  // Field n becomes column n + 2, after id and master_id. Names go in unquoted, so each must be a
  // plain SQL identifier.
  for (const auto& field : decoder::kFieldTable) {
    sql.append(", ").append(field.name).append(" text");
  }
  sql.append(")");
  return sql;
}

std::string create_extra_table_sql() {
  return "CREATE TABLE IF NOT EXISTS netflow_extra (detail_id INTEGER PRIMARY KEY, fields TEXT NOT "
         "NULL)";
}

std::string create_detail_index_sql() {
  return "CREATE INDEX IF NOT EXISTS netflow_detail_master_id ON netflow_detail (master_id)";
}

}  // namespace store
