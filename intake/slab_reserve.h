// Memory for datagram blocks, taken from the system and touched once, at start. The first time
// a flood fills the input queue, every block is otherwise fresh heap memory, and a fresh page
// costs the intake thread more than the datagram it holds (10-15 us a page in a virtual
// machine): the kernel's receive buffer overflowed in that first second, real exporters'
// datagrams with the flood's. Taken from here, blocks are resident already.
//
// The memory is cut into slabs of 64 KiB. A slab holds blocks of one size; once all its blocks
// are free it serves any size again, so the reserve follows the sizes that arrive. Not safe
// between threads by itself: the datagram pool's lock guards it.
//
//   SlabReserve reserve(256);          // blocks are whole 256-byte steps long
//   reserve.map(64 << 20);             // 64 MiB, resident from here on
//   char* block = reserve.take(4);     // 1024 bytes, or nullptr when no slab has room
//   reserve.give_back(block);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace collector {

class SlabReserve {
 public:
  static constexpr std::size_t kSlab = std::size_t{64} << 10;

  // Blocks are `steps` times `step` bytes long, up to a slab; `step` divides the slab.
  explicit SlabReserve(std::size_t step);
  ~SlabReserve();
  SlabReserve(const SlabReserve&) = delete;
  SlabReserve& operator=(const SlabReserve&) = delete;

  // Takes `bytes`, rounded up to whole slabs, from the system and touches every page. Once only;
  // false when the system refuses the memory (the reserve then stays empty).
  bool map(std::size_t bytes);
  std::size_t size() const { return slabs_.size() * kSlab; }
  char* memory() const { return base_; }

  // A free block of `steps` steps, or nullptr when none is free and no slab is wholly free.
  char* take(std::size_t steps);
  // Whether `block` is one of the reserve's.
  bool holds(const char* block) const {
    return base_ != nullptr && block >= base_ && block < base_ + size();
  }
  // Frees a block that `take` returned; its size is the slab's.
  void give_back(char* block);
  // Bytes of the blocks taken and not given back.
  std::size_t bytes_taken() const { return taken_; }

 private:
  static constexpr int kNone = -1;
  static constexpr std::size_t kMaxBlocks = 256;  // of the smallest size a slab can be cut into

  struct Slab {
    std::size_t steps = 0;  // the size of its blocks; 0 while the slab is wholly free
    std::size_t in_use = 0;
    std::array<std::uint64_t, kMaxBlocks / 64> free{};  // a bit for each free block
    int previous = kNone;  // in the list of slabs of its size that have a free block
    int next = kNone;
    bool listed = false;
  };

  std::size_t blocks_per_slab(std::size_t steps) const { return kSlab / (steps * step_); }
  void cut(int index, std::size_t steps);
  void list(int index);
  void unlist(int index);

  const std::size_t step_;
  char* base_ = nullptr;
  std::vector<Slab> slabs_;
  std::vector<int> free_slabs_;
  std::vector<int> with_room_;  // by size in steps: the first slab with a free block, or kNone
  std::size_t taken_ = 0;
};

}  // namespace collector
