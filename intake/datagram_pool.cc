/*
 * Hands out blocks in whole steps and takes them back for reuse. A brief request tries the
 * reserve, then the free list of its size, then the heap; a returned block goes to the reserve if
 * it came from there, else to its free list while the bound allows, else it is freed. One mutex
 * guards the reserve, lists and counters for both threads. DatagramBytes owns one block at a time
 * and returns it when destroyed or assigned over.
 */
#include "intake/datagram_pool.h"

#include <cstring>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A kept block is poisoned, so that a use after its datagram was destroyed is still found.
#define KEPT(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define REUSED(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define KEPT(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define REUSED(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#endif
#endif
#ifndef KEPT
#define KEPT(block, size) static_cast<void>(0)
#define REUSED(block, size) static_cast<void>(0)
#endif

namespace collector {

DatagramPool& DatagramPool::shared() {
  // Leaked on purpose: datagrams kept in other static objects may be destroyed after it would be.
  static DatagramPool* const pool = new DatagramPool();
  return *pool;
}

DatagramPool::~DatagramPool() {
  REUSED(reserve_.memory(), reserve_.size());  // the reserve unmaps it
  for (std::size_t i = 0; i < kClasses; ++i) {
    for (char* block : free_[i]) {
      // List i holds blocks of (i + 1) steps, so list 0 has those of 256 bytes. Each is unpoisoned
      // before it goes back to the heap.
      REUSED(block, (i + 1) * kStep);
      delete[] block;
    }
  }
}

bool DatagramPool::reserve(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reserve_.map(bytes)) return false;
  KEPT(reserve_.memory(), reserve_.size());  // until its blocks are taken
  return true;
}

DatagramPool::Block DatagramPool::take(std::size_t size, Stay stay) {
  // Rounds up, with at least one step: 0 and 256 bytes take one, 257 takes two (512 bytes), 1500
  // takes six (1536 bytes).
  const std::size_t steps = size == 0 ? 1 : (size + kStep - 1) / kStep;
  const std::size_t capacity = steps * kStep;
  if (capacity <= kLargest) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Null for a long stay as well as when the reserve has no block to give; both go on to the
    // free list.
    if (char* block = stay == Stay::kBrief ? reserve_.take(steps) : nullptr) {
      REUSED(block, capacity);
      return Block{block, capacity};
    }
    std::vector<char*>& blocks = free_[steps - 1];
    if (!blocks.empty()) {
      char* block = blocks.back();
      blocks.pop_back();
      kept_ -= capacity;
      REUSED(block, capacity);
      return Block{block, capacity};
    }
    ++heap_blocks_;
  }
  // The lock is already released here, so a slow allocation does not hold up the other thread.
  return Block{new char[capacity], capacity};
}

void DatagramPool::give_back(Block block) {
  if (block.data == nullptr) return;
  if (block.capacity <= kLargest && block.capacity % kStep == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Must come before the free list and delete[]: the reserve's memory was not allocated with
    // new[].
    if (reserve_.holds(block.data)) {
      KEPT(block.data, block.capacity);
      reserve_.give_back(block.data);
      return;
    }
    // The bound counts bytes, not blocks: the default 8 MiB would hold 32768 blocks of one step.
    if (kept_ + block.capacity <= kept_limit_) {
      free_[block.capacity / kStep - 1].push_back(block.data);
      KEPT(block.data, block.capacity);
      kept_ += block.capacity;
      return;
    }
  }
  delete[] block.data;
}

std::size_t DatagramPool::kept_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_;
}

bool DatagramPool::holds_reserved(const char* block) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reserve_.holds(block);
}

std::size_t DatagramPool::reserved_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reserve_.size();
}

std::size_t DatagramPool::reserve_taken_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reserve_.bytes_taken();
}

std::size_t DatagramPool::heap_blocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heap_blocks_;
}

DatagramBytes::DatagramBytes(std::string_view bytes, DatagramPool::Stay stay)
    : block_(DatagramPool::shared().take(bytes.size(), stay)), size_(bytes.size()) {
  // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(block_.data, bytes.data(), bytes.size());
}

DatagramBytes DatagramBytes::of_size(std::size_t size) {
  DatagramBytes bytes;
  bytes.block_ = DatagramPool::shared().take(size, DatagramPool::Stay::kBrief);
  bytes.size_ = size;
  return bytes;
}

// The source is left with a null block, which give_back ignores, so the block is returned once
// only.
DatagramBytes::DatagramBytes(DatagramBytes&& other) noexcept
    : block_(std::exchange(other.block_, {})), size_(std::exchange(other.size_, 0)) {}

DatagramBytes& DatagramBytes::operator=(DatagramBytes&& other) noexcept {
  if (this != &other) {
    // Returns the block held so far, which would otherwise be lost when block_ is overwritten.
    release();
    block_ = std::exchange(other.block_, {});
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void DatagramBytes::release() {
  DatagramPool::shared().give_back(std::exchange(block_, {}));
  size_ = 0;
}

}  // namespace collector
