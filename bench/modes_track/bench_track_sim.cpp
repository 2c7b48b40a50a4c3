// Decode-and-track floor of a simulated sky: generates the frames skyvane-sim would
// serve with the same options (untimed), then decodes and tracks them in this process
// as the daemon's Beast input does, without sockets or outputs, and prints the CPU time
// per frame. loopback_load.py runs it beside the whole daemon fed the same traffic, so
// the two figures come from one run on one machine state.
//
// With --beast FILE it reads the frames from a Beast stream instead (as bench/cost/cost.py
// writes it), spaced at --rate frames per second; the decode-and-track work of all repeats
// runs inside runFrames, so callgrind can count just that (--toggle-collect='*runFrames*').
//
// usage: bench_track_sim [--aircraft N] [--rate R] [--seconds S] [--seed K] [--repeat N]
//                        [--beast FILE]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "modes/decode.h"
#include "modes/mode_ac.h"
#include "modes/stats.h"
#include "modes/track.h"
#include "simulator.h"

namespace {

struct Frame {
    uint64_t ms;
    uint64_t timestamp;
    uint8_t signal;
    uint8_t len;
    uint8_t bytes[14];
};

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The daemon's per-frame input work after the Beast unescaping.
void decodeAndTrack(const Frame& f) {
    ModesMessage mm;
    mm.remote = 1;
    mm.timestamp = f.timestamp;
    mm.sys_timestamp = f.ms;
    const double s = f.signal / 255.0;
    mm.signal_level = s * s;
    ReceiverStats& st = stats_current();
    if (f.len == 2) {
        st.remote_received_modeac++;
        modesDecodeModeA(&mm, static_cast<uint16_t>(f.bytes[0] << 8 | f.bytes[1]));
        modesUseMessage(&mm);
        return;
    }
    st.remote_received_modes++;
    uint8_t msg[MODES_LONG_MSG_BYTES] = {};
    memcpy(msg, f.bytes, f.len);
    const int r = modesDecodeMessage(&mm, msg);
    if (r < 0) {
        (r == -1 ? st.remote_rejected_bad : st.remote_rejected_unknown_icao)++;
        return;
    }
    if (mm.correctedbits >= 0 && mm.correctedbits < 3) st.remote_accepted[mm.correctedbits]++;
    modesUseMessage(&mm);
}

// Beast frames of a file (escapes undone), timed at `rate` frames per second from t0Ms.
bool readBeastFile(const char* path, double rate, uint64_t t0Ms, std::vector<Frame>& out) {
    FILE* fp = fopen(path, "rb");
    if (!fp) return false;
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, fp)) > 0;) data.insert(data.end(), buf, buf + n);
    fclose(fp);
    size_t i = 0;
    while (i < data.size()) {
        if (data[i] != 0x1a || i + 1 >= data.size()) {
            ++i;
            continue;
        }
        const uint8_t type = data[i + 1];
        const size_t len = type == '1' ? 2 : type == '2' ? 7 : type == '3' ? 14 : 0;
        if (!len) {
            i += 2;
            continue;
        }
        uint8_t body[6 + 1 + 14];
        size_t j = i + 2, k = 0;
        while (k < 7 + len && j < data.size()) {
            if (data[j] == 0x1a) {
                if (j + 1 >= data.size() || data[j + 1] != 0x1a) break;  // a new frame: this one is cut
                ++j;
            }
            body[k++] = data[j++];
        }
        i = j;
        if (k < 7 + len) continue;
        Frame f{};
        for (int b = 0; b < 6; ++b) f.timestamp = f.timestamp << 8 | body[b];
        f.signal = body[6];
        f.len = static_cast<uint8_t>(len);
        memcpy(f.bytes, body + 7, len);
        f.ms = t0Ms + static_cast<uint64_t>(static_cast<double>(out.size()) * 1000.0 / rate);
        out.push_back(f);
    }
    return true;
}

struct RunResult {
    std::vector<double> perFrame, perMsg;
};

// Every repeat of the decode-and-track work, and nothing else: the part callgrind counts.
__attribute__((noinline)) RunResult runFrames(const std::vector<Frame>& frames, int repeat) {
    RunResult res;
    for (int r = 0; r < repeat; ++r) {
        track_clear();
        statsReset(&stats_current());
        const double t0 = threadCpuSeconds();
        uint64_t lastPeriodic = 0;
        for (const Frame& f : frames) {
            // The daemon's background pass runs the tracker housekeeping every 100 ms.
            if (f.ms >= lastPeriodic + 100) {
                trackPeriodicWork(f.ms);
                lastPeriodic = f.ms;
            }
            decodeAndTrack(f);
        }
        const double cpu = threadCpuSeconds() - t0;
        res.perFrame.push_back(cpu / static_cast<double>(frames.size()));
        res.perMsg.push_back(cpu / std::max(1.0, static_cast<double>(stats_current().messages_total)));
    }
    return res;
}

}  // namespace

int main(int argc, char** argv) {
    sim::SimConfig cfg;
    cfg.aircraft = 300;
    cfg.rate = 20000;
    cfg.seed = 1;
    double seconds = 20;
    int repeat = 3;
    const char* beastFile = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--aircraft") cfg.aircraft = atoi(v);
        else if (a == "--rate") cfg.rate = atof(v);
        else if (a == "--seconds") seconds = atof(v);
        else if (a == "--seed") cfg.seed = strtoull(v, nullptr, 10);
        else if (a == "--repeat") repeat = std::max(1, atoi(v));
        else if (a == "--beast") beastFile = v;
        else {
            fprintf(stderr,
                    "usage: bench_track_sim [--aircraft N] [--rate R] [--seconds S] [--seed K] [--repeat N]"
                    " [--beast FILE]\n");
            return 2;
        }
    }
    cfg.start_ms = 1700000000000LL;
    sim::Simulator s(cfg);
    std::vector<Frame> frames;
    const int64_t until = beastFile ? 0 : static_cast<int64_t>(seconds * 1e6);
    if (beastFile &&
        !readBeastFile(beastFile, cfg.rate > 0 ? cfg.rate : 4500, static_cast<uint64_t>(cfg.start_ms), frames)) {
        fprintf(stderr, "bench_track_sim: cannot read %s\n", beastFile);
        return 1;
    }
    sim::SimFrame sf;
    while (s.nextTimeUs() < until) {
        s.next(sf);
        Frame f{};
        f.ms = static_cast<uint64_t>(sf.unixMs(cfg.start_ms));
        f.timestamp = sf.timestamp;
        f.signal = sf.signal;
        f.len = sf.len;
        memcpy(f.bytes, sf.data, sf.len);
        frames.push_back(f);
    }
    if (frames.empty()) {
        fprintf(stderr, "bench_track_sim: no frames\n");
        return 1;
    }

    modesInit();
    RunResult res = runFrames(frames, repeat);
    std::vector<double>& perFrame = res.perFrame;
    std::vector<double>& perMsg = res.perMsg;
    std::sort(perFrame.begin(), perFrame.end());
    std::sort(perMsg.begin(), perMsg.end());
    // Medians of the repeats; "messages" are those handed to the tracker, the count
    // the daemon's aircraft state file carries.
    printf("frames %zu messages %lld aircraft %zu decode_track_us_per_frame %.4f decode_track_us_per_msg %.4f\n",
           frames.size(), static_cast<long long>(stats_current().messages_total), track_count(),
           1e6 * perFrame[perFrame.size() / 2], 1e6 * perMsg[perMsg.size() / 2]);
    return 0;
}
