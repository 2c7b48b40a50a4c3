// The serial receiver dongle: a Mode S receiver on a USB serial line that sends one
// raw hex frame per line and is configured with 4-byte commands (data stream on/off,
// firmware version, LED, attenuator, Bias-T). One thread, serial_threadGetSerialData,
// owns the line: it sets the dongle up, feeds every line to the raw line input, puts
// the dongle back to its defaults at the stop, and reopens the device when it goes
// away (a dongle unplugged and plugged back).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <termios.h>

struct FeederConfig;

// ---- settings -------------------------------------------------------------------------
struct SerialSettings {
    std::string device;  // empty: no serial mode
    int speed = 921600;  // baud; values the dongle does not support run at 921600
    int old_firmware = 0;  // 1: send no command at all, only read
    int attenuator = 0;
    int biast = 0;
};
void serial_setSettings(const SerialSettings& settings);
SerialSettings serial_settings();
// Loader of the [serial] section: takes the keys the configuration reader stored.
void serial_loadConfig(FeederConfig& cfg);

// Waits of the line protocol. The defaults are the daemon's; tests shorten them.
struct SerialTiming {
    std::chrono::milliseconds replyWait{1000};    // one read in command mode waits at most this long
    std::chrono::milliseconds retryPause{100};    // between reads of a reply, and in the drain
    std::chrono::milliseconds versionWait{5000};  // the firmware version query gives up after this
    std::chrono::milliseconds drainLimit{3000};   // a dongle that keeps streaming after "data off"
    std::chrono::milliseconds pollInterval{200};  // data phase: how often the stop flag is looked at
    std::chrono::milliseconds reopenFirst{500};   // first retry after the device went away
    std::chrono::milliseconds reopenMax{5000};    // retries back off up to this interval
};
void serial_setTiming(const SerialTiming& timing);
SerialTiming serial_timing();

// ---- dongle commands ------------------------------------------------------------------
using SerialCommand = std::array<uint8_t, 4>;
constexpr SerialCommand kSerialEnableData{0xFF, 0x55, 0x09, 0x00};
constexpr SerialCommand kSerialDisableData{0xFF, 0x55, 0x09, 0x01};
constexpr SerialCommand kSerialQueryVersion{0xFF, 0xAA, 0x0F, 0xFF};
constexpr SerialCommand kSerialQueryLed{0xFF, 0xAA, 0x08, 0xFF};
constexpr SerialCommand kSerialQueryAttenuator{0xFF, 0xAA, 0x06, 0xFF};
constexpr SerialCommand kSerialQueryBiasT{0xFF, 0xAA, 0x07, 0xFF};
constexpr SerialCommand serial_setLedCommand(uint8_t v) { return {0xFF, 0x55, 0x08, v}; }
constexpr SerialCommand serial_setAttenuatorCommand(uint8_t v) { return {0xFF, 0x55, 0x06, v}; }
constexpr SerialCommand serial_setBiasTCommand(uint8_t v) { return {0xFF, 0x55, 0x07, v}; }

// A query reply is exactly '#', the value byte, ';', line feed: the value, else -1.
int serial_parseReply(const uint8_t* reply, long length);

// ---- the line ---------------------------------------------------------------------------
// Opens the device (read-write, not as controlling terminal, synchronous writes) as the
// line every function below uses; -1 with errno set when it cannot be opened or is not
// a terminal. Closes any line opened before.
int serial_open(const std::string& path);
void serial_close();
int serial_descriptor();  // -1 when no line is open

// The termios speed for a configured baud rate, and the rate that it stands for.
speed_t serial_speedFor(int baud, int* effectiveBaud = nullptr);
// Raw 8N1 line at the configured speed, in canonical (one line per read) or
// non-canonical mode (reads return after at most 1 s). 0, or -1 on failure.
int serial_set_interface_attribs(int fd, int canonical);

// Data stream off (the line goes to non-canonical mode and what is still in flight is
// drained) and on (canonical mode). 1, or -1 on failure.
int serial_disableData();
int serial_enableData();

struct DongleVersion {
    int major = 0;
    int minor = 0;  // the whole version byte, as the dongle reports it
};
// Asks for the firmware version; nothing when it cannot be had (or the stop flag ends
// the wait).
std::optional<DongleVersion> serial_getDongleVersion(int disableFirst);
// Send the set command, then the matching query: the value the dongle reports, or -1.
int serial_setLed(int value, int disableFirst);
int serial_setAttenuator(int value, int disableFirst);
int serial_setBiasT(int value, int disableFirst);
// Sends a query and returns the value byte of its reply, or -1.
int serial_queryValue(const SerialCommand& query);

// The set-up sequence (data off, firmware version, LED, attenuator, Bias-T, data on)
// and the reset at the stop (data off, LED, attenuator and Bias-T to 0, data on).
void serial_configureDongle(const SerialSettings& settings);
void serial_resetDongle();

// ---- the reader -------------------------------------------------------------------------
// Thread body: runs until the stop flag is set.
void serial_threadGetSerialData();

// What the reader has done so far (for tests and the operator's questions).
struct SerialCounters {
    uint64_t lines = 0;          // complete lines handed to the raw line input
    uint64_t overlong = 0;       // lines dropped for being longer than kSerialMaxLine
    uint64_t binary = 0;         // lines that carried bytes no text line has
    uint64_t waits = 0;          // timed waits of the data phase that saw nothing
    uint64_t opens = 0;          // successful opens of the device
    uint64_t openFailures = 0;   // attempts that found no usable device
    uint64_t outages = 0;        // times the device went away or could not be opened
};
SerialCounters serial_counters();
void serial_resetCountersForTests();

// Longest line handed on; the longest valid frame line is 44 characters.
constexpr int kSerialMaxLine = 148;

// Cuts the byte stream into lines, independent of how the reads split it. Lines longer
// than kSerialMaxLine are dropped whole (up to their line feed).
class SerialLineAssembler {
public:
    // Calls fn(line, length) with each complete line, NUL-terminated, without its line
    // feed.
    template <typename F>
    void feed(const char* data, size_t n, F&& fn) {
        for (size_t i = 0; i < n; ++i) {
            const char c = data[i];
            if (c == '\n') {
                if (!discarding_) {
                    buf_[len_] = '\0';
                    fn(buf_, len_);
                }
                len_ = 0;
                discarding_ = false;
                continue;
            }
            if (discarding_) continue;
            if (len_ == kSerialMaxLine) {
                discarding_ = true;
                len_ = 0;
                ++overlong_;
                continue;
            }
            buf_[len_++] = c;
        }
    }
    void reset() {
        len_ = 0;
        discarding_ = false;
    }
    uint64_t overlong() const { return overlong_; }

private:
    char buf_[kSerialMaxLine + 1] = {};
    int len_ = 0;
    bool discarding_ = false;
    uint64_t overlong_ = 0;
};
