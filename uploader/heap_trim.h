// How flowpost keeps freed heap memory: every export allocates and frees some 100 KB of rows and
// bodies. Left to the defaults, the allocator hands the top of the heap back to the kernel and
// takes it again thousands of times a second, a fifth of the CPU time at full speed. The memory
// kept is bounded by the exports in flight and read ahead.
#pragma once

namespace uploader {

// Keeps up to 64 MiB of freed memory at the top of the heap. Call it before any thread starts
// (the allocator's settings are not safe to change beside one).
void keep_freed_heap_memory();

}  // namespace uploader
