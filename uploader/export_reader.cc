#include "uploader/export_reader.h"

namespace uploader {
namespace {

// Exports read at a time with their flows: one range query each for masters and details.
constexpr int kReadChunk = 64;

}  // namespace

ExportReader::ExportReader(const std::string& db_file, std::int64_t last, std::size_t ahead,
                           Prepare prepare, std::function<void()> on_ready)
    : db_(store::DbHelper::open_connection(db_file, store::Durability::kNormal)),
      prepare_(std::move(prepare)),
      on_ready_(std::move(on_ready)),
      ready_(ahead, common::WhenFull::kWait) {
  // The exports are read once, front to back: through a memory map, without a read call and a
  // copy per page.
  db_->exec("PRAGMA mmap_size = 268435456");
  thread_.start([this, last] { run(last); });
}

ExportReader::~ExportReader() {
  stopping_ = true;
  ready_.cancel();
  db_->interrupt();
  thread_.join();
}

void ExportReader::run(std::int64_t last) {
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
  try {
    while (after < last) {
      std::vector<store::StoredExport> chunk = store::read_exports(*db_, after, last, kReadChunk);
      if (chunk.empty()) break;
      after = chunk.back().id();
      for (store::StoredExport& stored : chunk) {
        if (!hand_over(prepare_(std::move(stored)))) return;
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
