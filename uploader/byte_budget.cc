/*
 * Keeps one count of held bytes under a mutex; a destroyed or overwritten Share lowers it and
 * wakes blocked takers.
 */
#include "uploader/byte_budget.h"

namespace uploader {

ByteBudget::Share& ByteBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    // Otherwise the overwritten share's bytes would stay counted in held_.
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

ByteBudget::Share ByteBudget::take(std::size_t bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  // With limit_ 100 and held_ 60, a take of 50 waits until held_ is at most 50.
  room_.wait(lock, [&] { return cancelled_ || held_ == 0 || held_ + bytes <= limit_; });
  held_ += bytes;
  return Share(this, bytes);
}

void ByteBudget::give(std::size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ -= bytes;
  }
  // Waiters may want different sizes, so a single one woken might still not fit.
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
