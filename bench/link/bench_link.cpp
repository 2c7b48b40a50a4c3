// Receive side: reassembly of a stream of typical frames, fed in socket-sized chunks.
// Send side: one FlightPacket frame through net_send_packet into a local socket pair,
// on a plain connection and inside TLS (the reading end decrypts it, as the server would).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "link/link.h"
#include "link/link_internal.h"
#include "link/link_tls.h"
#include "link/skyvane.pb.h"
#include "log/log.h"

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

FlightPacket batch(int64_t aircraft) {
    FlightPacket fp;
    for (int i = 0; i < aircraft; i++) {
        FlightData* d = fp.add_fdata();
        d->set_addr(0x400000 + i);
        d->set_altitude(35000);
        d->set_latitude(52.5 + i * 0.01);
        d->set_longitude(13.4);
        d->set_gnd_speed(450);
    }
    return fp;
}

void BM_SendFlightPacket(benchmark::State& state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    link_adoptSocketForTests(sv[0], 1);
    const FlightPacket fp = batch(state.range(0));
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

// The same inside TLS (the session's cipher as negotiated, on an EC P-256 certificate).
void BM_SendFlightPacketTls(benchmark::State& state) {
    char folder[] = "/tmp/bench-link-tls-XXXXXX";
    if (!mkdtemp(folder)) return state.SkipWithError("no temporary folder");
    const std::string dir = folder, cert = dir + "/cert.pem", key = dir + "/key.pem";
    const std::string make = "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                             "-keyout " + key + " -out " + cert + " -days 1 -subj /CN=localhost "
                             "-addext subjectAltName=IP:127.0.0.1 2>/dev/null";
    SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
    if (std::system(make.c_str()) != 0 || SSL_CTX_use_certificate_file(sctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(sctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        return state.SkipWithError("no certificate");
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    SSL* server = SSL_new(sctx);
    SSL_set_fd(server, sv[1]);
    std::thread accepter([server] { SSL_accept(server); });
    log_setDisabled(1);  // the handshake's lines, once per run
    ssl_st* client = linktls::tls_connect(sv[0], "127.0.0.1", {cert, ""}, 5000);
    log_setDisabled(0);
    accepter.join();
    if (!client) return state.SkipWithError("no handshake");
    fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
    linkstate::installSocket(sv[0], client);
    linkstate::state().connected.store(1);

    const FlightPacket fp = batch(state.range(0));
    char sink[65536];
    for (auto _ : state) {
        if (net_send_message(PKT_FLIGHT_PACKET, fp) != 1) state.SkipWithError("send failed");
        while (SSL_read(server, sink, sizeof sink) > 0) {
        }
    }
    link_resetForTests();
    SSL_free(server);
    SSL_CTX_free(sctx);
    close(sv[1]);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SendFlightPacketTls)->Arg(1)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
