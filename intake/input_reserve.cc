/*
 * Works out how much memory a full input queue needs and sets it aside in the shared datagram
 * pool, where a refusal costs only a warning.
 */
#include "intake/input_reserve.h"

#include <algorithm>
#include <string>

#include "common/logger.h"
#include "intake/datagram_pool.h"
#include "intake/slab_reserve.h"

namespace collector {

std::size_t input_reserve_bytes(std::size_t input_bytes) {
  constexpr std::size_t kSlabForEachSize =
      DatagramPool::kLargest / DatagramPool::kStep * SlabReserve::kSlab;
  // For a queue of 8 MiB this is 8 + 1 + 2 = 11 MiB, well under the cap.
  return std::min(input_bytes + input_bytes / 8 + kSlabForEachSize, kMostReserved);
}

void reserve_input_memory(std::size_t input_bytes) {
  const std::size_t bytes = input_reserve_bytes(input_bytes);
  if (DatagramPool::shared().reserve(bytes)) return;
  common::log::warning("Could not set aside " + std::to_string(bytes >> 20) +
                       " MiB for received datagrams: they take heap memory as they come, and "
                       "under a first burst the system may drop some before they are read");
}

}  // namespace collector
