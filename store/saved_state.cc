/*
 * Carries templates and waiting datagrams from one run to the next through two tables, which each
 * entry point creates first so that a new file works too. Templates are a snapshot, replaced whole
 * on saving and left in place on loading. Datagrams are a queue: saving appends to it and loading
 * empties it.
 */
#include "store/saved_state.h"

#include "store/write_transaction.h"

namespace store {

void make_state_tables(Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS flowtap_templates (exporter text, domain integer, template_id "
      "integer, kind text, fields blob, PRIMARY KEY (exporter, domain, template_id, kind))");
  db.exec(
      "CREATE TABLE IF NOT EXISTS flowtap_parked (id integer PRIMARY KEY, ts real, exporter text, "
      "port integer, data blob)");
}

SavedState load_saved_state(Database& db) {
  make_state_tables(db);
  SavedState state;
  // The reads and the delete share this transaction, so a failure before the commit leaves the
  // parked rows stored for the next start.
  WriteTransaction transaction(db);
  Statement& templates =
      db.cached("select exporter, domain, template_id, kind, fields from flowtap_templates");
  while (templates.step()) {
    state.templates.push_back(SavedTemplate{templates.column_text(0),
                                            static_cast<std::uint32_t>(templates.column_int64(1)),
                                            static_cast<std::uint16_t>(templates.column_int64(2)),
                                            templates.column_text(3), templates.column_text(4)});
  }
  templates.reset();
  // Ids grow in the order save_parked inserted the rows, so the datagrams come back in that order.
  Statement& parked = db.cached("select ts, exporter, port, data from flowtap_parked order by id");
  while (parked.step()) {
    state.parked.push_back(SavedDatagram{
        parked.column_double(0),
        ClientAddress{parked.column_text(1), static_cast<std::uint16_t>(parked.column_int64(2))},
        parked.column_text(3)});
  }
  parked.reset();
  db.exec("DELETE FROM flowtap_parked");
  transaction.commit();
  return state;
}

void save_templates(Database& db, const std::vector<SavedTemplate>& templates) {
  make_state_tables(db);
  WriteTransaction transaction(db);
  // Templates missing from the new list must not survive, so an empty list empties the table.
  db.exec("DELETE FROM flowtap_templates");
  for (const auto& t : templates) {
    // Two entries with the same exporter, domain, template ID and kind do not fail on the primary
    // key: the later one wins.
    Statement& insert = db.cached(
        "insert or replace into flowtap_templates(exporter, domain, template_id, kind, fields) "
        "values (?, ?, ?, ?, ?)");
    insert.bind_text(1, t.exporter);
    insert.bind_int64(2, t.domain);
    insert.bind_int64(3, t.template_id);
    insert.bind_text(4, t.kind);
    insert.bind_blob(5, t.fields);
    insert.step();
  }
  transaction.commit();
}

void save_parked(Database& db, const std::vector<SavedDatagram>& parked) {
  make_state_tables(db);
  WriteTransaction transaction(db);
  // Nothing is cleared first, so rows of an earlier save that were not loaded yet stay ahead of
  // these.
  for (const auto& p : parked) {
    Statement& insert =
        db.cached("insert into flowtap_parked(ts, exporter, port, data) values (?, ?, ?, ?)");
    insert.bind_double(1, p.ts);
    insert.bind_text(2, p.client.host);
    insert.bind_int64(3, p.client.port);
    insert.bind_blob(4, p.data);
    insert.step();
  }
  transaction.commit();
}

}  // namespace store
