// One million DF11 all-call replies, each from a new address, decoded and tracked the
// way the inputs hand them over, 20,000 a second of message time. Prints the resident
// memory (VmRSS, VmHWM) before and after, the table size and the time per message.
//   bench_track_flood [messages] [max_aircraft]    (defaults: 1000000, the default bound)
// The address filter prints its own "table full" reports on standard error; run with
// 2>/dev/null, or 2>file | wc -l to count them.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modes/addr_filter.h"
#include "modes/crc.h"
#include "modes/decode.h"
#include "modes/track.h"
#include "modes/track_periodic.h"

namespace {

long statusKb(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0) v = std::strtol(line + n + 1, nullptr, 10);
    std::fclose(f);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 1000000;
    modesInit();
    if (argc > 2) modesSettings().max_aircraft = std::atoi(argv[2]);
    std::printf("before: VmRSS %ld kB, VmHWM %ld kB\n", statusKb("VmRSS:"), statusKb("VmHWM:"));
    const uint64_t t0 = 1700000000000ULL;
    const auto start = std::chrono::steady_clock::now();
    long accepted = 0;
    for (long i = 0; i < count; ++i) {
        const uint32_t addr = 0x100000u + static_cast<uint32_t>(i);
        uint8_t f[14] = {0x5D, static_cast<uint8_t>(addr >> 16), static_cast<uint8_t>(addr >> 8),
                         static_cast<uint8_t>(addr)};
        const uint32_t parity = modesChecksum(f, 56);
        f[4] = static_cast<uint8_t>(parity >> 16);
        f[5] = static_cast<uint8_t>(parity >> 8);
        f[6] = static_cast<uint8_t>(parity);
        const uint64_t now = t0 + static_cast<uint64_t>(i) / 20;  // 20,000 per second
        ModesMessage mm;
        mm.remote = 1;
        mm.sys_timestamp = now;
        if (modesDecodeMessage(&mm, f) == 0) {
            ++accepted;
            modesUseMessage(&mm);
        }
        if (i % 2000 == 0) {  // the background pass, every 100 ms of message time
            addressFilterExpire(now);
            trackPeriodicWork(now);
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const TrackTableStats ts = track_tableStats();
    std::printf("after %ld messages (%ld accepted): %zu aircraft (%llu replaced, %llu dropped), "
                "VmRSS %ld kB, VmHWM %ld kB, %.0f ns/message\n",
                count, accepted, track_count(), static_cast<unsigned long long>(ts.evicted),
                static_cast<unsigned long long>(ts.dropped), statusKb("VmRSS:"), statusKb("VmHWM:"),
                secs * 1e9 / count);
    return 0;
}
