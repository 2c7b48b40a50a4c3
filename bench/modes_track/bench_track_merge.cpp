// The tracker merge for counting under callgrind: the load of BM_MergeIntoTable with a
// fixed number of merges, so instruction and cache-miss counts are the same every run.
// The table is filled and then warmed with one pass over every aircraft outside
// countedMerges; only countedMerges does the counted work
// (valgrind --tool=callgrind --toggle-collect='*countedMerges*').
//
// usage: bench_track_merge [--aircraft N] [--merges M]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "merge_load.h"
#include "modes/stats.h"
#include "modes/track.h"

namespace {

// Not inlined, so that callgrind's --toggle-collect can find it by name.
__attribute__((noinline)) size_t countedMerges(mergeload::Sequence& seq, long merges) {
    size_t merged = 0;
    for (long i = 0; i < merges; ++i) {
        ModesMessage mm;
        seq.next(&mm);
        if (trackApplyMessage(&mm)) ++merged;
    }
    return merged;
}

}  // namespace

int main(int argc, char** argv) {
    int aircraft = 10000;
    long merges = 30000;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--aircraft") && i + 1 < argc) {
            aircraft = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--merges") && i + 1 < argc) {
            merges = std::atol(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_track_merge [--aircraft N] [--merges M]\n");
            return 2;
        }
    }
    if (aircraft < 1 || merges < 1) {
        std::fprintf(stderr, "bench_track_merge: --aircraft and --merges must be positive\n");
        return 2;
    }
    const mergeload::Templates t = mergeload::makeTemplates();
    mergeload::fillTable(t, aircraft);
    mergeload::Sequence seq(t, aircraft);
    for (int i = 0; i < aircraft; ++i) {  // one warm pass: every record has been touched once
        ModesMessage mm;
        seq.next(&mm);
        trackApplyMessage(&mm);
    }
    const uint64_t global_before = stats_current().cpr_global_ok;
    const uint64_t local_before = stats_current().cpr_local_ok;
    const size_t merged = countedMerges(seq, merges);
    std::printf("aircraft %zu merges %ld merged %zu global_ok %llu local_ok %llu\n", track_count(), merges, merged,
                static_cast<unsigned long long>(stats_current().cpr_global_ok - global_before),
                static_cast<unsigned long long>(stats_current().cpr_local_ok - local_before));
    return merged == static_cast<size_t>(merges) ? 0 : 1;
}
