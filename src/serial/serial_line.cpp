// The serial line and the dongle's command protocol.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "log/log.h"
#include "serial/serial.h"
#include "serial/serial_state.h"
#include "util/stop.h"

namespace serialstate {

// Built on first use, which C++ makes thread-safe, so every thread and both users of the module
// reach the same object whatever the start-up order.
State& state() {
    static State s;
    return s;
}

}  // namespace serialstate

using serialstate::state;

namespace {

using Clock = std::chrono::steady_clock;

// A plain sleep that the stop flag does not cut short, so the waits built on it must stay brief.
void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// One command in one write call, then drained. The write's result.
long writeCommand(int fd, const SerialCommand& cmd) {
    long n = ::write(fd, cmd.data(), cmd.size());
    // Waits until the bytes have left, so the time allowed for a reply does not start while the
    // command is still queued.
    tcdrain(fd);
    return n;
}

// Bytes that follow each other closer than this belong to one reply: a reply may reach
// us in pieces (USB packets, the terminal layer), and taking a piece for the whole
// would fail a good reply or pass a long one.
constexpr int kReplyGapMs = 20;

// Waits up to `wait` for the first byte, then reads until the line is quiet for the
// gap (at most max bytes). 0 after the wait, -1 on a read error; a hung-up line is
// marked lost and gives -1 at once, so no step waits for a dongle that is gone.
long readReply(int fd, uint8_t* buf, size_t max, std::chrono::milliseconds wait) {
    size_t got = 0;
    int timeout = static_cast<int>(wait.count());
    while (got < max) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeout);
        if (r < 0 && errno == EINTR) continue;
        // An error after some bytes have arrived still hands those bytes over; -1 is kept for a
        // read that got nothing.
        if (r < 0) return got ? static_cast<long>(got) : -1;
        if (r == 0) break;
        // Tested before the read, so bytes that arrive together with the hang-up are given up. The
        // flag stays set until serial_open succeeds again.
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            state().lost.store(true);
            return -1;
        }
        long n = ::read(fd, buf + got, max - got);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return got ? static_cast<long>(got) : -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
        // From the first byte on, only the short gap counts. A reply arriving as 1 byte and then 3
        // more 5 ms later is returned as 4, about 20 ms after its last byte.
        timeout = kReplyGapMs;
    }
    return static_cast<long>(got);
}

// Discards what the dongle still sends after "data off": reads until a read finds the
// line quiet. Bounded, so a dongle that ignores the command cannot hold the set-up.
int flushInput(int fd) {
    const SerialTiming t = serial_timing();
    tcdrain(fd);
    // Gives the dongle time to act on the command; the first read below does not wait and could
    // otherwise take a short lull for the end of the stream.
    pause(t.retryPause);
    const auto giveUp = Clock::now() + t.drainLimit;
    uint8_t buf[9000];
    int total = 0;
    for (;;) {
        // A wait of 0 takes only what is already there, but once bytes come the gap applies, so
        // one call can gather up to 8999 bytes. At 921600 baud, 10 bits per byte, that is about
        // 0.1 s of streaming.
        long n = readReply(fd, buf, 8999, std::chrono::milliseconds(0));
        if (n > 0) total += static_cast<int>(n);
        log_debug("serial_disableData", 1, "Clearing buffer. Current counter: %d. Returned: %d\n", total,
                  static_cast<int>(n));
        if (n <= 0) break;
        // Looked at only after a read that brought data, so a quiet line ends the loop first and
        // the time limit can be overrun by one read.
        if (Clock::now() >= giveUp) {
            log_info("Serial dongle still sends data after 'disable_log'; going on\n");
            break;
        }
        pause(t.retryPause);
    }
    return total;
}

// Common path of the three setters. The result is what the dongle reports afterwards, not what was
// sent, so callers compare it with the value they asked for. Pass disableFirst as 1 while the
// dongle is streaming, because frame lines would mix with the reply; pass 0 once the data is off.
int querySet(const SerialCommand& set, const SerialCommand& query, int disableFirst) {
    if (disableFirst == 1 && serial_disableData() != 1) {
        log_info("Could not disable data\n");
        return -1;
    }
    const int fd = serial_descriptor();
    if (fd < 0) {
        log_info("Error getting serial data: invalid serial connection.\n");
        return -1;
    }
    long n = writeCommand(fd, set);
    // A failed set is only printed: the query still goes out and tells which value is in force.
    if (n != 4) printf("Error from write: %d, %d\n", static_cast<int>(n), errno);
    return serial_queryValue(query);
}

}  // namespace

// ---- settings -----------------------------------------------------------------------------

void serial_setSettings(const SerialSettings& settings) {
    std::lock_guard<std::mutex> lk(state().settingsMu);
    state().settings = settings;
}

// Returns a copy made under the lock, so a caller keeps a consistent set even if the settings are
// replaced meanwhile.
SerialSettings serial_settings() {
    std::lock_guard<std::mutex> lk(state().settingsMu);
    return state().settings;
}

// Fills a local copy and stores it in one step, so no thread sees half-loaded settings. A missing
// device becomes the empty string, which makes the reader thread end at once. Values are not
// checked here: an unsupported speed is replaced in serial_speedFor.
void serial_loadConfig(FeederConfig& cfg) {
    SerialSettings s;
    s.device = cfg.serial_device.value_or("");
    s.speed = cfg.serial_speed;
    s.old_firmware = cfg.old_firmware;
    s.attenuator = cfg.attenuator;
    s.biast = cfg.biast;
    serial_setSettings(s);
}

void serial_setTiming(const SerialTiming& timing) {
    std::lock_guard<std::mutex> lk(state().settingsMu);
    state().timing = timing;
}

SerialTiming serial_timing() {
    std::lock_guard<std::mutex> lk(state().settingsMu);
    return state().timing;
}

// ---- replies and the line ------------------------------------------------------------------

int serial_parseReply(const uint8_t* reply, long length) {
    // The length is tested first, so the -1 or 0 of a failed or empty read never leads to a look
    // into the buffer. The value byte gives 0 to 255 and cannot be confused with -1: '#', 0x03,
    // ';', line feed yields 3.
    if (length != 4 || reply[0] != '#' || reply[2] != ';' || reply[3] != '\n') return -1;
    return reply[1];
}

int serial_open(const std::string& path) {
    serial_close();
    // Not blocking while it opens: a line without carrier would otherwise hang here
    // before CLOCAL is set. Not inherited by the companion programs.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!isatty(fd)) {
        // close may overwrite errno, and the caller logs the reason isatty gave.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    // Back to blocking once the open is done, so writes wait for room instead of failing with
    // EAGAIN.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Cleared before the new descriptor is published, so nobody who picks up the new line sees the
    // hang-up of the previous one.
    state().lost.store(false);
    state().fd.store(fd);
    return fd;
}

void serial_close() {
    // The exchange hands the descriptor to one caller only; a second call gets -1 and closes
    // nothing, so a number the system has reused is not closed by mistake.
    int fd = state().fd.exchange(-1);
    if (fd >= 0) ::close(fd);
}

int serial_descriptor() { return state().fd.load(); }

speed_t serial_speedFor(int baud, int* effectiveBaud) {
    struct Speed {
        int baud;
        speed_t code;
    };
    static const Speed speeds[] = {{57600, B57600},   {115200, B115200}, {230400, B230400},
                                   {460800, B460800}, {500000, B500000}, {576000, B576000}};
    for (const Speed& s : speeds) {
        if (s.baud == baud) {
            if (effectiveBaud) *effectiveBaud = s.baud;
            return s.code;
        }
    }
    // Reached by 921600 itself and by every rate not in the table: 9600, for example, gives
    // B921600 and reports 921600.
    if (effectiveBaud) *effectiveBaud = 921600;
    return B921600;
}

int serial_set_interface_attribs(int fd, int canonical) {
    // The lock is not recursive, so callers must not hold it; the data on/off functions call this
    // first and lock afterwards.
    std::lock_guard<std::mutex> lk(state().lineMu);
    struct termios tty;
    if (tcgetattr(fd, &tty) != 0) {
        printf("Error from tcgetattr: %s\n", strerror(errno));
        return -1;
    }
    int baud = 0;
    const speed_t speed = serial_speedFor(serial_settings().speed, &baud);
    cfsetospeed(&tty, speed);
    cfsetispeed(&tty, speed);
    log_debug("serial_set_interface_attribs", 2, "Serial device speed set to %d\n", baud);

    tty.c_cflag |= CLOCAL | CREAD;
    tty.c_cflag &= ~CSIZE;
    tty.c_cflag |= CS8;
    tty.c_cflag &= ~(PARENB | CSTOPB | CRTSCTS);
    if (canonical) {
        log_debug("serial_set_interface_attribs", 1, "Interface in canonical mode\n");
        tty.c_lflag |= ICANON;
        // With ISIG off, a stray 0x03 on the line is data and raises no interrupt signal.
        tty.c_lflag &= ~(ISIG | ECHO | ECHOE | ECHONL | IEXTEN);
    } else {
        log_debug("serial_set_interface_attribs", 1, "Interface in non-canonical mode\n");
        tty.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
        // VTIME counts tenths of a second: 10 with VMIN 0 lets a read return 0 after one second
        // without input.
        tty.c_cc[VTIME] = 10;
        tty.c_cc[VMIN] = 0;
    }
    tty.c_cc[VEOF] = 4;
    tty.c_cc[VEOL] = 0;
    tty.c_cc[VEOL2] = 0;
    // Input bytes must arrive unchanged: with ICRNL on, a reply value of 13 would read as 10, and
    // with IXON on, 0x11 and 0x13 would be swallowed as flow control.
    tty.c_iflag &= ~(INPCK | INLCR | ICRNL | IUCLC | IXON | IXANY | IXOFF | IMAXBEL);
    tty.c_oflag &= ~OPOST;
    if (tcsetattr(fd, TCSANOW, &tty) != 0) {
        printf("Error from tcsetattr: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

// ---- commands ------------------------------------------------------------------------------

int serial_disableData() {
    const int fd = serial_descriptor();
    if (fd < 0) {
        log_info("Error disabling serial data: invalid serial connection.\n");
        return -1;
    }
    // Takes and releases lineMu itself, so it has to come before the lock below. Non-canonical
    // mode lets the drain see partial lines too.
    serial_set_interface_attribs(fd, 0);
    log_debug("serial_disableData", 1, "Canonical mode set to 0\n");
    std::lock_guard<std::mutex> lk(state().lineMu);
    long n = ::write(fd, kSerialDisableData.data(), kSerialDisableData.size());
    if (n != 4) {
        log_info("Error from write: %d, %d\n", static_cast<int>(n), errno);
        return -1;
    }
    int total = flushInput(fd);
    log_debug("serial_disableData", 1,
              "Finished sending 'disable_log' command do serial device! Data length in buffer: '%d'\n", total);
    return 1;
}

int serial_enableData() {
    const int fd = serial_descriptor();
    if (fd < 0) {
        log_info("Error enabling serial data: invalid serial connection.\n");
        return -1;
    }
    // Line mode is set before the stream starts, so the reader's reads return line by line from
    // the first frame on.
    serial_set_interface_attribs(fd, 1);
    std::lock_guard<std::mutex> lk(state().lineMu);
    long n = ::write(fd, kSerialEnableData.data(), kSerialEnableData.size());
    if (n != 4) {
        log_info("Error from write: %d, %d\n", static_cast<int>(n), errno);
        return -1;
    }
    tcdrain(fd);
    log_debug("serial_enableData", 1, "Finished sending 'enable_log' command do serial device!\n");
    return 1;
}

int serial_queryValue(const SerialCommand& query) {
    const int fd = serial_descriptor();
    if (fd < 0) {
        log_info("Error getting serial data: invalid serial connection.\n");
        return -1;
    }
    long n = writeCommand(fd, query);
    if (n != 4) printf("Error from write: %d, %d\n", static_cast<int>(n), errno);
    const SerialTiming t = serial_timing();
    uint8_t buf[50];
    // Asks for more than the 4 bytes expected, so that a longer answer shows up as a wrong length
    // instead of being cut to a valid-looking one.
    n = readReply(fd, buf, 49, t.replyWait);
    for (int retries = 0; n != 4; ++retries) {
        // The query is sent once and read up to 7 times. A silent dongle costs about 7.6 s with
        // the default timing: 7 waits of 1 s and 6 pauses of 0.1 s. Four bytes of the wrong shape
        // are not retried; they end the loop and parse to -1.
        if (retries == 6 || state().lost.load()) return -1;
        pause(t.retryPause);
        n = readReply(fd, buf, 49, t.replyWait);
    }
    return serial_parseReply(buf, n);
}

std::optional<DongleVersion> serial_getDongleVersion(int disableFirst) {
    if (disableFirst == 1 && serial_disableData() != 1) {
        log_info("Could not disable data\n");
        return std::nullopt;
    }
    const int fd = serial_descriptor();
    if (fd < 0) {
        log_info("Error getting serial data: invalid serial connection.\n");
        return std::nullopt;
    }
    long n = writeCommand(fd, kSerialQueryVersion);
    if (n != 4) {
        log_info("Error from write: %d, %d\n", static_cast<int>(n), errno);
        return std::nullopt;
    }
    const SerialTiming t = serial_timing();
    // The reply may follow data still in flight; a dongle that never answers (older
    // firmware, another device) must not hold the set-up for ever.
    const auto giveUp = Clock::now() + t.versionWait;
    uint8_t buf[50];
    int v = -1;
    while (v < 0) {
        // Checked before each read, so the last round can run past the deadline by one reply wait
        // and one pause, about 1.1 s by default.
        if (stop_requested() || state().lost.load() || Clock::now() >= giveUp) return std::nullopt;
        n = readReply(fd, buf, 49, t.replyWait);
        pause(t.retryPause);
        // A time-out, a read error or leftover stream data parses to -1 and leads to another read;
        // the query is not repeated.
        v = serial_parseReply(buf, n);
    }
    log_debug("serial_getDongleVersion", 1, "Version string found!\n");
    log_debug("serial_getDongleVersion", 1, "Minor version: %d, Major version: %d\n", v, v >> 6);
    // The top two bits are the major number and the whole byte is the minor one: 0x45 (69) gives
    // major 1 and minor 69, logged as 1.69.
    return DongleVersion{v >> 6, v};
}

int serial_setLed(int value, int disableFirst) {
    // Only the low 8 bits are sent: 256 goes out as 0, and the value read back would then differ
    // from the one requested.
    return querySet(serial_setLedCommand(static_cast<uint8_t>(value)), kSerialQueryLed, disableFirst);
}

int serial_setAttenuator(int value, int disableFirst) {
    return querySet(serial_setAttenuatorCommand(static_cast<uint8_t>(value)), kSerialQueryAttenuator, disableFirst);
}

int serial_setBiasT(int value, int disableFirst) {
    return querySet(serial_setBiasTCommand(static_cast<uint8_t>(value)), kSerialQueryBiasT, disableFirst);
}

// ---- sequences -----------------------------------------------------------------------------

void serial_configureDongle(const SerialSettings& s) {
    const char* tag = "serial_threadGetSerialData";
    // Tested after each step, so a hang-up ends the sequence early and the reader, which looks at
    // the same flag, reopens the device. A step that merely fails is logged and the next one still
    // runs, so the data stream is turned on again at the end.
    auto gone = [] { return state().lost.load(); };
    log_debug(tag, 1, "Disabling serial dongle data\n");
    serial_disableData();
    if (gone()) return;

    log_debug(tag, 1, "Getting serial dongle FW version.\n");
    if (auto v = serial_getDongleVersion(0))
        log_info("Serial dongle FW version: %d.%d\n", v->major, v->minor);
    else
        log_debug(tag, 1, "Function to get dongle FW version returned NULL!\n");
    if (gone()) return;

    log_debug(tag, 1, "Setting serial dongle LED to 3.\n");
    int r = serial_setLed(3, 0);
    if (r != 3) log_debug(tag, 1, "Error setting serial dongle LED (%d)\n", r);
    if (gone()) return;

    // The dongle's "on" value is 2, not the setting's 1; any setting other than 1 means off.
    const int att = s.attenuator == 1 ? 2 : 0;
    log_debug(tag, 1, att ? "Setting serial dongle attenuator to ON\n" : "Setting serial dongle attenuator to OFF\n");
    if (serial_setAttenuator(att, 0) != att) log_debug(tag, 1, "Error setting serial dongle attenuator.\n");
    if (gone()) return;

    const int bias = s.biast == 1 ? 1 : 0;
    log_debug(tag, 1, bias ? "Setting serial dongle Bias-T do ON\n" : "Setting serial dongle Bias-T do OFF\n");
    if (serial_setBiasT(bias, 0) != bias) log_debug(tag, 1, "Error setting serial dongle Bias-T.\n");
    if (gone()) return;

    log_debug(tag, 1, "Enabling serial dongle data\n");
    serial_enableData();
}

// Needs an open line; the reader calls it after the stop flag is set. That works because
// serial_queryValue does not look at the flag, while the version query would give up at once. A
// failed step does not keep the later ones from running.
void serial_resetDongle() {
    const char* tag = "serial_threadGetSerialData";
    serial_disableData();
    log_debug(tag, 1, "Reseting Serial Dongle options.\n");
    if (serial_setLed(0, 0) != 0) log_debug(tag, 1, "Error reseting serial dongle LED status\n");
    if (serial_setAttenuator(0, 0) != 0) log_debug(tag, 1, "Error setting serial dongle attenuator.\n");
    if (serial_setBiasT(0, 0) != 0) log_debug(tag, 1, "Error setting serial dongle Bias-T.\n");
    // Left streaming, as it was found.
    serial_enableData();
}
