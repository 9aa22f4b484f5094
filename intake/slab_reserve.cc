/*
 * Carves one anonymous mapping into slabs and tracks free blocks with bitmaps and index-linked
 * lists. A slab is wholly free (its index in free_slabs_, steps 0), partly used (linked from
 * with_room_ under its size) or full (in neither). take and give_back move slabs between these
 * states and keep taken_ in step. Until map succeeds with_room_ is empty, so take refuses every
 * size.
 */
#include "intake/slab_reserve.h"

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cassert>
#include <cstdlib>
#include <stdexcept>

namespace collector {

SlabReserve::SlabReserve(std::size_t step) : step_(step) {
  // With a step of 256 a slab holds 256 of the smallest blocks, exactly the bits of Slab::free;
  // 300 leaves a remainder and throws.
  if (step == 0 || kSlab % step != 0 || kSlab / step > kMaxBlocks)
    throw std::invalid_argument("a slab must hold whole steps, at most 256 of them");
}

SlabReserve::~SlabReserve() {
  if (base_ != nullptr) munmap(base_, size());
}

bool SlabReserve::map(std::size_t bytes) {
  if (base_ != nullptr || bytes == 0) return false;
  const std::size_t slabs = (bytes + kSlab - 1) / kSlab;
  // Built before mmap: if the heap runs out here, base_ is still null and nothing needs unmapping.
  std::vector<Slab> table(slabs);
  std::vector<int> free_slabs;
  free_slabs.reserve(slabs);
  // Taken from the back: the first slabs first.
  for (std::size_t i = slabs; i > 0; --i) free_slabs.push_back(static_cast<int>(i - 1));
  void* memory =
      mmap(nullptr, slabs * kSlab, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  base_ = static_cast<char*>(memory);
  // Huge pages where the system has them (in the part aligned to them): fewer faults now.
  madvise(base_, slabs * kSlab, MADV_HUGEPAGE);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (std::size_t at = 0; at < slabs * kSlab; at += page) base_[at] = 0;
  slabs_ = std::move(table);
  free_slabs_ = std::move(free_slabs);
  with_room_.assign(kSlab / step_ + 1, kNone);
  return true;
}

char* SlabReserve::take(std::size_t steps) {
  if (steps == 0 || steps >= with_room_.size()) return nullptr;
  if (with_room_[steps] == kNone) {
    if (free_slabs_.empty()) return nullptr;
    cut(free_slabs_.back(), steps);
    free_slabs_.pop_back();
  }
  const int index = with_room_[steps];
  Slab& slab = slabs_[index];
  std::size_t word = 0;
  while (slab.free[word] == 0) ++word;  // a listed slab has a free block
  // Bit 3 of word 1 is block 67; with one-step blocks of 256 bytes it starts 17152 bytes into the
  // slab.
  const std::size_t block = word * 64 + std::countr_zero(slab.free[word]);
  slab.free[word] &= slab.free[word] - 1;
  // A full slab must leave its list, or the next take would search its bitmap past the end.
  if (++slab.in_use == blocks_per_slab(steps)) unlist(index);
  taken_ += steps * step_;
  return base_ + index * kSlab + block * steps * step_;
}

void SlabReserve::give_back(char* block) {
  assert(holds(block));
  const auto offset = static_cast<std::size_t>(block - base_);
  const auto index = static_cast<int>(offset / kSlab);
  Slab& slab = slabs_[index];
  // A block given back twice would let the slab be cut anew under a block still in use: better
  // to stop at once than to hand out the same memory twice.
  if (slab.steps == 0) std::abort();
  const std::size_t at = offset % kSlab / (slab.steps * step_);
  if ((slab.free[at / 64] >> (at % 64) & 1) != 0) std::abort();
  slab.free[at / 64] |= std::uint64_t{1} << (at % 64);
  taken_ -= slab.steps * step_;
  if (--slab.in_use == 0) {
    // unlist finds the list head through slab.steps, so it must run before steps is cleared. A
    // slab of a single block was full until now and so is not listed.
    if (slab.listed) unlist(index);
    slab.steps = 0;
    free_slabs_.push_back(index);
  } else if (!slab.listed) {
    list(index);
  }
}

// Needs a slab that is wholly free and in no list. At a step of 256, 17-step blocks fit 15 times
// and the last 256 bytes stay unused.
void SlabReserve::cut(int index, std::size_t steps) {
  Slab& slab = slabs_[index];
  slab.steps = steps;
  slab.in_use = 0;
  slab.free.fill(0);
  for (std::size_t i = 0; i < blocks_per_slab(steps); ++i)
    slab.free[i / 64] |= std::uint64_t{1} << (i % 64);
  list(index);
}

void SlabReserve::list(int index) {
  Slab& slab = slabs_[index];
  int& first = with_room_[slab.steps];
  slab.previous = kNone;
  slab.next = first;
  if (first != kNone) slabs_[first].previous = index;
  first = index;
  slab.listed = true;
}

void SlabReserve::unlist(int index) {
  Slab& slab = slabs_[index];
  if (slab.previous != kNone) {
    slabs_[slab.previous].next = slab.next;
  } else {
    with_room_[slab.steps] = slab.next;
  }
  if (slab.next != kNone) slabs_[slab.next].previous = slab.previous;
  slab.previous = slab.next = kNone;
  slab.listed = false;
}

}  // namespace collector
