// How both programs keep freed heap memory. flowpost allocates and frees some 100 KB of rows and
// bodies per export; flowtap's decoded records are allocated on one thread and freed on another,
// batch after batch. Left to the defaults, the allocator hands the top of the heap back to the
// kernel and takes it again thousands of times a second, a fifth of the CPU time at full speed.
// The memory kept is bounded by what the programs hold at their busiest (their byte budgets).
#pragma once

namespace common {

// Keeps up to 64 MiB of freed memory at the top of the heap, and maps only blocks of 4 MiB and
// more. Call it before any thread starts (the allocator's settings are not safe to change beside
// one).
void keep_freed_heap_memory();

}  // namespace common
