#include "uploader/upload_loop.h"

#include "common/console.h"
#include "store/stored_exports.h"

namespace uploader {
namespace {

// A failure of the pass scope: the pass ends and the 10-second wait follows.
class PassFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

Uploader::Uploader(settings::Settings settings, std::string db_file, HttpClient& http, Sleeper& sleeper)
    : settings_(std::move(settings)), db_file_(std::move(db_file)), http_(http), sleeper_(sleeper) {}

int Uploader::run_pass() {
  int accepted = 0;
  try {
    store::Connection conn = store::DbHelper::create_connection(db_file_, store::Durability::kNormal);
    store::DbHelper::create_db_schema(conn.get());
    if (!conn) throw PassFailure("the database cannot be opened");
    const std::int64_t last = store::last_export_id(*conn);
    for (std::int64_t after = 0; after < last;) {
      const std::vector<store::StoredExport> chunk = store::read_exports(*conn, after, last, kExportChunk);
      if (chunk.empty()) break;
      for (const auto& stored : chunk) {
        if (handle_record(*conn, stored)) ++accepted;
      }
      after = chunk.back().id();
    }
  } catch (const std::exception&) {
    // The pass scope: no line reports it.
    sleeper_.sleep(kPassFailureWait);
    return accepted;
  }
  if (accepted == 0) sleeper_.sleep(kIdlePause);
  return accepted;
}

bool Uploader::handle_record(store::Database& db, const store::StoredExport& stored) {
  const UploadPayload payload{stored.master, stored.detail, settings_.auth_token, settings_.organization_id};
  try {
    return post_and_delete(db, payload);
  } catch (const JsonError&) {
  } catch (const HttpError&) {
  } catch (const store::DbError&) {
  }
  sleeper_.sleep(kRecordFailureWait);
  return false;
}

bool Uploader::post_and_delete(store::Database& db, const UploadPayload& payload) {
  const std::string body = serialise(payload);
  const long status = http_.post_json(settings_.end_point, body);
  console::out("Response status: " + std::to_string(status));
  const bool accepted = status >= 200 && status < 300;
  if (accepted) {
    console::out("goint to be deleted");
    store::delete_exports(db, {payload.master});
  }
  console::out(serialise_masked(payload));
  return accepted;
}

}  // namespace uploader
