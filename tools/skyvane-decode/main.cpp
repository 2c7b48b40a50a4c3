// skyvane-decode: decodes Mode S messages, one per line, and prints one JSON object each.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decode_tool.h"
#include "track_mode.h"

namespace {

void usage(std::FILE* f) {
    std::fprintf(f,
                 "Usage: skyvane-decode [--all] [--verbose] [--track [--lat DEG --lon DEG]] [FILE...]\n"
                 "Reads Mode S messages, one per line (bare hex, raw '*...;' forms, or CSV with a Unix\n"
                 "time first), from the files or standard input and prints one JSON object per message.\n"
                 "  --all      decode every frame whatever its address\n"
                 "  --verbose  print a text dump instead of JSON\n"
                 "  --track    run the messages through the aircraft tracker: positions per message,\n"
                 "             statistics at the end (time from the CSV time field, else the clock)\n"
                 "  --lat, --lon  receiver position for --track\n");
}

// A coordinate option's value, within [lo, hi].
bool parseDegrees(const char* text, double lo, double hi, double* out) {
    // strtod leaves end at the first character it could not use: end == text means no number was
    // found, and anything but the terminator there means trailing text, so "12.5x" is refused. The
    // range test is written as a negated "inside" test so that NaN, which fails both comparisons,
    // is refused too. *out is written only on success.
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    decodetool::ToolOptions opt;
    decodetool::DecodeHooks hooks;
    bool track = false;
    bool has_lat = false, has_lon = false;
    decodetool::TrackModeOptions track_opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--all") {
            opt.all = true;
        } else if (a == "--verbose") {
            opt.verbose = true;
        } else if (a == "--track") {
            track = true;
        } else if (a == "--lat" || a == "--lon") {
            const bool lat = a == "--lat";
            // The i + 1 test comes first so that argv is not read past its last argument.
            // Longitudes up to 360 are let in because trackModeHooks folds those above 180.
            if (i + 1 >= argc || !parseDegrees(argv[i + 1], lat ? -90 : -180, lat ? 90 : 360,
                                               lat ? &track_opt.lat : &track_opt.lon)) {
                std::fprintf(stderr, "skyvane-decode: %s needs a value in degrees (%s)\n", a.c_str(),
                             lat ? "-90 to 90" : "-180 to 360");
                return 2;
            }
            (lat ? has_lat : has_lon) = true;
            // Step over the value, or the next round would take it for an option or a file name.
            ++i;
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            std::fprintf(stderr, "skyvane-decode: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        } else {
            opt.files.push_back(a);
        }
    }
    // Without --track the hooks stay empty and the coordinates have no effect. Giving only one of
    // them leaves has_receiver false.
    if (track) {
        track_opt.has_receiver = has_lat && has_lon;
        hooks = decodetool::trackModeHooks(track_opt);
    }
    return decodetool::runDecodeTool(opt, hooks, stdin, stdout, stderr);
}
