// A first-in-first-out queue for several threads, bounded in items and in bytes. When full, `put`
// either drops (and counts) the oldest item or waits for room, as the queue was made. With owners
// (an exporter's address) a dropping queue is fair: an owner over its share of the bytes loses
// its own oldest item, and a full queue the oldest of the owner that holds the most. `cancel`
// wakes every waiter for good: the queue's owner uses it to end a consumer's wait. `close` says
// that nothing more will come: the consumer still takes what is there, then learns the end.
// Timed waits run on the queue's clock.
// Every item is chained to its owner's next, so that an owner's oldest is found and taken out in
// constant time however long the queue: under a flood the queue drops on every `put`.
// `offer` adds an item only where it fits and holds it: no `put` ever drops a held item. A
// producer that can wait (a TCP connection, whose sender TCP's flow control slows down) offers,
// and those that cannot (UDP) put; held items take at most a given share of the bytes. Such a
// producer may `reserve` the bytes of an item it is still making (a message being read) as held
// bytes of its owner: every put and every fit counts them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/byte_shares.h"
#include "common/clock.h"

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

// What an item costs in bytes and who owns it. Without `cost` items cost nothing; without
// `owner` every item has the same owner.
template <typename T>
struct QueueBudget {
  std::size_t bytes = std::numeric_limits<std::size_t>::max();
  std::size_t bytes_per_owner = std::numeric_limits<std::size_t>::max();
  std::function<std::size_t(const T&)> cost;
  std::function<std::string(const T&)> owner;
};

template <typename T>
class BoundedQueue {
 public:
  using Seconds = std::chrono::duration<double>;

  // `clock` must outlive the queue.
  BoundedQueue(std::size_t capacity, WhenFull when_full, QueueBudget<T> budget = {},
               const Clock& clock = system_clock())
      : capacity_(capacity), when_full_(when_full), budget_(std::move(budget)), clock_(clock) {}

  // Appends `item`, moving it in. When full: drops old items, or waits up to `timeout` for
  // room. When the time runs out or the queue is cancelled or closed it returns false and leaves
  // `item` untouched with the caller. An item too large for the queue by itself is let in only when
  // the queue is empty, or else dropped (and counted).
  bool put(T&& item, Seconds timeout = Seconds(0.5)) {
    Entry entry{budget_.cost ? budget_.cost(item) : 0,
                budget_.owner ? budget_.owner(item) : std::string(),
                {}};
    std::unique_lock<std::mutex> lock(mutex_);
    if (cancelled_ || closed_) return false;
    if (when_full_ == WhenFull::kDropOldest) {
      const bool too_large = entry.bytes > budget_.bytes_per_owner || entry.bytes > budget_.bytes;
      if (!too_large) make_room(entry);
      if (!fits(entry) && !items_.empty()) {
        ++dropped_;
        return true;
      }
    } else {
      const auto room = [&] { return items_.empty() || fits(entry) || cancelled_ || closed_; };
      if (!room() && !clock_.wait_until(lock, room_, clock_.after(timeout.count()), room)) {
        return false;
      }
      if (cancelled_ || closed_) return false;
    }
    shares_.add(entry.owner, entry.bytes);
    entry.item = std::move(item);
    append(std::move(entry));
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  // Appends `item` only when it fits now without dropping anything, and holds it: a `put` that
  // makes room never drops a held item. Held items take at most `held_bytes` in all (one is let
  // in whatever its size while none is held, so that no item waits for good). Returns false and
  // leaves `item` with the caller when it does not fit, or the queue is cancelled or closed. An
  // owner's items are all held or all put: the owners of the two kinds are kept apart.
  // `reserved`: bytes the owner reserved for this item, which it takes the place of, whether it
  // fits or not (when it does not, the reservation stays).
  bool offer(T&& item, std::size_t held_bytes, std::size_t reserved = 0) {
    Entry entry{cost_of(item), budget_.owner ? budget_.owner(item) : std::string(), {}};
    entry.held = true;
    std::unique_lock<std::mutex> lock(mutex_);
    if (cancelled_ || closed_) return false;
    if (reserved > 0) unhold(entry.owner, reserved);
    if ((held_total_ > 0 && held_total_ + entry.bytes > held_bytes) ||
        (!fits(entry) && !items_.empty())) {
      if (reserved > 0) hold(entry.owner, reserved);
      return false;
    }
    hold(entry.owner, entry.bytes);
    entry.item = std::move(item);
    append(std::move(entry));
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  // Sets `bytes` aside as held bytes of `owner` where an offer of an item of that cost would fit
  // now (a put makes room around them and never takes them); false where it would not. Given
  // back by `release`, or by the offer of the item they were for.
  bool reserve(const std::string& owner, std::size_t bytes, std::size_t held_bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_ || closed_) return false;
    if (held_total_ > 0 && held_total_ + bytes > held_bytes) return false;
    const bool room = shares_.total() + bytes <= budget_.bytes &&
                      shares_.of(owner) + bytes <= budget_.bytes_per_owner;
    if (!room && (!items_.empty() || held_total_ > 0)) return false;
    if (bytes > 0) hold(owner, bytes);
    return true;
  }
  void release(const std::string& owner, std::size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (bytes > 0) unhold(owner, bytes);
    }
    room_.notify_one();
  }
  // What `item` costs, and who owns it, in the budget.
  std::size_t cost_of(const T& item) const { return budget_.cost ? budget_.cost(item) : 0; }
  std::string owner_of(const T& item) const {
    return budget_.owner ? budget_.owner(item) : std::string();
  }

  // Takes the oldest item, waiting up to `timeout` (forever when nullopt). Returns nullopt when
  // the time runs out or `wake_consumer` ends the wait; throws QueueCancelled once the queue is
  // cancelled, and QueueClosed once it is closed and empty.
  std::optional<T> get(std::optional<Seconds> timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [&] { return !items_.empty() || cancelled_ || closed_ || woken_; };
    if (!ready()) {
      if (!timeout) {
        ready_.wait(lock, ready);
      } else if (!clock_.wait_until(lock, ready_, clock_.after(timeout->count()), ready)) {
        return std::nullopt;
      }
    }
    if (items_.empty() && !cancelled_ && !closed_) {  // woken
      woken_ = false;
      return std::nullopt;
    }
    if (cancelled_) throw QueueCancelled();
    if (items_.empty()) throw QueueClosed();
    T item = std::move(items_.front().item);
    forget_bytes(items_.front());
    take_out(items_.begin());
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

  // Ends the consumer's `get` that waits now, or else its next one that would wait, as if its
  // time ran out: the consumer looks at what else it has to do without waiting for an item or
  // for its clock.
  void wake_consumer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      woken_ = true;
    }
    ready_.notify_all();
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
    return std::exchange(dropped_, 0);
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }
  std::size_t bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shares_.total();
  }
  // Bytes of the held items in the queue, and those reserved.
  std::size_t held_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_total_;
  }

 private:
  struct Entry;
  using Items = std::list<Entry>;
  struct Entry {
    std::size_t bytes;
    std::string owner;
    T item;
    typename Items::iterator next_of_owner{};  // the owner's next item, when there is one
    bool has_next = false;
    bool held = false;  // offered: never dropped
  };
  // An owner's items, oldest first, through their `next_of_owner`.
  struct Chain {
    typename Items::iterator oldest;
    typename Items::iterator newest;
  };

  void append(Entry&& entry) {
    items_.push_back(std::move(entry));
    const auto added = std::prev(items_.end());
    const auto [chain, first] = chains_.try_emplace(added->owner, Chain{added, added});
    if (first) return;
    chain->second.newest->next_of_owner = added;
    chain->second.newest->has_next = true;
    chain->second.newest = added;
  }

  // Removes `oldest`, which must be its owner's oldest item (the queue's front always is).
  void take_out(typename Items::iterator oldest) {
    const auto chain = chains_.find(oldest->owner);
    if (oldest->has_next) {
      chain->second.oldest = oldest->next_of_owner;
    } else {
      chains_.erase(chain);
    }
    items_.erase(oldest);
  }

  bool fits(const Entry& e) const {
    return items_.size() < capacity_ && shares_.total() + e.bytes <= budget_.bytes &&
           shares_.of(e.owner) + e.bytes <= budget_.bytes_per_owner;
  }

  void forget_bytes(const Entry& e) {
    if (e.held) {
      unhold(e.owner, e.bytes);
    } else {
      shares_.remove(e.owner, e.bytes);
    }
  }

  // Held bytes (an item's or a reservation's) of `owner` come and go; an owner that holds any is
  // never dropped from.
  void hold(const std::string& owner, std::size_t bytes) {
    shares_.add(owner, bytes);
    held_total_ += bytes;
    ++held_owners_[owner];
  }
  void unhold(const std::string& owner, std::size_t bytes) {
    shares_.remove(owner, bytes);
    held_total_ -= bytes;
    const auto held = held_owners_.find(owner);
    if (--held->second == 0) held_owners_.erase(held);
  }

  // The owner's own oldest items while it is over its share, then the largest owner's (of those
  // whose items may be dropped) while the queue is full.
  void make_room(const Entry& e) {
    while (shares_.of(e.owner) + e.bytes > budget_.bytes_per_owner && drop_oldest_of(e.owner)) {
    }
    while ((items_.size() >= capacity_ || shares_.total() + e.bytes > budget_.bytes) &&
           drop_oldest_of(largest_droppable(e.owner))) {
    }
  }

  // The owner that holds the most bytes of those whose items may be dropped. Without held items,
  // as under a UDP flood with no TCP connection, that is the largest owner at once; else the
  // owners that hold items are passed over, of whom there are few (TCP exporters).
  std::string largest_droppable(const std::string& otherwise) const {
    if (held_owners_.empty()) return shares_.largest_or(otherwise);
    return shares_
        .largest_where([&](const std::string& owner) {
          return held_owners_.find(owner) == held_owners_.end();
        })
        .value_or(otherwise);
  }

  bool drop_oldest_of(const std::string& owner) {
    const auto chain = chains_.find(owner);
    if (chain == chains_.end()) return false;
    const auto oldest = chain->second.oldest;
    if (oldest->held) return false;
    forget_bytes(*oldest);
    take_out(oldest);
    ++dropped_;
    return true;
  }

  const std::size_t capacity_;
  const WhenFull when_full_;
  const QueueBudget<T> budget_;
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  Items items_;
  std::unordered_map<std::string, Chain> chains_;
  ByteShares shares_;                                         // every item's bytes, by owner
  std::unordered_map<std::string, std::size_t> held_owners_;  // held items and reservations
  std::size_t held_total_ = 0;
  std::size_t dropped_ = 0;
  bool cancelled_ = false;
  bool closed_ = false;
  bool woken_ = false;  // by wake_consumer, until a get has given up its wait
};

}  // namespace common
