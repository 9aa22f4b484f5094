/*
 * Keeps one running total, held_, under mutex_, and lets Share objects carry parts of it from
 * owner to owner. Growing or taking adds to the total; whatever a Share gives up comes back
 * through give(), which wakes the waiters on room_.
 */
#include "uploader/byte_budget.h"

#include <algorithm>
#include <chrono>

namespace uploader {

ByteBudget::Share& ByteBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    // Without this, the bytes held before the assignment would stay counted in held_ for good.
    give_back();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

void ByteBudget::Share::give_back() {
  if (budget_ != nullptr) budget_->give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

ByteBudget::Share ByteBudget::Share::split(std::size_t bytes) {
  const std::size_t moved = std::min(bytes, bytes_);
  // The total is unchanged, so held_ and the lock are not needed.
  bytes_ -= moved;
  return Share(moved > 0 ? budget_ : nullptr, moved);
}

void ByteBudget::Share::shrink_to(std::size_t bytes) {
  if (bytes >= bytes_ || budget_ == nullptr) return;
  budget_->give(bytes_ - bytes);
  bytes_ = bytes;
}

bool ByteBudget::try_grow(Share& share, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With a limit of 100 and 90 held, 20 more are refused to a share of 60, but granted to a share
  // of 90, which is all that is held.
  if (!cancelled_ && held_ + bytes > limit_ && held_ > share.bytes_) return false;
  held_ += bytes;
  share.budget_ = this;
  share.bytes_ += bytes;
  return true;
}

void ByteBudget::force_grow(Share& share, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ += bytes;
  share.budget_ = this;
  share.bytes_ += bytes;
}

bool ByteBudget::wait_for_room(std::size_t bytes, double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return room_.wait_for(lock, std::chrono::duration<double>(seconds),
                        [&] { return cancelled_ || held_ == 0 || held_ + bytes <= limit_; });
}

ByteBudget::Share ByteBudget::take(std::size_t bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  room_.wait(lock, [&] { return cancelled_ || held_ == 0 || held_ + bytes <= limit_; });
  // After a cancel this may take held_ past limit_.
  held_ += bytes;
  return Share(this, bytes);
}

void ByteBudget::give(std::size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ -= bytes;
  }
  room_.notify_all();
}

void ByteBudget::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
  }
  room_.notify_all();
}

std::size_t ByteBudget::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

}  // namespace uploader
