// The configuration file: arbitrary text as the key file, read by config_load as at
// start-up (every key of every section the loader knows, the network-mode rules), and
// checked as a whole as `--status` does.
// Two keys are defused before the file is written, because acting on them is not the
// parser's business and would reach outside the fuzzer: log_file (the log would append
// to whatever path the input names) and external_host (a name lookup would leave the
// machine).
#include <algorithm>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "fuzz_util.h"
#include "log/log.h"

namespace {

void defuse(std::string& text, const std::string& key) {
    for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + 1)) text[p] = 'X';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        std::string p = fuzzutil::tempFile("config");
        static std::string keep = p;
        std::atexit([] { unlink(keep.c_str()); });
        return p;
    }();
    std::string text(reinterpret_cast<const char*>(data), size);
    // A first line "#args: ..." (a comment to the key file) is the command line too.
    std::vector<std::string> options;
    if (text.rfind("#args:", 0) == 0) {
        const size_t end = text.find('\n');
        const std::string line = text.substr(6, end == std::string::npos ? std::string::npos : end - 6);
        size_t p = 0;
        while (p < line.size()) {
            const size_t q = std::min(line.find(' ', p), line.size());
            if (q > p) options.push_back(line.substr(p, q - p));
            p = q + 1;
        }
        // Another configuration file would be read and written for real, and an external
        // host would be looked up: neither option is the parser's business here.
        for (auto& o : options)
            if (o == "--config" || o == "-c" || o == "--set-network-host" || o == "-snh") o = "--interactive";
    }
    defuse(text, "log_file");
    defuse(text, "external_host");
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return 0;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);

    log_setDisabled(0);
    log_setLogFile("");
    FeederConfig cfg;
    std::vector<std::string> args = {"skyvane", "--config", path};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Standard error stays quiet: the loader's messages are expected for broken files.
    log_setDisabled(1);
    (void)config_load(cfg, static_cast<int>(args.size()), argv.data());
    log_setDisabled(0);
    // The whole-file checks `--status` and a reload make, on the same text.
    (void)config_checkText(path, text);
    (void)config_gapAdvice(config_gapsInText(text), path);
    return 0;
}
