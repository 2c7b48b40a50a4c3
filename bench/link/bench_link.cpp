// Receive side: reassembly of a stream of typical frames, fed in socket-sized chunks.
// Send side: one FlightPacket frame through net_send_packet into a local socket pair.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "feed/link.h"
#include "feed/link_internal.h"
#include "feed/skyvane.pb.h"

namespace {

// A control command of the usual size, repeated with a little garbage in between.
std::string stream(size_t frames) {
    ControlCommand c;
    c.set_type(SET_VHF_FREQS);
    c.set_value("118100000 119250000 121500000");
    std::string payload;
    c.SerializeToString(&payload);
    std::string s;
    for (size_t i = 0; i < frames; i++) {
        if (i % 16 == 0) s += "xy";
        s += link_frame(PKT_CONTROL_COMMAND, payload);
    }
    return s;
}

void BM_Reassembly(benchmark::State& state) {
    const std::string s = stream(10000);
    size_t frames = 0;
    for (auto _ : state) {
        linkstate::FrameAssembler a;
        for (size_t i = 0; i < s.size(); i += 4096) {
            size_t n = std::min<size_t>(4096, s.size() - i);
            a.feed((const uint8_t*)s.data() + i, n, [&](std::vector<uint8_t> f) {
                benchmark::DoNotOptimize(f.data());
                frames++;
                return true;
            });
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.size());
    state.counters["frames/s"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Reassembly);

// The same bytes read as a peek and a one-byte read each: the cost of the socket calls
// alone that reading in chunks saves (no reassembly done here).
void BM_ByteAtATimeReads(benchmark::State& state) {
    const std::string s = stream(200);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    for (auto _ : state) {
        send(sv[1], s.data(), s.size(), 0);
        uint8_t b;
        for (size_t i = 0; i < s.size(); i++) {
            recv(sv[0], &b, 1, MSG_PEEK | MSG_DONTWAIT);
            recv(sv[0], &b, 1, 0);
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.size());
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_ByteAtATimeReads);

// Chunked reads of the same bytes, with reassembly.
void BM_ChunkedReadsAndReassembly(benchmark::State& state) {
    const std::string s = stream(200);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    linkstate::FrameAssembler a;
    uint8_t buf[4096];
    for (auto _ : state) {
        send(sv[1], s.data(), s.size(), 0);
        size_t got = 0;
        while (got < s.size()) {
            ssize_t n = recv(sv[0], buf, sizeof buf, 0);
            if (n <= 0) break;
            got += (size_t)n;
            a.feed(buf, (size_t)n, [](std::vector<uint8_t> f) {
                benchmark::DoNotOptimize(f.data());
                return true;
            });
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.size());
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_ChunkedReadsAndReassembly);

void BM_SendFlightPacket(benchmark::State& state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    link_adoptSocketForTests(sv[0], 1);
    FlightPacket fp;
    for (int i = 0; i < state.range(0); i++) {
        FlightData* d = fp.add_fdata();
        d->set_addr(0x400000 + i);
        d->set_altitude(35000);
        d->set_latitude(52.5 + i * 0.01);
        d->set_longitude(13.4);
        d->set_gnd_speed(450);
    }
    char sink[65536];
    for (auto _ : state) {
        if (net_send_message(PKT_FLIGHT_PACKET, fp) != 1) state.SkipWithError("send failed");
        while (recv(sv[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    link_resetForTests();
    close(sv[1]);
}
BENCHMARK(BM_SendFlightPacket)->Arg(1)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
