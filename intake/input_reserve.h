// Memory for a full input queue of datagrams, set aside in the datagram pool at start and
// resident from then on: the first flood then costs the intake thread no page faults.
//
//   reserve_input_memory(limits.input_bytes);  // once, before the listener starts
#pragma once

#include <cstddef>

namespace collector {

// The most set aside, whatever the queue's bound: a larger queue takes the rest from the heap as
// it fills.
inline constexpr std::size_t kMostReserved = std::size_t{256} << 20;

// What a queue of `input_bytes` needs: an eighth more for the blocks' rounding within slabs, and
// a slab for each block size partly used; at most kMostReserved.
std::size_t input_reserve_bytes(std::size_t input_bytes);

// Sets that aside in DatagramPool::shared(); when the system will not give it, logs a warning
// (datagrams then take heap memory as they come) and goes on.
void reserve_input_memory(std::size_t input_bytes);

}  // namespace collector
