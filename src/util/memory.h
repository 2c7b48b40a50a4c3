// How the process uses the C library's allocator. The daemon runs for months on a board
// with little memory: large buffers (a slow reader's backlog, the state-file texts) must
// go back to the system when freed, and the free room between small blocks must not
// stay resident.
#pragma once

// The mmap threshold at which memory_tuneAllocator fixes the allocator: blocks this
// large and larger get their own mapping, returned to the system by free().
constexpr int kMemoryMmapThreshold = 128 * 1024;
// Arenas the threads share at most (by default each thread that allocates gets its own).
constexpr int kMemoryArenaMax = 2;

// Called once at start-up, before the threads: a fixed mmap threshold (the default one
// rises to the largest block ever freed, after which multi-megabyte backlogs come from
// the heap and leave holes there that the heap never gives back) and at most
// kMemoryArenaMax arenas. No effect under a sanitizer, which brings its own allocator.
void memory_tuneAllocator();

// Gives the free pages inside the heaps back to the system (malloc_trim). Cheap enough
// for once a minute.
void memory_releaseFree();
