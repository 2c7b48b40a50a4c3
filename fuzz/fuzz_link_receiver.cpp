// The link's receiver on what a feed server (or anyone in its place) might send: the
// byte stream in random chunks through the frame reassembly, every complete frame to
// proccess_packet (server replies, control commands, unknown types).
// Input: byte 0 seeds the chunk sizes; the rest is the stream.
// The receiver may store a new key or serial in the configuration file and may ask for a
// clock correction: the file is a private temporary one and the clock commands are only
// recorded, never run.
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "config/config.h"
#include "feed/link.h"
#include "feed/link_internal.h"
#include "fuzz_util.h"
#include "log/log.h"

namespace {

std::string makeConfig() {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/skyvane-fuzz-link-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) std::abort();
    if (write(fd, "[client]\n", 9) != 9) std::abort();
    close(fd);
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string config = [] {
        std::string path = makeConfig();
        std::atexit([] { unlink(feeder_config().config_file.c_str()); });
        feeder_config().config_file = path;
        link_setClockCommandRunner([](const std::string&) { return 0; });
        log_setDisabled(1);  // the replies' log lines would drown the fuzzer's own
        return path;
    }();
    (void)config;
    fuzzutil::Reader in(data, size);
    fuzzutil::Chunks chunks(in.byte());
    linkstate::FrameAssembler assembler;
    while (!in.empty()) {
        size_t n = chunks.next(512);
        if (n > in.left()) n = in.left();
        assembler.feed(in.pos(), n, [](std::vector<uint8_t> frame) {
            proccess_packet(std::move(frame));
            return true;
        });
        in.skip(n);
    }
    return 0;
}
