#include "common/heap_trim.h"

#include <malloc.h>

namespace common {

void keep_freed_heap_memory() {
  mallopt(M_TRIM_THRESHOLD, 64 << 20);  // NOLINT(concurrency-mt-unsafe)
  // Setting one threshold fixes the other at its start value, 128 KB, which glibc would otherwise
  // raise to the largest block freed: flowpost's Kafka produce requests (a batch of up to 1 MB
  // each) would each be mapped, faulted in page by page and unmapped.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace common
