#include "common/heap_trim.h"

#include <malloc.h>

namespace common {

void keep_freed_heap_memory() {
  mallopt(M_TRIM_THRESHOLD, 64 << 20);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace common
