// A thin owner of one SQLite connection and its prepared statements. Failures throw DbError
// with SQLite's own message text. Used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/clock.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;
struct sqlite3_context;

namespace store {

class DbError : public std::runtime_error {
 public:
  DbError(const std::string& message, int code) : std::runtime_error(message), code(code) {}
  // True for failures that the same work may get past a moment later: a lock held past the busy
  // wait, a full disk, an I/O error, a file that cannot be opened now, memory, an interrupt.
  // False for those the work itself causes (a missing column, a constraint), which recur.
  bool may_pass() const;
  // True when SQLite says the file is damaged or is no database (SQLITE_CORRUPT, SQLITE_NOTADB):
  // the same work on the same file fails again.
  bool damaged() const;
  // True for a lock another connection held past the busy wait (SQLITE_BUSY, SQLITE_LOCKED).
  bool locked() const;
  int code;  // SQLite's primary result code
};

// SQLite's storage class of a value.
enum class ValueType { kInteger, kFloat, kText, kBlob, kNull };

// A prepared statement; reset and cleared of bindings by `reset`.
class Statement {
 public:
  // `function_failure`: where the connection's own functions leave what they threw (see
  // Database::define_function), thrown again by `step`; null for none.
  Statement(sqlite3* db, std::string_view sql, std::exception_ptr* function_failure = nullptr);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1.
  void bind_int64(int index, std::int64_t value);
  void bind_double(int index, double value);
  void bind_text(int index, std::string_view value);
  void bind_blob(int index, std::string_view value);
  // Without a copy: the bytes must stay as they are until the statement is reset or bound anew.
  void bind_text_in_place(int index, std::string_view value);
  void bind_blob_in_place(int index, std::string_view value);

  // Runs one step; true when a row is ready.
  bool step();
  void reset();

  int column_count() const;
  // SQLite's storage class of a column of the current row.
  using Type = ValueType;
  Type column_type(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;  // text or blob bytes
  // The same bytes without a copy: valid until the statement steps or is reset.
  std::string_view column_bytes(int index) const;

 private:
  void check(int rc) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::exception_ptr* function_failure_;
};

// The arguments a statement hands to one of the connection's own functions, by position, where
// SQLite has them: valid during the call. Read as a statement's columns are, without the cost of
// an API call that looks each one up in the statement.
class RowValues {
 public:
  RowValues(int count, sqlite3_value** values) : count_(count), values_(values) {}

  int column_count() const { return count_; }
  ValueType column_type(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;  // text or blob bytes
  std::string_view column_bytes(int index) const;

 private:
  int count_;
  sqlite3_value** values_;
};

// How a connection opens its file: read-write, creating it if missing (the programs), or
// read-only, never creating it (a viewer such as flowstat).
enum class OpenMode { kReadWrite, kReadOnly };

class Database {
 public:
  // Opens `path` read-write, creating the file if missing, with a busy wait of `busy_timeout_ms`
  // measured and slept on `clock`, which must outlive the connection. Give it a clock that no
  // interrupt wakes (the default, the process's clock): a woken clock's sleeps end at once, and
  // the wait would spin for its whole timeout. OpenMode::kReadOnly opens an existing file for
  // reading only.
  Database(const std::string& path, int busy_timeout_ms,
           const common::Clock& clock = common::system_clock(),
           OpenMode mode = OpenMode::kReadWrite);
  ~Database();  // closes; an open transaction is rolled back
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void exec(const std::string& sql);
  // A statement prepared once per connection and reused; reset before it is returned.
  Statement& cached(const std::string& sql);
  // Runs one statement that yields no rows, prepared once (`cached`): for what runs again and
  // again, such as a savepoint per export, where `exec` would parse it each time.
  void run(const std::string& sql);
  // Makes `name(...)` callable in this connection's SQL (not in its schema's views or
  // triggers): any number of arguments, the value NULL, and each call hands its arguments to
  // `call` while the statement makes its row. What `call` throws fails the statement, whose
  // step() throws it again. Defining the name again replaces `call` and leaves the statements
  // that use it prepared.
  using Function = std::function<void(const RowValues& arguments)>;
  void define_function(const std::string& name, Function call);
  std::int64_t last_insert_rowid() const;
  // Rows the last insert, update or delete changed.
  std::int64_t changes() const;
  // True while a transaction is open.
  bool in_transaction() const;
  // Makes a running statement fail with "interrupted", also one that waits for a lock, and every
  // later one; safe from another thread.
  void interrupt();
  // Closing leaves the write-ahead log as it is, without a checkpoint into the database file:
  // for a file that is not the store any more, or is damaged, where a checkpoint would write old
  // pages into a file that may be another's.
  void keep_log_on_close();

 private:
  // Waits for a lock another connection holds, in short sleeps, up to the busy timeout; gives up
  // at once after `interrupt`.
  static int wait_while_busy(void* self, int attempt);
  static void call_function(sqlite3_context* context, int count, sqlite3_value** values);

  sqlite3* db_ = nullptr;
  int busy_timeout_ms_;
  const common::Clock& clock_;
  common::Clock::Instant busy_since_;
  std::atomic<bool> interrupted_{false};
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> statements_;
  struct DefinedFunction {
    Function call;
    std::exception_ptr* failure;
  };
  std::map<std::string, std::unique_ptr<DefinedFunction>, std::less<>> functions_;
  std::exception_ptr function_failure_;  // what a function threw, until its statement's step
};

}  // namespace store
