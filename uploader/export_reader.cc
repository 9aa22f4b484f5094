#include "uploader/export_reader.h"

#include <algorithm>

#include "uploader/extra_array.h"
#include "uploader/json_writer.h"

namespace uploader {
namespace {

// Exports read at a time with their flows: one range query each for masters and details. Fewer
// when the exports are large, so that a chunk takes about the bytes it is given.
constexpr int kReadChunk = 64;

// The next chunk's exports (at most `limit`), each flow row serialised where the statement has it:
// reading every column into a value of its own first costs as much again as the serialising.
std::vector<ReadExport> read_chunk(store::Database& db, std::int64_t after, std::int64_t last,
                                   int limit, bool with_extra) {
  // The masters and their flow rows from one snapshot: an export deleted in between and its id
  // given to a new one would otherwise lend the new export's rows to the old master row.
  struct ReadTransaction {
    store::Database& db;
    explicit ReadTransaction(store::Database& db) : db(db) { db.run("BEGIN"); }
    ~ReadTransaction() {
      try {
        db.run("COMMIT");
      } catch (const store::DbError&) {
        // A read takes nothing to commit; closing the connection ends what is left.
      }
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
  } snapshot(db);
  std::vector<store::StoredRow> masters = store::read_masters(db, after, last, limit);
  std::vector<ReadExport> chunk(masters.size());
  const auto serialise_into = [&](std::size_t i, auto&& write) {
    if (!chunk[i].unsendable.empty()) return;
    try {
      write(chunk[i].rows);
    } catch (const JsonError& e) {
      chunk[i].unsendable = e.what();
    }
  };
  for (std::size_t i = 0; i < masters.size(); ++i) {
    serialise_into(i, [&](std::string& rows) { rows = begin_rows(masters[i]); });
    if (with_extra) chunk[i].extra.assign(1, '[');
  }
  store::visit_details(
      db, masters,
      [&](std::size_t i, const store::RowValues& row) {
        if (!with_extra) {
          serialise_into(i, [&](std::string& rows) { append_detail_row(rows, row); });
          return;
        }
        // The table's columns, then the extra fields.
        const int fields = row.column_count() - 1;
        serialise_into(i, [&](std::string& rows) {
          append_detail_row(rows, row, fields);
          append_extra_fields(chunk[i].extra, row, fields);
        });
      },
      with_extra);
  for (std::size_t i = 0; i < masters.size(); ++i) {
    end_rows(chunk[i].rows);
    if (with_extra) chunk[i].extra.push_back(']');
    chunk[i].master = std::move(masters[i]);
  }
  return chunk;
}

}  // namespace

ExportReader::ExportReader(const std::string& db_file, std::int64_t last, std::size_t ahead,
                           Prepare prepare, std::function<void()> on_ready,
                           const common::Clock& clock, bool with_extra, std::size_t chunk_bytes)
    : chunk_bytes_(chunk_bytes),
      db_(store::DbHelper::open_connection(db_file, store::Durability::kNormal)),
      prepare_(std::move(prepare)),
      on_ready_(std::move(on_ready)),
      ready_(ahead, common::WhenFull::kWait, {}, clock) {
  // The exports are read once, front to back: through a memory map, without a read call and a
  // copy per page.
  db_->exec("PRAGMA mmap_size = 268435456");
  thread_.start([this, last, with_extra] { run(last, with_extra); });
}

ExportReader::~ExportReader() {
  stopping_ = true;
  ready_.cancel();
  db_->interrupt();
  thread_.join();
}

void ExportReader::run(std::int64_t last, bool with_extra) {
  const auto hand_over = [this](PreparedExport&& item) {
    const bool was_empty = ready_.size() == 0;
    // A put that finds no room leaves the item with the caller, so trying it again is sound.
    while (!ready_.put(std::move(item))) {  // NOLINT(bugprone-use-after-move)
      if (stopping_) return false;
    }
    if (was_empty) on_ready_();
    return true;
  };
  std::int64_t after = 0;
  // Without a bound in bytes, whole chunks at once; with one, a single export until the size of
  // an export is known.
  int limit = chunk_bytes_ == SIZE_MAX ? kReadChunk : 1;
  try {
    while (after < last) {
      std::vector<ReadExport> chunk = read_chunk(*db_, after, last, limit, with_extra);
      if (chunk.empty()) break;
      after = std::get<std::int64_t>(chunk.back().master[0]);
      std::size_t bytes = 0;
      for (const ReadExport& read : chunk) bytes += read.rows.size() + 1;
      const std::size_t each = bytes / chunk.size() + 1;
      limit = static_cast<int>(std::clamp<std::size_t>(chunk_bytes_ / each, 1, kReadChunk));
      for (ReadExport& read : chunk) {
        if (!hand_over(prepare_(std::move(read)))) return;
      }
    }
  } catch (const std::exception& e) {  // a DbError, or no memory for a chunk
    PreparedExport failure;
    failure.read_failure = e.what();
    if (!hand_over(std::move(failure))) return;
  }
  ready_.close();
  on_ready_();
}

std::optional<PreparedExport> ExportReader::next(double seconds) {
  if (finished_) return std::nullopt;
  try {
    std::optional<PreparedExport> item =
        ready_.get(common::BoundedQueue<PreparedExport>::Seconds(seconds));
    if (item && !item->read_failure.empty()) finished_ = true;
    return item;
  } catch (const common::QueueClosed&) {
    finished_ = true;
    return std::nullopt;
  }
}

}  // namespace uploader
