// The allocator settings the daemon runs with.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "util/memory.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKYVANE_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SKYVANE_OWN_ALLOCATOR 1
#endif
#endif

namespace {

// Where the blocks go, so the compiler cannot drop an allocation nobody reads.
[[maybe_unused]] void* volatile g_sink;

// Whether a block of this size, allocated now, gets a mapping of its own (and so goes
// back to the system when freed) rather than a piece of the heap.
[[maybe_unused]] bool mappedOnItsOwn(size_t size) {
    const size_t before = mallinfo2().hblks;
    void* p = malloc(size);
    memset(p, 1, size);
    g_sink = p;
    const size_t during = mallinfo2().hblks;
    free(p);
    return during == before + 1;
}

}  // namespace

// A slow reader's backlog grows to megabytes and is freed when the reader is dropped.
// By default freeing it raises the allocator's threshold to its size, and every later
// backlog of up to that size comes from the heap, whose holes the process keeps.
TEST(MemoryAllocator, LargeBlocksStayMappedAfterAHugeOneWasFreed) {
#ifdef SKYVANE_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#else
    memory_tuneAllocator();
    for (size_t huge : {size_t(4) << 20, size_t(8) << 20}) {
        void* p = malloc(huge);
        memset(p, 1, huge);
        g_sink = p;
        free(p);
        for (size_t size : {size_t(kMemoryMmapThreshold), size_t(256) << 10, size_t(1) << 20, size_t(3) << 20})
            EXPECT_TRUE(mappedOnItsOwn(size)) << size << " bytes after " << huge << " were freed";
    }
    EXPECT_FALSE(mappedOnItsOwn(kMemoryMmapThreshold / 4)) << "small blocks still come from the heap";
    memory_releaseFree();  // and giving back free pages leaves the heap usable
    void* q = malloc(1000);
    g_sink = q;
    ASSERT_NE(q, nullptr);
    free(q);
#endif
}
