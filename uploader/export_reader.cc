#include "uploader/export_reader.h"

#include <algorithm>

#include "format/extra_array.h"
#include "format/json_writer.h"

namespace uploader {
namespace {

// Exports read at a time with their flows: one range query each for masters and details. Fewer
// when the exports are large, so that a chunk takes about the bytes it is given.
constexpr int kReadChunk = 64;
// A wait for room looks this often whether the reader is being stopped.
constexpr double kRoomWaitSlice = 0.1;

// The masters and their flow rows from one snapshot: an export deleted in between and its id
// given to a new one would otherwise lend the new export's rows to the old master row.
class ReadTransaction {
 public:
  explicit ReadTransaction(store::Database& db) : db_(db) { db_.run("BEGIN"); }
  ~ReadTransaction() {
    try {
      db_.run("COMMIT");
    } catch (const store::DbError&) {
      // A read takes nothing to commit; closing the connection ends what is left.
    }
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  store::Database& db_;
};

// Thrown by the counting to end a chunk at export `at`, whose rows did not fit.
struct ChunkStop {
  std::size_t at;
};

// What the exports of a chunk are counted for while they are read (ReadBudget), in one share.
class ChunkCount {
 public:
  ChunkCount(const ReadBudget& rules, std::size_t exports) : rules_(rules), counted_(exports) {}

  // Counts export `i` for its texts as they are now; throws ChunkStop when it does not fit.
  void update(std::size_t i, const ReadExport& e) {
    if (rules_.budget == nullptr) return;
    const std::size_t now =
        rules_.copies * (e.rows.capacity() + e.extra.capacity()) + rules_.per_export;
    if (now <= counted_[i]) return;
    const std::size_t more = now - counted_[i];
    const bool over_chunk = i > 0 && total_ + more > rules_.chunk_bytes;
    if (over_chunk || !rules_.budget->try_grow(held_, more)) {
      if (i == 0) need_ = now;
      throw ChunkStop{i};
    }
    counted_[i] = now;
    total_ += more;
  }
  // Gives back what exports `kept` and after were counted for.
  void drop_from(std::size_t kept) {
    for (std::size_t i = kept; i < counted_.size(); ++i) total_ -= counted_[i];
    counted_.resize(kept);
    held_.shrink_to(total_);
  }
  ByteBudget::Share share_of(std::size_t i) { return held_.split(counted_[i]); }
  // What the first export needed when it did not fit; 0 when it did.
  std::size_t need() const { return need_; }

 private:
  const ReadBudget& rules_;
  std::vector<std::size_t> counted_;
  std::size_t total_ = 0;
  std::size_t need_ = 0;
  ByteBudget::Share held_;
};

// The next chunk's exports (at most `limit`), each flow row serialised where the statement has it:
// reading every column into a value of its own first costs as much again as the serialising.
// Empty with `need` set when the first export did not fit beside what the budget holds. Each
// export's text is given room for `expected_rows` bytes from the start.
std::vector<ReadExport> read_chunk(store::Database& db, std::int64_t after, std::int64_t last,
                                   int limit, bool with_extra, const ReadBudget& rules,
                                   std::size_t expected_rows, std::size_t& need) {
  const ReadTransaction snapshot(db);
  std::vector<store::StoredRow> masters = store::read_masters(db, after, last, limit);
  std::vector<ReadExport> chunk(masters.size());
  ChunkCount count(rules, masters.size());
  const auto serialise_into = [&](std::size_t i, auto&& write) {
    if (!chunk[i].unsendable.empty()) return;
    try {
      write(chunk[i].rows);
    } catch (const format::JsonError& e) {
      chunk[i].unsendable = e.what();
    }
    count.update(i, chunk[i]);
  };
  std::size_t kept = masters.size();
  try {
    for (std::size_t i = 0; i < masters.size(); ++i) {
      if (with_extra) chunk[i].extra.assign(1, '[');
      // Room for what the exports before took: a text that grows by doubling holds up to twice
      // its size, and the budget counts what it holds.
      serialise_into(
          i, [&](std::string& rows) { rows = format::begin_rows(masters[i], expected_rows); });
    }
    store::visit_details(
        db, masters,
        [&](std::size_t i, const store::RowValues& row) {
          if (i >= kept) return;
          if (!with_extra) {
            serialise_into(i, [&](std::string& rows) { format::append_detail_row(rows, row); });
            return;
          }
          // The table's columns, then the extra fields.
          const int fields = row.column_count() - 1;
          serialise_into(i, [&](std::string& rows) {
            format::append_detail_row(rows, row, fields);
            format::append_extra_fields(chunk[i].extra, row, fields);
          });
        },
        with_extra);
  } catch (const ChunkStop& stop) {
    kept = stop.at;
  }
  count.drop_from(kept);
  chunk.resize(kept);
  need = count.need();
  for (std::size_t i = 0; i < kept; ++i) {
    format::end_rows(chunk[i].rows);
    if (with_extra) chunk[i].extra.push_back(']');
    chunk[i].master = std::move(masters[i]);
    chunk[i].share = count.share_of(i);
  }
  return chunk;
}

// A connection to `db_file`, which must be `file` when one is given: the path names it before the
// open (so that SQLite does not create a file there) and after it (so that it is the file SQLite
// opened).
store::Connection open_reading(const std::string& db_file,
                               const std::optional<store::FileIdentity>& file) {
  const auto replaced = [&] {
    return store::DbError(
        db_file +
            " was replaced or deleted as flowpost opened it; the next pass opens the file "
            "at the path",
        0);
  };
  if (file && store::identity_at(db_file) != file) throw replaced();
  store::Connection db = store::DbHelper::open_connection(db_file, store::Durability::kNormal);
  if (file && store::identity_at(db_file) != file) throw replaced();
  return db;
}

}  // namespace

ExportReader::ExportReader(const std::string& db_file, std::int64_t last, std::size_t ahead,
                           Prepare prepare, std::function<void()> on_ready,
                           const common::Clock& clock, bool with_extra, ReadBudget budget,
                           std::optional<store::FileIdentity> file)
    : budget_(budget),
      db_(open_reading(db_file, file)),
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
  int limit = budget_.chunk_bytes == SIZE_MAX ? kReadChunk : 1;
  std::size_t expected_rows = 0;
  try {
    while (after < last && !stopping_) {
      std::size_t need = 0;
      std::vector<ReadExport> chunk =
          read_chunk(*db_, after, last, limit, with_extra, budget_, expected_rows, need);
      if (chunk.empty()) {
        if (need == 0) break;
        // Its first export did not fit: read it again once it can.
        while (!stopping_ && !budget_.budget->wait_for_room(need, kRoomWaitSlice)) {
        }
        continue;
      }
      after = std::get<std::int64_t>(chunk.back().master[0]);
      std::size_t bytes = 0;
      for (const ReadExport& read : chunk) bytes += read.rows.size() + 1;
      const std::size_t each = bytes / chunk.size() + 1;
      limit = static_cast<int>(std::clamp<std::size_t>(budget_.chunk_bytes / each, 1, kReadChunk));
      expected_rows = each + each / 8;
      for (ReadExport& read : chunk) {
        if (!hand_over(prepare_(std::move(read)))) return;
      }
    }
  } catch (const std::exception& e) {  // a DbError, or no memory for a chunk
    PreparedExport failure;
    failure.read_failure = e.what();
    if (!hand_over(std::move(failure))) return;
  }
  if (stopping_) return;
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
