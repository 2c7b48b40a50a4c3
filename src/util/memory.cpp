/*
 * Fixes the allocator's settings and hands free heap memory back.
 */
#include "util/memory.h"

#include <malloc.h>

void memory_tuneAllocator() {
    mallopt(M_MMAP_THRESHOLD, kMemoryMmapThreshold);
    mallopt(M_ARENA_MAX, kMemoryArenaMax);
}

void memory_releaseFree() { malloc_trim(0); }
