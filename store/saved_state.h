// What flowtap keeps across a restart, in tables of its own that the uploader never reads: the
// templates it learned from the exporters, and the datagrams parked for want of a template when
// it stopped. Templates are kept in a generic form (the exporter, its domain or source ID, the
// template ID, a kind such as "v9" or "v9-options", the raw field list as sent), so that every
// template scope the decoder knows can be kept alike.
// In the store: it is SQL, schema and transactions on the store's file; what is kept and when is
// decided by its callers (the processor and the export loop).
//
//   SavedState state = load_saved_state(db);      // parked rows are taken out as they are read
//   save_templates(db, templates);                // replaces every kept template
//   save_parked(db, parked);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/client_address.h"
#include "store/database.h"

namespace store {

struct SavedTemplate {
  std::string exporter;  // the exporter's address text
  std::uint32_t domain;  // source ID (v9) or observation domain
  std::uint16_t template_id;
  std::string kind;    // which decoder's template and of what sort
  std::string fields;  // the field list as the exporter sent it
  bool operator==(const SavedTemplate&) const = default;
};

struct SavedDatagram {
  double ts;  // first receipt: the age rule counts from it
  ClientAddress client;
  std::string data;
};

struct SavedState {
  std::vector<SavedTemplate> templates;
  std::vector<SavedDatagram> parked;
};

// Creates flowtap's own tables where missing.
void make_state_tables(Database& db);

// Reads the kept templates and parked datagrams, and deletes the parked ones in the same
// transaction: from now on they are the caller's, so none is decoded twice. Throws DbError.
SavedState load_saved_state(Database& db);

// Replaces every kept template with `templates`, in one transaction. Throws DbError.
void save_templates(Database& db, const std::vector<SavedTemplate>& templates);

// Adds `parked`, in order, in one transaction. Throws DbError.
void save_parked(Database& db, const std::vector<SavedDatagram>& parked);

}  // namespace store
