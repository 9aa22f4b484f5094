/*
 * Runs SQL through SQLite's C interface and turns failure codes into DbError. SQL takes one of two
 * paths: exec hands its text over anew each time, while cached and run keep one prepared Statement
 * per SQL text in a map and reset it between uses. SQLite calls back into this code while a
 * statement executes: wait_while_busy when another connection holds a lock, call_function for
 * functions defined in C++. An exception from such a function is parked in function_failure_,
 * which the cached statements point to, and step takes it out and throws it.
 */
#include "store/database.h"

#include <sqlite3.h>

#include <chrono>
#include <utility>

#include "store/write_gap.h"

namespace store {

bool DbError::may_pass() const {
  switch (code) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
    case SQLITE_INTERRUPT:
      return true;
    default:
      return false;
  }
}

bool DbError::locked() const { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }

bool DbError::damaged() const { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

Statement::Statement(sqlite3* db, std::string_view sql, std::exception_ptr* function_failure)
    : db_(db), function_failure_(function_failure) {
  // The null last argument means that SQL after the first statement is ignored. A failed prepare
  // leaves stmt_ null, so throwing from the constructor, which skips the destructor, leaks no
  // statement.
  check(sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt_, nullptr));
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::check(int rc) const {
  // The low byte of an extended code is its primary code, which is what DbError's predicates
  // compare: SQLITE_IOERR_READ is 266, and 266 & 0xFF is 10, SQLITE_IOERR.
  if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db_), rc & 0xFF);
}

void Statement::bind_int64(int index, std::int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value));
}

void Statement::bind_double(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value));
}

void Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so the caller may free
  // them at once. A view whose data() is null binds NULL, not an empty text.
  check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT));
}

void Statement::bind_blob(int index, std::string_view value) {
  check(sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT));
}

void Statement::bind_text_in_place(int index, std::string_view value) {
  check(
      sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC));
}

void Statement::bind_blob_in_place(int index, std::string_view value) {
  check(
      sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC));
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // SQLite itself reports only a generic error here, so the parked exception goes first. The
  // exchange empties the slot; otherwise a later, unrelated failure on this connection would throw
  // the old exception again.
  if (function_failure_ != nullptr && *function_failure_) {
    std::rethrow_exception(std::exchange(*function_failure_, nullptr));
  }
  throw DbError(sqlite3_errmsg(db_), rc & 0xFF);
}

void Statement::reset() {
  // The result is ignored because sqlite3_reset repeats the error of the last step, which step has
  // already thrown. Clearing the bindings also drops pointers left by the in-place binds.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

namespace {

ValueType value_type(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_INTEGER:
      return ValueType::kInteger;
    case SQLITE_FLOAT:
      return ValueType::kFloat;
    case SQLITE_TEXT:
      return ValueType::kText;
    case SQLITE_BLOB:
      return ValueType::kBlob;
    default:
      return ValueType::kNull;
  }
}

}  // namespace

Statement::Type Statement::column_type(int index) const {
  return value_type(sqlite3_column_type(stmt_, index));
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const { return std::string(column_bytes(index)); }

std::string_view Statement::column_bytes(int index) const {
  // The pointer is fetched before the length because this call may convert the value: an integer
  // 42 becomes the text "42", and the length is then 2. NULL and a zero-length blob both give a
  // null pointer, hence an empty view.
  const void* p = sqlite3_column_blob(stmt_, index);
  const int n = sqlite3_column_bytes(stmt_, index);
  return p == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(p), n);
}

ValueType RowValues::column_type(int index) const {
  return value_type(sqlite3_value_type(values_[index]));
}

std::int64_t RowValues::column_int64(int index) const {
  return sqlite3_value_int64(values_[index]);
}

double RowValues::column_double(int index) const { return sqlite3_value_double(values_[index]); }

std::string RowValues::column_text(int index) const { return std::string(column_bytes(index)); }

std::string_view RowValues::column_bytes(int index) const {
  const void* p = sqlite3_value_blob(values_[index]);
  const int n = sqlite3_value_bytes(values_[index]);
  return p == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(p), n);
}

namespace {

// Before SQLite's first use: no global memory statistics, which would take a process-wide lock
// on every allocation.
void configure_sqlite_once() {
  static const int configured = [] {
    // SQLite accepts this setting only before it is initialised, so it must precede
    // sqlite3_initialize. The static's initialiser runs once, even when several threads open their
    // first connections together.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return sqlite3_initialize();
  }();
  (void)configured;
}

}  // namespace

Database::Database(const std::string& path, int busy_timeout_ms, const common::Clock& clock,
                   OpenMode mode)
    : busy_timeout_ms_(busy_timeout_ms), clock_(clock) {
  configure_sqlite_once();
  // Each connection is used by one thread at a time, so it needs no lock of its own.
  const int access = mode == OpenMode::kReadOnly ? SQLITE_OPEN_READONLY
                                                 : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(path.c_str(), &db_, access | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which must be closed here since the destructor
    // will not run. The message is copied first, as closing frees it; without a handle, the text
    // comes from the code alone.
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    throw DbError(message, rc & 0xFF);
  }
  sqlite3_busy_handler(db_, &Database::wait_while_busy, this);
}

int Database::wait_while_busy(void* self, int attempt) {
  auto* db = static_cast<Database*>(self);
  const auto now = db->clock_.steady_now();
  // SQLite counts attempts from 0 for each new wait, so this restarts the timeout. With a timeout
  // of 0 the test below holds at once and nothing sleeps; returning 0 makes SQLite give up with
  // SQLITE_BUSY.
  if (attempt == 0) db->busy_since_ = now;
  if (db->interrupted_ ||
      now - db->busy_since_ >= std::chrono::milliseconds(db->busy_timeout_ms_)) {
    return 0;
  }
  // Short polls: a writer storing back to back leaves the lock free only for kWriterGap.
  db->clock_.sleep(std::chrono::duration<double>(kBusyPoll).count());
  return 1;
}

Database::~Database() {
  // Statements must be finalized first: sqlite3_close refuses with SQLITE_BUSY while one remains,
  // leaving the connection open. The defined functions are members destroyed after this body, so
  // they outlast the connection that points to them.
  statements_.clear();
  sqlite3_close(db_);
}

void Database::exec(const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const std::string message = error != nullptr ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw DbError(message, rc & 0xFF);
  }
}

void Database::run(const std::string& sql) {
  Statement& s = cached(sql);
  try {
    s.step();
  } catch (const DbError&) {
    s.reset();  // a failed COMMIT must not stay pending beside the ROLLBACK that follows
    throw;
  }
  s.reset();
}

Statement& Database::cached(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    // The slot's address is stable because a Database cannot be copied. Callers using the same
    // text share one statement, so asking for it again ends a row loop still running on it.
    it = statements_.emplace(sql, std::make_unique<Statement>(db_, sql, &function_failure_)).first;
  } else {
    it->second->reset();
  }
  return *it->second;
}

// Calls a function define_function defined. A C++ exception must not cross SQLite's frames: it
// stops here, kept for the statement's step to throw again.
void Database::call_function(sqlite3_context* context, int count, sqlite3_value** values) {
  auto* function = static_cast<DefinedFunction*>(sqlite3_user_data(context));
  try {
    function->call(RowValues(count, values));
    sqlite3_result_null(context);
  } catch (...) {
    *function->failure = std::current_exception();
    sqlite3_result_error(context, "a function of the connection failed", -1);
  }
}

void Database::define_function(const std::string& name, Function call) {
  auto it = functions_.find(name);
  if (it != functions_.end()) {
    // SQLite holds a pointer to this DefinedFunction, so swapping the callable inside it takes
    // effect without registering again.
    it->second->call = std::move(call);
    return;
  }
  auto function =
      std::make_unique<DefinedFunction>(DefinedFunction{std::move(call), &function_failure_});
  // No destructor callback is passed, so functions_ keeps ownership; the entry is added only once
  // registration has succeeded.
  const int rc = sqlite3_create_function_v2(db_, name.c_str(), -1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                            function.get(), &Database::call_function, nullptr,
                                            nullptr, nullptr);
  if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db_), rc & 0xFF);
  functions_.emplace(name, std::move(function));
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

// Autocommit is off inside BEGIN or an outermost savepoint, and comes back on if SQLite itself
// rolls back after an error such as a full disk.
bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Database::interrupt() {
  // The flag is what ends a lock wait, at its next poll. It is never cleared, so later waits on
  // this connection give up at once too.
  interrupted_ = true;
  sqlite3_interrupt(db_);
}

void Database::keep_log_on_close() {
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

}  // namespace store
