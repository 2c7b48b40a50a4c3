// Arbitrary bytes through the UAT report path as the reader sees them: cut into reads
// of varying length, split into lines, each line parsed and, when accepted, queued; or,
// for some inputs, sent by a stand-in decoder on loopback to the real reader loop, which
// connects, reads until the stand-in hangs up, and stops. The upload queue is emptied
// after every input so memory stays bounded.
// Input: byte 0 chooses the shape: 0x80 a small line limit (the over-long path without
// megabyte inputs), 0x40 through the reader loop, the low bits the read sizes; the rest
// is the decoder's output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "companions/uat.h"
#include "feed/flight_item.h"
#include "log/log.h"

namespace {

int g_listener = -1;
int g_port = 0;

void listenLoopback() {
    g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(g_listener, 4) != 0 || getsockname(g_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    g_port = ntohs(a.sin_port);
}

int acceptOne() {
    pollfd pl{g_listener, POLLIN, 0};
    if (poll(&pl, 1, 5000) != 1) std::abort();
    const int fd = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) std::abort();
    return fd;
}

// The stand-in decoder sends the bytes in reads of the given sizes and hangs up. The
// reader connects again only once it has read everything up to the hang-up: that second
// connection is the sign to stop it.
void throughReader(const char* p, size_t left, size_t step, size_t limit) {
    std::atomic<bool> done{false};
    std::thread decoder([&] {
        int fd = acceptOne();
        while (left > 0) {
            const size_t n = step < left ? step : left;
            if (send(fd, p, n, MSG_NOSIGNAL) <= 0) break;
            p += n;
            left -= n;
            step = (step * 7 + 3) % 256 + 1;
        }
        close(fd);
        close(acceptOne());
        done.store(true);
    });
    UatReaderOptions o;
    o.port = g_port;
    o.settle = o.retry = std::chrono::milliseconds(0);
    o.poll = std::chrono::milliseconds(5);
    o.maxLine = limit;
    o.stop = [&] { return done.load(); };
    uat_readerLoop(o);
    decoder.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        listenLoopback();
        log_setDisabled(1);
        return true;
    }();
    (void)init;
    if (size == 0) return 0;
    const uint8_t shape = data[0];
    const size_t limit = (shape & 0x80) ? 64 : UatLineSplitter::kDefaultMaxLine;
    const char* p = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    size_t step = static_cast<size_t>(shape & 0x3f) + 1;
    if (shape & 0x40) {
        throughReader(p, left, step, limit);
    } else {
        UatLineSplitter splitter(limit);
        while (left > 0) {
            const size_t n = step < left ? step : left;
            splitter.feed(p, n, [](std::string_view line) { uat_store978data(std::string(line)); });
            p += n;
            left -= n;
            step = (step * 7 + 3) % 256 + 1;
        }
        splitter.reset();
    }
    flightQueue_take(upload_queue());
    return 0;
}
