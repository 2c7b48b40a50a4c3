// A stand-in serial dongle on the master end of a pseudo-terminal pair. The code under
// test opens the slave end by its path, as it would open /dev/ttyUSB0. The stand-in
// records every byte it receives, obeys the 4-byte commands (data stream on/off, LED,
// attenuator, Bias-T), answers the queries (well, with the wrong length, without the
// line feed, or not at all) and streams text lines while its data stream is on.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace serialtest {

using Command = std::array<uint8_t, 4>;

enum class Reply { Normal, FiveBytes, NoLineFeed, None };

class FakeDongle {
public:
    // Registers: 0x0F firmware version, 0x08 LED, 0x06 attenuator, 0x07 Bias-T.
    explicit FakeDongle(uint8_t version = 0x41) {
        char name[128];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
        path_ = name;
        // Raw until the code under test sets its own mode: nothing is echoed back.
        struct termios t;
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        regs_[0x0F] = version;
        th_ = std::thread([this] { run(); });
    }
    ~FakeDongle() {
        stop_ = true;
        if (th_.joinable()) th_.join();
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    FakeDongle(const FakeDongle&) = delete;
    FakeDongle& operator=(const FakeDongle&) = delete;

    bool ok() const { return master_ >= 0; }
    const std::string& path() const { return path_; }
    // The slave end's attributes as the code under test left them.
    struct termios slaveAttributes() const {
        struct termios t{};
        tcgetattr(slave_, &t);
        return t;
    }

    void setReply(uint8_t reg, Reply r) {
        std::lock_guard<std::mutex> lk(mu_);
        replies_[reg] = r;
    }
    uint8_t reg(uint8_t r) {
        std::lock_guard<std::mutex> lk(mu_);
        return regs_[r];
    }
    // Lines sent while the data stream is on (each must end in its line feed).
    void queueLines(const std::vector<std::string>& lines) {
        std::lock_guard<std::mutex> lk(mu_);
        for (const auto& l : lines) lines_.push_back(l);
    }
    // Bytes sent at once, whatever the stream state.
    void send(const std::string& bytes) {
        std::lock_guard<std::mutex> lk(mu_);
        out_ += bytes;
    }
    // At most one line per interval (0: as fast as the line takes them).
    void setPace(std::chrono::microseconds perLine) { paceUs_ = perLine.count(); }
    void setStreaming(bool on) { streaming_ = on; }
    bool streaming() const { return streaming_; }
    bool linesSent() {
        std::lock_guard<std::mutex> lk(mu_);
        return lines_.empty() && out_.empty();
    }
    std::string received() {
        std::lock_guard<std::mutex> lk(mu_);
        return received_;
    }
    std::vector<Command> commands() {
        std::lock_guard<std::mutex> lk(mu_);
        std::vector<Command> c;
        for (size_t i = 0; i + 4 <= received_.size(); i += 4)
            c.push_back({uint8_t(received_[i]), uint8_t(received_[i + 1]), uint8_t(received_[i + 2]),
                         uint8_t(received_[i + 3])});
        return c;
    }
    // Unplugged: the master end closes, the slave end hangs up.
    void hangUp() {
        stop_ = true;
        if (th_.joinable()) th_.join();
        ::close(master_);
        master_ = -1;
        ::close(slave_);
        slave_ = -1;
    }

private:
    void run() {
        std::string cmd;
        while (!stop_) {
            bool wantOut;
            {
                std::lock_guard<std::mutex> lk(mu_);
                const auto now = std::chrono::steady_clock::now();
                while (streaming_ && !lines_.empty() && out_.size() < 4096 && now >= nextLine_) {
                    out_ += lines_.front();
                    lines_.pop_front();
                    const std::chrono::microseconds pace(paceUs_.load());
                    if (pace.count() > 0) nextLine_ = std::max(nextLine_ + pace, now - pace);
                }
                wantOut = !out_.empty();
            }
            struct pollfd p = {master_, static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, paceUs_.load() > 0 ? 1 : 10) <= 0) continue;
            if (p.revents & POLLIN) {
                char buf[512];
                ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard<std::mutex> lk(mu_);
                    received_.append(buf, static_cast<size_t>(n));
                    cmd.append(buf, static_cast<size_t>(n));
                    while (cmd.size() >= 4) {
                        obey(reinterpret_cast<const uint8_t*>(cmd.data()));
                        cmd.erase(0, 4);
                    }
                }
            }
            if (p.revents & POLLOUT) {
                std::lock_guard<std::mutex> lk(mu_);
                ssize_t n = ::write(master_, out_.data(), std::min<size_t>(out_.size(), 1024));
                if (n > 0) out_.erase(0, static_cast<size_t>(n));
            }
        }
    }

    // Caller holds mu_.
    void obey(const uint8_t* c) {
        if (c[0] != 0xFF) return;
        if (c[1] == 0x55) {
            if (c[2] == 0x09)
                streaming_ = c[3] == 0x00;
            else
                regs_[c[2]] = c[3];
            return;
        }
        if (c[1] != 0xAA) return;
        const char v = static_cast<char>(regs_[c[2]]);
        switch (replies_.count(c[2]) ? replies_[c[2]] : Reply::Normal) {
        case Reply::Normal: out_ += std::string{'#', v, ';', '\n'}; break;
        case Reply::FiveBytes: out_ += std::string{'#', v, ';', '\n', '\n'}; break;
        case Reply::NoLineFeed: out_ += std::string{'#', v, ';', 'x'}; break;
        case Reply::None: break;
        }
    }

    int master_ = -1, slave_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> streaming_{true};  // a dongle streams from power-on
    std::atomic<long> paceUs_{0};
    std::chrono::steady_clock::time_point nextLine_{};
    std::mutex mu_;
    std::map<uint8_t, uint8_t> regs_;
    std::map<uint8_t, Reply> replies_;
    std::deque<std::string> lines_;
    std::string out_;
    std::string received_;
    std::thread th_;
};

// Commands in the form the tests compare.
inline Command cmd(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
inline const Command kDisable = cmd(0xFF, 0x55, 0x09, 0x01);
inline const Command kEnable = cmd(0xFF, 0x55, 0x09, 0x00);
inline const Command kQVersion = cmd(0xFF, 0xAA, 0x0F, 0xFF);
inline const Command kQLed = cmd(0xFF, 0xAA, 0x08, 0xFF);
inline const Command kQAtt = cmd(0xFF, 0xAA, 0x06, 0xFF);
inline const Command kQBias = cmd(0xFF, 0xAA, 0x07, 0xFF);
inline Command setLed(uint8_t v) { return cmd(0xFF, 0x55, 0x08, v); }
inline Command setAtt(uint8_t v) { return cmd(0xFF, 0x55, 0x06, v); }
inline Command setBias(uint8_t v) { return cmd(0xFF, 0x55, 0x07, v); }

// The set-up and the reset as the dongle must receive them.
inline std::vector<Command> setUpSequence(uint8_t att, uint8_t bias) {
    return {kDisable, kQVersion, setLed(3), kQLed, setAtt(att), kQAtt, setBias(bias), kQBias, kEnable};
}
inline std::vector<Command> resetSequence() {
    return {kDisable, setLed(0), kQLed, setAtt(0), kQAtt, setBias(0), kQBias, kEnable};
}

}  // namespace serialtest
