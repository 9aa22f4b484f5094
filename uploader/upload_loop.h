// flowpost's passes over the flow store: each stored export is posted as one JSON document and
// deleted once the endpoint has accepted it (a 2xx status).
//
//   Uploader uploader(settings, db_file, http, sleeper);
//   for (;;) uploader.run_pass();
//
// A failed record (no JSON form, no response, a failed delete) costs a 60-second wait and the
// pass goes on; a failed pass (opening, reading) costs a 10-second wait. A pass that accepted
// nothing is followed by a 1-second pause, so an idle uploader does not spin.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "store/db_helper.h"
#include "store/stored_exports.h"
#include "uploader/http_client.h"
#include "uploader/json_writer.h"
#include "uploader/sleeper.h"

namespace uploader {

inline constexpr double kRecordFailureWait = 60;
inline constexpr double kPassFailureWait = 10;
inline constexpr double kIdlePause = 1;
// Exports read at a time with their flows, so memory does not grow with the backlog.
inline constexpr int kExportChunk = 64;

class Uploader {
 public:
  Uploader(settings::Settings settings, std::string db_file, HttpClient& http, Sleeper& sleeper);

  // One pass, with its waits. Returns the number of records the endpoint accepted.
  int run_pass();

 private:
  // Handles one record; returns true when it was accepted and deleted.
  bool handle_record(store::Database& db, const store::StoredExport& stored);
  // Posts and deletes; throws on a failure of the record scope.
  bool post_and_delete(store::Database& db, const UploadPayload& payload);

  settings::Settings settings_;
  std::string db_file_;
  HttpClient& http_;
  Sleeper& sleeper_;
};

}  // namespace uploader
