// Reused memory for received datagrams. Under a flood the intake thread needs a block for every
// datagram it reads and the processing thread is done with one for every datagram it decodes:
// taken from the heap each time, these blocks cost the intake thread more than the read itself
// (heap growth and fresh pages as the input queue fills and churns), so blocks given back are
// kept for the next datagram, up to a bounded number of bytes. flowtap also sets aside, at start,
// memory for as many blocks as the input queue holds (SlabReserve), so that not even the first
// flood costs a page fault for each block.
//
//   DatagramBytes bytes(received);   // a block from the shared pool, holding a copy of received
//   decoder::decode_export(bytes, templates, host);
//   // the block goes back to the pool when `bytes` is destroyed, on whichever thread
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "intake/slab_reserve.h"

namespace collector {

class DatagramPool {
 public:
  // Blocks are whole steps long, up to the longest datagram decoded (kMaxDatagram). Longer ones
  // are plain heap blocks and not kept.
  static constexpr std::size_t kStep = 256;
  static constexpr std::size_t kLargest = 8192;
  // The capacity of the block that `take(size)` gives.
  static constexpr std::size_t capacity_for(std::size_t size) {
    return (size == 0 ? 1 : (size + kStep - 1) / kStep) * kStep;
  }
  // Bytes of free blocks kept: enough for the two threads' difference in pace under a flood.
  static constexpr std::size_t kKeptBytes = 8u << 20;

  struct Block {
    char* data = nullptr;
    std::size_t capacity = 0;
  };

  // The pool the datagrams use; never destroyed, so that a block may outlive everything else.
  static DatagramPool& shared();

  explicit DatagramPool(std::size_t kept_bytes = kKeptBytes)
      : reserve_(kStep), kept_limit_(kept_bytes) {}
  // Frees the kept blocks. Blocks still taken must not be given back after this.
  ~DatagramPool();
  DatagramPool(const DatagramPool&) = delete;
  DatagramPool& operator=(const DatagramPool&) = delete;

  // Sets aside `bytes` of resident memory (SlabReserve) that blocks are taken from before the
  // heap. Once only, before blocks are taken; false when the system refuses the memory.
  bool reserve(std::size_t bytes);

  // Whether a block is held briefly (queued for decoding) or may be held long (parked).
  enum class Stay { kBrief, kLong };

  // A block of at least `size` bytes (the size rounded up to a step): for a brief stay one from
  // the reserve while it has room, else a kept one of that size, else a new one from the heap.
  // A block held long never comes from the reserve, where it would hold a whole slab to one
  // size. Safe from any thread.
  Block take(std::size_t size, Stay stay = Stay::kBrief);
  // Gives a reserve's block back to the reserve; keeps another for reuse, or frees it when the
  // kept bytes would pass their bound. Safe from any thread.
  void give_back(Block block);

  // Bytes of free heap blocks kept now.
  std::size_t kept_bytes() const;
  // Whether `block` is one of the reserve's.
  bool holds_reserved(const char* block) const;
  // Bytes set aside by `reserve`, and those of its blocks taken now.
  std::size_t reserved_bytes() const;
  std::size_t reserve_taken_bytes() const;
  // Blocks taken from the heap since the pool was made.
  std::size_t heap_blocks() const;

 private:
  static constexpr std::size_t kClasses = kLargest / kStep;

  mutable std::mutex mutex_;
  SlabReserve reserve_;                            // guarded by mutex_
  std::array<std::vector<char*>, kClasses> free_;  // by size, one step apart; guarded by mutex_
  std::size_t kept_ = 0;                           // guarded by mutex_
  std::size_t heap_blocks_ = 0;                    // guarded by mutex_
  const std::size_t kept_limit_;
};

// The bytes of one datagram, in a block of the shared pool. Move-only: a copy is never needed
// on the way from the socket to the decoder.
class DatagramBytes {
 public:
  DatagramBytes() = default;
  explicit DatagramBytes(std::string_view bytes,
                         DatagramPool::Stay stay = DatagramPool::Stay::kBrief);
  // A block of `size` bytes not yet written, for a reader that fills it in place (a message
  // read from a stream); `writable` is where.
  static DatagramBytes of_size(std::size_t size);
  ~DatagramBytes() { release(); }
  DatagramBytes(DatagramBytes&& other) noexcept;
  DatagramBytes& operator=(DatagramBytes&& other) noexcept;
  DatagramBytes(const DatagramBytes&) = delete;
  DatagramBytes& operator=(const DatagramBytes&) = delete;

  const char* data() const { return block_.data; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The block's length: what the datagram takes in memory.
  std::size_t capacity() const { return block_.capacity; }
  std::string_view view() const { return {block_.data, size_}; }
  // So that the decoder and the header readers take it as they take any bytes.
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(view()); }
  char* writable() { return block_.data; }

 private:
  void release();

  DatagramPool::Block block_;
  std::size_t size_ = 0;
};

}  // namespace collector
