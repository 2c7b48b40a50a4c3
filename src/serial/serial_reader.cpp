// The reader thread: set-up, the data lines, reopening a device that went away, and
// the reset at the stop.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/log.h"
#include "net/net_input.h"
#include "serial/serial.h"
#include "serial/serial_state.h"
#include "util/stop.h"

using serialstate::state;

namespace {

using Clock = std::chrono::steady_clock;

// A few consecutive empty reads can be end-of-file characters in line noise; many in a
// row mean a driver that reports a gone device that way.
constexpr int kEmptyReadsLost = 100;

// True for bytes no text line from the dongle carries.
bool isBinary(const char* line, int len) {
    for (int i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t' && c != '\r') || c >= 0x7f) return true;
    }
    return false;
}

// Logs at most once a minute what a counter has reached.
class MinuteNote {
public:
    bool due() {
        const auto now = Clock::now();
        if (armed_ && now < next_) return false;
        armed_ = true;
        next_ = now + std::chrono::minutes(1);
        return true;
    }

private:
    bool armed_ = false;
    Clock::time_point next_{};
};

class Reader {
public:
    explicit Reader(SerialSettings s) : s_(std::move(s)), timing_(serial_timing()) {}

    void run() {
        auto retry = timing_.reopenFirst;
        while (!stop_requested()) {
            if (serial_descriptor() < 0) {
                if (!openAndSetUp()) {
                    stop_sleep(retry);
                    retry = std::min(retry * 2, timing_.reopenMax);
                }
                continue;
            }
            retry = timing_.reopenFirst;
            readOnce();
        }
        // A line that went away has nothing left to reset.
        if (serial_descriptor() >= 0 && !state().lost.load() && s_.old_firmware != 1) serial_resetDongle();
        serial_close();
    }

private:
    bool openAndSetUp() {
        if (serial_open(s_.device) < 0) {
            state().openFailures++;
            // One line per outage: the first failed attempt says why, the retries
            // stay quiet.
            if (!inOutage_) {
                log_info("Error opening %s: %s\n", s_.device.c_str(), strerror(errno));
                beginOutage();
            }
            return false;
        }
        state().opens++;
        if (inOutage_) {
            log_info("Serial device %s is back\n", s_.device.c_str());
            inOutage_ = false;
        }
        if (s_.old_firmware == 1) {
            // No command is sent, but the line still needs its speed and raw mode:
            // left echoing, it would write every received byte back to the dongle.
            serial_set_interface_attribs(serial_descriptor(), 1);
        } else {
            serial_configureDongle(s_);
        }
        lines_.reset();
        emptyReads_ = 0;
        if (state().lost.load()) lose("the device went away during its set-up");
        return true;
    }

    void beginOutage() {
        inOutage_ = true;
        state().outages++;
    }

    // why: the outage's one log line, or nullptr when it has been written already.
    void lose(const char* why) {
        if (why) log_info("Serial device %s lost (%s); reopening it\n", s_.device.c_str(), why);
        beginOutage();
        serial_close();
    }

    void readOnce() {
        const int fd = serial_descriptor();
        struct pollfd p = {fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(timing_.pollInterval.count()));
        if (r == 0) {
            state().waits++;
            return;
        }
        if (r < 0) {
            if (errno != EINTR) lose(strerror(errno));
            return;
        }
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            lose("hung up");
            return;
        }
        char buf[150];
        ssize_t n = ::read(fd, buf, 149);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) return;
            log_info("Error from read: %d: %s\n", static_cast<int>(n), strerror(errno));
            lose(nullptr);
            return;
        }
        if (n == 0) {
            if (++emptyReads_ >= kEmptyReadsLost) lose("end of file");
            return;
        }
        emptyReads_ = 0;
        lines_.feed(buf, static_cast<size_t>(n), [this](char* line, int len) { handle(line, len); });
        noteOverlong();
    }

    void handle(char* line, int len) {
        state().lines++;
        if (isBinary(line, len)) {
            state().binary++;
            if (binaryNote_.due())
                log_info("Serial device %s sends unreadable data (%llu lines so far); check serial_speed\n",
                         s_.device.c_str(), static_cast<unsigned long long>(state().binary.load()));
        }
        net_handleExternalLine(nullptr, line);
    }

    void noteOverlong() {
        const uint64_t dropped = lines_.overlong();
        if (dropped == reportedOverlong_) return;
        state().overlong += dropped - reportedOverlong_;
        reportedOverlong_ = dropped;
        if (overlongNote_.due())
            log_info("Serial device %s: %llu lines longer than %d bytes dropped\n", s_.device.c_str(),
                     static_cast<unsigned long long>(dropped), kSerialMaxLine);
    }

    SerialSettings s_;
    SerialTiming timing_;
    SerialLineAssembler lines_;
    bool inOutage_ = false;
    int emptyReads_ = 0;
    uint64_t reportedOverlong_ = 0;
    MinuteNote binaryNote_, overlongNote_;
};

}  // namespace

void serial_threadGetSerialData() {
    SerialSettings s = serial_settings();
    if (s.device.empty()) {
        log_info("Can't start serial communication. Device is null.\n");
        return;
    }
    Reader(std::move(s)).run();
}

SerialCounters serial_counters() {
    const auto& st = state();
    SerialCounters c;
    c.lines = st.lines.load();
    c.overlong = st.overlong.load();
    c.binary = st.binary.load();
    c.waits = st.waits.load();
    c.opens = st.opens.load();
    c.openFailures = st.openFailures.load();
    c.outages = st.outages.load();
    return c;
}

void serial_resetCountersForTests() {
    auto& st = state();
    for (auto* a : {&st.lines, &st.overlong, &st.binary, &st.waits, &st.opens, &st.openFailures, &st.outages})
        a->store(0);
}
