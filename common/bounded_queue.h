// A first-in-first-out queue for several threads, with a capacity. When full, `put` either drops
// the oldest item (and counts it) or waits for room, as the queue was made. `cancel` wakes every
// waiter for good: the queue's owner uses it to end a consumer's wait. `close` says that nothing
// more will come: the consumer still takes what is there, then learns the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace common {

class QueueCancelled : public std::runtime_error {
 public:
  QueueCancelled() : std::runtime_error("queue cancelled") {}
};

// The queue was closed and everything in it has been taken.
class QueueClosed : public std::runtime_error {
 public:
  QueueClosed() : std::runtime_error("queue closed") {}
};

enum class WhenFull { kDropOldest, kWait };

template <typename T>
class BoundedQueue {
 public:
  using Seconds = std::chrono::duration<double>;

  BoundedQueue(std::size_t capacity, WhenFull when_full) : capacity_(capacity), when_full_(when_full) {}

  // Appends `item`, moving it in. When full: drops the oldest item, or waits up to `timeout` for
  // room. When the time runs out or the queue is cancelled or closed it returns false and leaves
  // `item` untouched with the caller.
  bool put(T&& item, Seconds timeout = Seconds(0.5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (cancelled_ || closed_) return false;
    if (items_.size() >= capacity_) {
      if (when_full_ == WhenFull::kDropOldest) {
        items_.pop_front();
        ++dropped_;
      } else if (!room_.wait_for(lock, timeout, [&] { return items_.size() < capacity_ || cancelled_; }) ||
                 cancelled_) {
        return false;
      }
    }
    items_.push_back(std::move(item));
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  // Takes the oldest item, waiting up to `timeout` (forever when nullopt). Returns nullopt when
  // the time runs out; throws QueueCancelled once the queue is cancelled, and QueueClosed once
  // it is closed and empty.
  std::optional<T> get(std::optional<Seconds> timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [&] { return !items_.empty() || cancelled_ || closed_; };
    if (timeout) {
      if (!ready_.wait_for(lock, *timeout, ready)) return std::nullopt;
    } else {
      ready_.wait(lock, ready);
    }
    if (cancelled_) throw QueueCancelled();
    if (items_.empty()) throw QueueClosed();
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    room_.notify_one();
    return item;
  }

  void cancel() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
  }

  // Items dropped to make room since the last call.
  std::size_t take_dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t n = dropped_;
    dropped_ = 0;
    return n;
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  const WhenFull when_full_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<T> items_;
  std::size_t dropped_ = 0;
  bool cancelled_ = false;
  bool closed_ = false;
};

}  // namespace common
