#include "uploader/upload_loop.h"

#include "common/console.h"

namespace uploader {
namespace {

constexpr const char* kMaxMasterId = " select max(id) from netflow_master ; ";
constexpr const char* kMasterQuery =
    " select * from netflow_master where id > ? and id <= ? order by id limit ? ; ";
constexpr const char* kDetailQuery = " select * from netflow_detail where master_id = ? ; ";
constexpr const char* kDetailDelete = " delete from netflow_detail where master_id = ? ; ";
constexpr const char* kMasterDelete = " delete from netflow_master where id = ? ; ";

// A failure of the pass scope: the pass ends and the 10-second wait follows.
class PassFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

DbRow read_row(const store::Statement& s) {
  DbRow row;
  row.reserve(s.column_count());
  for (int i = 0; i < s.column_count(); ++i) {
    switch (s.column_type(i)) {
      case store::Statement::Type::kInteger: row.emplace_back(s.column_int64(i)); break;
      case store::Statement::Type::kFloat: row.emplace_back(s.column_double(i)); break;
      case store::Statement::Type::kText: row.emplace_back(s.column_text(i)); break;
      case store::Statement::Type::kBlob: row.emplace_back(Blob{s.column_text(i)}); break;
      case store::Statement::Type::kNull: row.emplace_back(Null{}); break;
    }
  }
  return row;
}

std::vector<DbRow> read_all(store::Statement& s) {
  std::vector<DbRow> rows;
  while (s.step()) rows.push_back(read_row(s));
  s.reset();
  return rows;
}

// Undoes a deletion that did not reach its commit, so the record stays whole.
class Deletion {
 public:
  explicit Deletion(store::Database& db) : db_(db) {
    // IMMEDIATE waits (up to the busy timeout) for a write lock the collector holds; a deferred
    // transaction would fail at once when it has to upgrade its lock.
    db_.exec("BEGIN IMMEDIATE");
  }
  ~Deletion() {
    if (committed_) return;
    try {
      db_.exec("ROLLBACK");
    } catch (const store::DbError&) {
    }
  }
  void commit() {
    db_.exec("COMMIT");
    committed_ = true;
  }

 private:
  store::Database& db_;
  bool committed_ = false;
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
    store::Statement& max_id = conn->cached(kMaxMasterId);
    const std::int64_t last = max_id.step() && max_id.column_type(0) != store::Statement::Type::kNull
                                  ? max_id.column_int64(0)
                                  : 0;
    max_id.reset();
    for (std::int64_t after = 0; after < last;) {
      const std::vector<DbRow> masters = read_masters(*conn, after, last);
      if (masters.empty()) break;
      for (const auto& master : masters) {
        if (handle_record(*conn, master)) ++accepted;
      }
      after = std::get<std::int64_t>(masters.back()[0]);
    }
  } catch (const std::exception&) {
    // The pass scope: no line reports it.
    sleeper_.sleep(kPassFailureWait);
    return accepted;
  }
  if (accepted == 0) sleeper_.sleep(kIdlePause);
  return accepted;
}

std::vector<DbRow> Uploader::read_masters(store::Database& db, std::int64_t after, std::int64_t last) {
  store::Statement& s = db.cached(kMasterQuery);
  s.bind_int64(1, after);
  s.bind_int64(2, last);
  s.bind_int64(3, kMasterChunk);
  return read_all(s);
}

bool Uploader::handle_record(store::Database& db, const DbRow& master) {
  const std::int64_t id = std::get<std::int64_t>(master[0]);
  UploadPayload payload{master, {}, settings_.auth_token, settings_.organization_id};
  store::Statement& details = db.cached(kDetailQuery);
  details.bind_int64(1, id);
  payload.detail = read_all(details);  // a failure here belongs to the pass
  try {
    return post_and_delete(db, id, payload);
  } catch (const JsonError&) {
  } catch (const HttpError&) {
  } catch (const store::DbError&) {
  }
  sleeper_.sleep(kRecordFailureWait);
  return false;
}

bool Uploader::post_and_delete(store::Database& db, std::int64_t id, const UploadPayload& payload) {
  const std::string body = serialise(payload);
  const long status = http_.post_json(settings_.end_point, body);
  console::out("Response status: " + std::to_string(status));
  const bool accepted = status >= 200 && status < 300;
  if (accepted) {
    console::out("goint to be deleted");
    Deletion deletion(db);
    for (const char* sql : {kDetailDelete, kMasterDelete}) {
      store::Statement& s = db.cached(sql);
      s.bind_int64(1, id);
      s.step();
      s.reset();
    }
    deletion.commit();
  }
  console::out(serialise_masked(payload));
  return accepted;
}

}  // namespace uploader
