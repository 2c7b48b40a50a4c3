// skyvane-sim: a built-in radio. Simulates a fleet around a receiver and serves what
// its decoder would hear as a Beast (or raw text) TCP source on 127.0.0.1, or writes
// the frames to a file for skyvane-decode and skyvane-replay.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <memory>
#include <string>
#include <vector>

#include "sim_output.h"
#include "sim_server.h"
#include "simulator.h"
#include "util/stop.h"

namespace {

const char* kUsage =
    "Usage: skyvane-sim [options]\n"
    "Simulates aircraft around a receiver and serves what its decoder would hear on\n"
    "127.0.0.1, or writes the frames to a file.\n"
    "\n"
    "Traffic:\n"
    "  --aircraft N        number of aircraft, 1 to 200000 (default 100)\n"
    "  --rate N            messages per second for the whole fleet (default: the\n"
    "                      natural rates, about 7 per aircraft)\n"
    "  --lat DEG, --lon DEG  receiver position (default 50.0, 10.0)\n"
    "  --radius KM         aircraft stay within about this range (default 250)\n"
    "  --ground F          fraction of ADS-B aircraft taxiing at an airport near the\n"
    "                      receiver (default 0.08)\n"
    "  --no-modeac         no Mode A/C replies\n"
    "  --bit-errors F      fraction of Mode S frames sent with one flipped bit (default 0)\n"
    "  --noise F           fraction of Mode S frames replaced by noise (default 0)\n"
    "  --seed N            random seed; the same seed gives the same traffic (default 1)\n"
    "  --start-time T      Unix time (seconds, fractions allowed) of the start of the\n"
    "                      simulation (default: now)\n"
    "  --duration S        seconds to simulate; when serving 0 runs until SIGINT or\n"
    "                      SIGTERM (default 0); when writing a file the default is 60\n"
    "\n"
    "Serving (the default):\n"
    "  --port P            TCP port on 127.0.0.1; 0 picks a free one (default 0). The\n"
    "                      port is printed on standard output as the first line.\n"
    "  --format F          beast (default), raw (*HEX;) or raw-ts (@ + 12-digit\n"
    "                      timestamp + HEX;)\n"
    "  --wait-client       start the simulated clock when the first client connects\n"
    "  --beast-position    greet each Beast client with a receiver position report\n"
    "                      (the --lat/--lon position), as a local decoder does\n"
    "\n"
    "Writing a file (as fast as possible, no pacing):\n"
    "  --write FILE        write the frames to FILE (\"-\" for standard output)\n"
    "  --file-format F     csv (default: unix_time,\"HEX\" on the simulated clock, the\n"
    "                      form skyvane-replay paces by), hex (bare hex per line), raw,\n"
    "                      raw-ts or beast (binary). csv and hex hold Mode S frames\n"
    "                      only; Mode A/C replies appear in the other forms.\n"
    "\n"
    "  --truth FILE        at the end, write the true state of every aircraft as JSON\n"
    "                      lines to FILE (\"-\" for standard output)\n"
    "  --help              this text\n";

// Only records the request. The loops in runFile and runServer look for it and end normally, so
// the summary line and the truth file are still written after Ctrl-C.
void onSignal(int) { stop_request(); }

// Accepts a value only when the whole string is a number: "12km" stops at the k and fails, an
// empty string converts nothing and fails, and errno catches a value outside the range of double.
// out is overwritten even on failure, so callers test the result first.
bool parseDouble(const char* s, double& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtod(s, &end);
    return errno == 0 && end != s && *end == 0;
}

// Same whole-string rule as parseDouble, in base 10. strtoull takes a leading minus and wraps,
// turning "-1" into the largest 64-bit value, so a minus in front is refused separately.
bool parseU64(const char* s, uint64_t& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(s, &end, 10);
    return errno == 0 && end != s && *end == 0 && s[0] != '-';
}

// Wall clock, used for the default start time. Pacing in runServer uses the steady clock instead,
// which does not jump when the system time is set.
int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        // With "-" the pointer is the process's own standard output, not a file opened here, so it
        // is left open.
        if (f && f != stdout) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Returns an empty pointer when fopen fails, with errno still set for the caller's message. The
// mode has no effect on "-".
FilePtr openOutput(const std::string& path, const char* mode) {
    if (path == "-") return FilePtr(stdout);
    return FilePtr(std::fopen(path.c_str(), mode));
}

// Writes one JSON line per aircraft for the simulated moment atUs, counted in microseconds from
// the start of the run. main passes the end time reported by runFile or runServer, so the truth
// matches where the traffic stopped.
bool writeTruth(sim::Simulator& s, const std::string& path, int64_t atUs) {
    FilePtr f = openOutput(path, "w");
    if (!f) {
        std::fprintf(stderr, "skyvane-sim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    for (size_t i = 0; i < s.aircraftCount(); ++i) {
        const std::string line = sim::truthJson(s.truth(i, atUs));
        std::fprintf(f.get(), "%s\n", line.c_str());
    }
    // Output is buffered, so a full disk may show up only when the data is pushed out. Flushing
    // before ferror lets the return value cover that.
    std::fflush(f.get());
    return !std::ferror(f.get());
}

struct Options {
    sim::SimConfig cfg;
    // A separate flag is needed because 0 is a valid --start-time and cannot stand for "not
    // given".
    bool startGiven = false;
    // Negative means not given. runFile then takes 60 seconds, while runServer treats both this
    // and 0 as no limit.
    double duration = -1;
    int port = 0;
    sim::OutputFormat serveFormat = sim::OutputFormat::Beast;
    sim::OutputFormat fileFormat = sim::OutputFormat::Csv;
    bool waitClient = false;
    bool beastPosition = false;
    // Empty selects serving; a path or "-" selects file output.
    std::string writePath;
    std::string truthPath;
};

// 0 to run, otherwise the exit status (+1: 0 for --help, 2 for a bad option).
int parseOptions(int argc, char** argv, Options& o) {
    // Numbering from 1000 keeps these codes clear of character values such as the '?' that
    // getopt_long returns for an unknown option, which lands in the default case.
    enum {
        O_AIRCRAFT = 1000, O_RATE, O_LAT, O_LON, O_RADIUS, O_GROUND, O_NOMODEAC, O_BITERR, O_NOISE, O_SEED, O_START,
        O_DURATION, O_PORT, O_FORMAT, O_WAIT, O_WRITE, O_FILEFORMAT, O_TRUTH, O_HELP, O_POSITION
    };
    static const option longopts[] = {
        {"aircraft", required_argument, nullptr, O_AIRCRAFT}, {"rate", required_argument, nullptr, O_RATE},
        {"lat", required_argument, nullptr, O_LAT},           {"lon", required_argument, nullptr, O_LON},
        {"radius", required_argument, nullptr, O_RADIUS},     {"ground", required_argument, nullptr, O_GROUND},
        {"no-modeac", no_argument, nullptr, O_NOMODEAC},      {"bit-errors", required_argument, nullptr, O_BITERR},
        {"noise", required_argument, nullptr, O_NOISE},       {"seed", required_argument, nullptr, O_SEED},
        {"start-time", required_argument, nullptr, O_START},  {"duration", required_argument, nullptr, O_DURATION},
        {"port", required_argument, nullptr, O_PORT},         {"format", required_argument, nullptr, O_FORMAT},
        {"wait-client", no_argument, nullptr, O_WAIT},        {"write", required_argument, nullptr, O_WRITE},
        {"file-format", required_argument, nullptr, O_FILEFORMAT}, {"truth", required_argument, nullptr, O_TRUTH},
        {"help", no_argument, nullptr, O_HELP},               {"beast-position", no_argument, nullptr, O_POSITION},
        {nullptr, 0, nullptr, 0}};
    // Returns 3 because main subtracts one from a nonzero result, giving exit status 2.
    auto bad = [](const char* what, const char* value) {
        std::fprintf(stderr, "skyvane-sim: bad value for --%s: %s\n", what, value);
        return 3;
    };
    int c;
    opterr = 1;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        double d = 0;
        uint64_t u = 0;
        switch (c) {
            case O_AIRCRAFT:
                if (!parseU64(optarg, u) || u < 1 || u > 200000) return bad("aircraft", optarg);
                o.cfg.aircraft = static_cast<int>(u);
                break;
            case O_RATE:
                if (!parseDouble(optarg, d) || d < 0) return bad("rate", optarg);
                o.cfg.rate = d;
                break;
            case O_LAT:
                if (!parseDouble(optarg, d) || d < -85 || d > 85) return bad("lat", optarg);
                o.cfg.lat = d;
                break;
            case O_LON:
                if (!parseDouble(optarg, d) || d < -180 || d > 180) return bad("lon", optarg);
                o.cfg.lon = d;
                break;
            case O_RADIUS:
                if (!parseDouble(optarg, d) || d < 5 || d > 600) return bad("radius", optarg);
                o.cfg.radius_km = d;
                break;
            case O_GROUND:
                if (!parseDouble(optarg, d) || d < 0 || d > 1) return bad("ground", optarg);
                o.cfg.ground_fraction = d;
                break;
            case O_NOMODEAC: o.cfg.mode_ac = false; break;
            case O_BITERR:
                if (!parseDouble(optarg, d) || d < 0 || d > 1) return bad("bit-errors", optarg);
                o.cfg.bit_error_fraction = d;
                break;
            case O_NOISE:
                if (!parseDouble(optarg, d) || d < 0 || d > 1) return bad("noise", optarg);
                o.cfg.noise_fraction = d;
                break;
            case O_SEED:
                if (!parseU64(optarg, u)) return bad("seed", optarg);
                o.cfg.seed = u;
                break;
            case O_START:
                if (!parseDouble(optarg, d) || d < 0) return bad("start-time", optarg);
                // Adding 0.5 rounds to the nearest millisecond: 1.0006 s becomes 1001, where plain
                // truncation would give 1000.
                o.cfg.start_ms = static_cast<int64_t>(d * 1000.0 + 0.5);
                o.startGiven = true;
                break;
            case O_DURATION:
                if (!parseDouble(optarg, d) || d < 0) return bad("duration", optarg);
                o.duration = d;
                break;
            case O_PORT:
                if (!parseU64(optarg, u) || u > 65535) return bad("port", optarg);
                o.port = static_cast<int>(u);
                break;
            case O_FORMAT:
                // The parser is shared with --file-format and also knows hex and csv, which are
                // file forms, so they have to be turned away here.
                if (!sim::parseOutputFormat(optarg, o.serveFormat) || o.serveFormat == sim::OutputFormat::Hex ||
                    o.serveFormat == sim::OutputFormat::Csv)
                    return bad("format", optarg);
                break;
            case O_WAIT: o.waitClient = true; break;
            case O_POSITION: o.beastPosition = true; break;
            case O_WRITE: o.writePath = optarg; break;
            case O_FILEFORMAT:
                if (!sim::parseOutputFormat(optarg, o.fileFormat)) return bad("file-format", optarg);
                break;
            case O_TRUTH: o.truthPath = optarg; break;
            case O_HELP: std::fputs(kUsage, stdout); return 1;
            default: std::fputs(kUsage, stderr); return 3;
        }
    }
    // Words that belong to no option are left from optind on, and this program takes none.
    if (optind < argc) {
        std::fprintf(stderr, "skyvane-sim: unexpected argument: %s\n", argv[optind]);
        return 3;
    }
    // Checked after the loop because the two options may come in either order. Each can be in
    // range alone and still fail here: 0.6 and 0.5 add up to 1.1.
    if (o.cfg.bit_error_fraction + o.cfg.noise_fraction > 1) {
        std::fprintf(stderr, "skyvane-sim: --bit-errors and --noise add up to more than 1\n");
        return 3;
    }
    return 0;
}

// Takes frames as fast as they can be made until the simulated clock reaches the limit. The result
// is the process exit status, and endUs is set only when it is 0.
int runFile(sim::Simulator& s, const Options& o, int64_t& endUs) {
    FilePtr f = openOutput(o.writePath, o.fileFormat == sim::OutputFormat::Beast ? "wb" : "w");
    if (!f) {
        std::fprintf(stderr, "skyvane-sim: cannot write %s: %s\n", o.writePath.c_str(), std::strerror(errno));
        return 1;
    }
    std::vector<char> buffer(1 << 20);
    std::setvbuf(f.get(), buffer.data(), _IOFBF, buffer.size());
    // Seconds to microseconds, so 1.5 becomes 1500000. An explicit 0 gives a limit of 0 here, not
    // the endless run it means when serving.
    const int64_t until = static_cast<int64_t>((o.duration < 0 ? 60.0 : o.duration) * 1e6);
    sim::SimFrame frame;
    uint8_t out[sim::kMaxFormattedFrame];
    uint64_t n = 0;
    // Bare hex and CSV recordings hold Mode S messages only: a 4-digit Mode A/C code
    // has no place in them, so those replies are left out of these forms.
    const bool modeSOnly = o.fileFormat == sim::OutputFormat::Csv || o.fileFormat == sim::OutputFormat::Hex;
    const auto t0 = std::chrono::steady_clock::now();
    // The time of the coming frame is tested before the frame is taken, so a frame at or past the
    // limit stays out of the file.
    while (s.nextTimeUs() < until) {
        // Looks for a stop request at frame 0 and then once per 4096 written frames, which keeps
        // the check out of most passes.
        if ((n & 4095) == 0 && stop_requested()) break;
        s.next(frame);
        // A 2-byte frame is a Mode A/C reply. It has already been taken from the simulator, so the
        // loop still moves forward, and it is left out of the count n.
        if (modeSOnly && frame.len == 2) continue;
        const size_t len = sim::formatFrame(o.fileFormat, frame, s.config().start_ms, out);
        std::fwrite(out, 1, len, f.get());
        ++n;
    }
    std::fflush(f.get());
    if (std::ferror(f.get())) {
        std::fprintf(stderr, "skyvane-sim: write error on %s\n", o.writePath.c_str());
        return 1;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // After a stop, the time of the first frame not taken marks how far the run got. Without one,
    // the whole requested span was covered, even if the last frame came earlier.
    endUs = stop_requested() ? s.nextTimeUs() : until;
    std::fprintf(stderr, "skyvane-sim: %llu frames, %.1f s simulated, in %.3f s (%.0f frames/s)\n",
                 static_cast<unsigned long long>(n), static_cast<double>(endUs) / 1e6, secs, secs > 0 ? n / secs : 0.0);
    return 0;
}

// Ties simulated time to elapsed real time: each pass sends the frames that have come due, then
// lets the server handle its sockets. Fails only if the port cannot be opened; otherwise it runs
// until the duration ends or a stop is requested.
int runServer(sim::Simulator& s, const Options& o, int64_t& endUs) {
    sim::SimServer server;
    if (!server.listen(o.port)) {
        std::fprintf(stderr, "skyvane-sim: cannot listen on 127.0.0.1:%d: %s\n", o.port, std::strerror(errno));
        return 1;
    }
    // A position report is a Beast message, so the option has no effect with the raw text forms.
    if (o.beastPosition && o.serveFormat == sim::OutputFormat::Beast)
        server.setGreeting(sim::beastPositionReport(o.cfg.lat, o.cfg.lon, 0));
    // Prints the port actually in use, which matters with --port 0. The flush is needed because
    // standard output to a pipe is buffered, and a script waiting for this line would otherwise
    // hang.
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    while (o.waitClient && server.acceptedCount() == 0 && !stop_requested()) server.poll(50);

    // -1 stands for no limit.
    const int64_t until = o.duration > 0 ? static_cast<int64_t>(o.duration * 1e6) : -1;
    // Read after the optional wait above, so simulated time 0 is the moment serving starts and no
    // backlog builds up while waiting for a client.
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<uint8_t> batch;
    batch.reserve(1 << 16);
    sim::SimFrame frame;
    uint64_t n = 0;
    int64_t now = 0;
    while (!stop_requested()) {
        // Measured afresh from t0 in each pass instead of adding up sleep times, so delays do not
        // accumulate.
        now = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        if (until >= 0 && now >= until) {
            // The pass that notices the end is usually a little late. Pulling now back makes the
            // summary and the truth use exactly the requested duration.
            now = until;
            break;
        }
        while (s.nextTimeUs() <= now) {
            s.next(frame);
            const size_t at = batch.size();
            // Makes room for the largest possible frame, formats straight into it, then shrinks to
            // the length really written. With 100 bytes queued and a 23-byte frame, the batch ends
            // at 123. The write pointer is taken after the first resize because growing may move
            // the buffer.
            batch.resize(at + sim::kMaxFormattedFrame);
            batch.resize(at + sim::formatFrame(o.serveFormat, frame, s.config().start_ms, batch.data() + at));
            ++n;
            // Flush big batches so a high rate does not build one huge buffer.
            if (batch.size() > (1 << 18)) {
                server.broadcast(batch.data(), batch.size());
                batch.clear();
                // Gives the server a turn in the middle of a long catch-up, before more data is
                // queued.
                server.poll(0);
                // Past what one core can make, generation lags the clock; stay stoppable.
                if (stop_requested()) break;
            }
        }
        // Sends what is left below the flush size. When no frame was due, the length is simply 0.
        server.broadcast(batch.data(), batch.size());
        batch.clear();
        // Waits here between passes, so the loop does not spin. Frames that come due meanwhile go
        // out together in the next pass.
        server.poll(5);
    }
    endUs = now;
    std::fprintf(stderr, "skyvane-sim: %llu frames, %.1f s simulated, %llu bytes skipped for slow clients\n",
                 static_cast<unsigned long long>(n), static_cast<double>(now) / 1e6,
                 static_cast<unsigned long long>(server.skippedBytes()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Also ends the program after --help, where the result 1 becomes exit status 0.
    if (int r = parseOptions(argc, argv, o)) return r - 1;
    // Must come before the simulator is built, because it takes its start time from this
    // configuration.
    if (!o.startGiven) o.cfg.start_ms = nowMs();

    // The empty braces zero the flags, so SA_RESTART is off and a waiting system call can return
    // early when a signal arrives.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a client that has hung up would raise SIGPIPE and kill the process; ignored, it
    // becomes an ordinary write error.
    std::signal(SIGPIPE, SIG_IGN);

    sim::Simulator s(o.cfg);
    int64_t endUs = 0;
    const int rc = o.writePath.empty() ? runServer(s, o, endUs) : runFile(s, o, endUs);
    if (rc != 0) return rc;
    // Runs only after a successful run, since endUs is not set otherwise. A failed truth file
    // makes the exit status 1.
    if (!o.truthPath.empty() && !writeTruth(s, o.truthPath, endUs)) return 1;
    return 0;
}
