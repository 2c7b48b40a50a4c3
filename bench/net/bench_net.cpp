// Per-message cost of the local network layer: cutting Beast frames out of a receive
// buffer, the Beast input handler (decode and track included), and formatting one
// message for all four outputs with a client on each.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "modes/decode.h"
#include "modes/track.h"
#include "net/net_input.h"
#include "net/net_io.h"
#include "net/net_output.h"
#include "net_messages.h"

namespace {

// Wraps the same DF17 bytes in a type '3' Beast frame on each call, so frames differ only by
// timestamp.
std::string frame(uint64_t ts) {
    using namespace nettest;
    return beastFrame('3', ts, 0x80, std::vector<uint8_t>(std::begin(kDf17Bytes), std::end(kDf17Bytes)));
}

void BM_CutBeastFrames(benchmark::State& state) {
    std::string buf;
    // Whole frames are added until the buffer holds at least 1000 bytes, so it ends on a frame
    // boundary. The timestamps contain 0x1a, the Beast escape byte, so the cutter meets that value
    // inside frames too.
    for (int i = 0; buf.size() < 1000; ++i) buf += frame(0x1a0000 + static_cast<uint64_t>(i));
    std::string work = buf;
    int frames = 0;
    for (auto _ : state) {
        // The cutter gets a writable buffer, so each pass restores the bytes first; the sizes
        // match and nothing is reallocated.
        memcpy(work.data(), buf.data(), buf.size());
        bool close = false;
        benchmark::DoNotOptimize(net_cutFrames(READ_BEAST, "", work.data(), work.size(), [&](char*) {
            ++frames;
            return 0;
        }, &close));
    }
    // Items are the frames counted by the callback, not loop passes, because one pass cuts many
    // frames.
    state.SetItemsProcessed(frames);
}
BENCHMARK(BM_CutBeastFrames);

void BM_HandleBeastFrame(benchmark::State& state) {
    // The decoder is set up and the tracker emptied before timing; with no output handler,
    // formatting stays out of this measurement.
    modesInit();
    track_clear();
    track_setOutputHandler(nullptr);
    std::string f = frame(0x123456);
    for (auto _ : state) {
        std::string copy = f;
        // The handler takes the frame from its second byte, past the leading escape.
        net_handleBeastFrame(nullptr, copy.data() + 1);
    }
    state.SetItemsProcessed(state.iterations());
    track_clear();
}
BENCHMARK(BM_HandleBeastFrame);

void BM_QueueOutputAllClients(benchmark::State& state) {
    net_resetForTests();
    NetSettings s;
    s.bind_address = "127.0.0.1";
    // No listeners: each output gets its client through an outgoing connection to a
    // loopback listener of this benchmark.
    s.raw_output_ports = s.beast_output_ports = s.sbs_output_ports = "0";
    s.raw_input_ports = s.beast_input_ports = "0";
    net_initServices(s);
    const NetServiceSet& set = net_services();
    std::vector<int> fds;
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 8);
    // The port was left at zero, so the kernel picked a free one; getsockname writes it back into
    // a for the connections below.
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    for (NetService* svc : {set.raw_out, set.sbs_out, set.beast_out, set.beast_verbatim_out}) {
        net_connectService(svc, "127.0.0.1", port);
        // Connecting and accepting can alternate on one thread because the kernel queues the
        // connection in the listen backlog.
        fds.push_back(::accept(lfd, nullptr, nullptr));
    }
    std::atomic<bool> stop{false};
    // Reading keeps the socket buffers from filling up during the run. MSG_DONTWAIT stops an idle
    // socket from holding up the others, and fds is complete before this thread starts, so it
    // needs no lock.
    std::thread drain([&] {
        char buf[65536];
        while (!stop)
            for (int fd : fds) (void)::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    });
    ModesMessage mm = nettest::df17Message();
    mm.metype = 11;
    mm.timestamp = 0x123456;
    mm.alt_baro_valid = 1;
    mm.alt_baro = 36000;
    mm.cpr_decoded = 1;
    mm.decoded_lat = 51.5;
    mm.decoded_lon = -0.25;
    Aircraft ac;
    ac.reliable = 1;
    for (auto _ : state) {
        mm.sys_timestamp = 1700000000000ULL;
        net_queueOutput(mm, &ac);
    }
    state.SetItemsProcessed(state.iterations());
    stop = true;
    // The thread must end before the descriptors it reads are closed.
    drain.join();
    for (int fd : fds) ::close(fd);
    ::close(lfd);
    net_resetForTests();
}
BENCHMARK(BM_QueueOutputAllClients);

}  // namespace

BENCHMARK_MAIN();
