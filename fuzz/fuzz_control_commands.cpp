// The aggregator's control commands, as the receiver hands them over, against a private
// configuration file: after every command the file must still parse, and every key but
// the ones the command names must be exactly as before (none added, none removed). The
// companions are real, with their launchers replaced, so no program ever starts and no
// process is signalled (their pid files are private, and nothing ever writes them).
// Input: a sequence of commands, each a flag byte followed by its fields:
//   flags & 0x80: the next byte is a length, that many bytes are the payload as it is
//                 (whatever the parser makes of them);
//   otherwise a ControlCommand built field by field: type byte (modulo 48, so types
//   newer than the schema come up too), then each field whose flag bit is set:
//   0x01 latitude, 0x02 longitude (8 bytes each, the raw double: NaN and infinities
//   included), 0x04 altitude (4 bytes), 0x08 value (length byte, then the text),
//   0x10 min_freq and max_freq (8 bytes each), 0x20 device (4 bytes).
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "companions/companion.h"
#include "config/config.h"
#include "control_test_util.h"
#include "control/commands.h"
#include "link/skyvane.pb.h"
#include "fuzz_util.h"
#include "log/log.h"

namespace {

using controltest::KeyMap;
using Key = KeyMap::key_type;

std::string g_dir;
std::string g_config;
std::string g_baseline;

// Every key of the file with its raw value; false when it does not parse.
bool readKeys(KeyMap& out) {
    bool parsed = false;
    out = controltest::allKeys(g_config, &parsed, true);
    return parsed;
}

// The keys a command may write, given the fields it carries.
std::set<Key> keysNamedBy(const ControlCommand& c, int type) {
    std::set<Key> k;
    auto text = [&](const char* section, const char* key) {
        if (c.has_value()) k.insert({section, key});
    };
    switch (type) {
        case SET_LOCATION:
            if (c.has_latitude()) k.insert({"client", "lat"});
            if (c.has_longitude()) k.insert({"client", "lon"});
            if (c.has_altitude()) k.insert({"client", "alt"});
            break;
        case SET_MLAT_COMMAND: text("mlat", "mlat_cmd"); break;
        case SET_MLAT_SERVER: text("mlat", "server"); break;
        case SET_MLAT_AUTO_START_ON:
        case SET_MLAT_AUTO_START_OFF: k.insert({"mlat", "autostart_mlat"}); break;
        case SET_VHF_AUTO_START_ON:
        case SET_VHF_AUTO_START_OFF: k.insert({"vhf", "autostart_vhf"}); break;
        case SET_VHF_COMMAND: text("vhf", "vhf_cmd"); break;
        case SET_VHF_FREQS: text("vhf", "freqs"); break;
        case SET_VHF_SQUELCH: text("vhf", "squelch"); break;
        case SET_VHF_GAIN: text("vhf", "gain"); break;
        case SET_VHF_DEVICE:
            if (c.has_device()) k.insert({"vhf", "device"});
            break;
        case SET_ACARS_COMMAND: text("acars", "acars_cmd"); break;
        case SET_ACARS_FREQS: text("acars", "freqs"); break;
        case SET_ACARS_SERVER: text("acars", "server"); break;
        case SET_ACARS_DEVICE:
            if (c.has_device()) k.insert({"acars", "device"});
            break;
        case SET_ACARS_AUTO_START_ON:
        case SET_ACARS_AUTO_START_OFF: k.insert({"acars", "autostart_acars"}); break;
        case SET_DUMP_PPM_ERROR: text("client", "dump_ppm_error"); break;
        case SET_DUMP_DEVICE:
            if (c.has_device()) k.insert({"client", "dump_device"});
            break;
        case SET_DUMP_GAIN: text("client", "dump_gain"); break;
        case SET_DUMP_AGC: text("client", "dump_agc"); break;
        case SET_DUMP_DC_FILTER: text("client", "dump_dc_filter"); break;
        case SET_DUMP_FIX: text("client", "dump_fix"); break;
        case SET_DUMP_CHECK_CRC: text("client", "dump_check_crc"); break;
        case SET_DUMP_MODE_AC: text("client", "dump_mode_ac"); break;
        case SET_ADAPTIVE_BURST: text("client", "dump_adaptive_burst"); break;
        case SET_ADAPTIVE_RANGE: text("client", "dump_adaptive_range"); break;
        default: break;  // companions started or stopped, a survey, or nothing
    }
    return k;
}

double rawDouble(fuzzutil::Reader& in) {
    uint8_t b[8];
    in.bytes(b, 8);
    double d;
    std::memcpy(&d, b, 8);
    return d;
}

uint32_t u32(fuzzutil::Reader& in) {
    uint32_t v = in.u16();
    return v << 16 | in.u16();
}

std::string payloadFrom(fuzzutil::Reader& in) {
    const uint8_t flags = in.byte();
    if (flags & 0x80) {
        size_t n = in.byte();
        if (n > in.left()) n = in.left();
        std::string raw(reinterpret_cast<const char*>(in.pos()), n);
        in.skip(n);
        return raw;
    }
    ControlCommand c;
    c.set_type(static_cast<CommandType>(0));
    const int type = in.byte() % 48;
    if (flags & 0x01) c.set_latitude(rawDouble(in));
    if (flags & 0x02) c.set_longitude(rawDouble(in));
    if (flags & 0x04) c.set_altitude(static_cast<int32_t>(u32(in)));
    if (flags & 0x08) {
        size_t n = in.byte();
        if (n > in.left()) n = in.left();
        c.set_value(std::string(reinterpret_cast<const char*>(in.pos()), n));
        in.skip(n);
    }
    if (flags & 0x10) {
        c.set_min_freq(rawDouble(in));
        c.set_max_freq(rawDouble(in));
    }
    if (flags & 0x20) c.set_device(u32(in));
    std::string out = c.SerializePartialAsString();
    // The type goes in by hand, so numbers the schema does not know are sent as well.
    std::string typeField;
    typeField.push_back(0x08);
    typeField.push_back(static_cast<char>(type));
    return typeField + out.substr(2);
}

void writeBaseline() { fuzzutil::writeFile(g_config, g_baseline); }

void setUp() {
    const std::string dir = fuzzutil::tempFolder("control");
    g_dir = dir;
    g_config = dir + "/skyvane.ini";
    g_baseline = "# station owner's notes\n"
                 "[client]\n"
                 "key=0123456789abcdef0123456789abcdef\n"
                 "lat=52.5\n"
                 "lon=13.4\n"
                 "alt=35\n"
                 "dump_device=0\n"
                 "dump_gain=49.6\n"
                 "debug_level=0\n"
                 "[mlat]\n"
                 "autostart_mlat=false\n"
                 "mlat_cmd=" + dir + "/mlat-client\n"
                 "server=127.0.0.1:40900\n"
                 "[vhf]\n"
                 "freqs=118000000\n"
                 "vhf_cmd=" + dir + "/airband\n"
                 "pid=" + dir + "/airband.pid\n"
                 "config_file=" + dir + "/airband.conf\n"
                 "# radio\n"
                 "[acars]\n"
                 "freqs=131.550\n"
                 "acars_cmd=" + dir + "/acars\n"
                 "pid=" + dir + "/acars.pid\n"
                 "server=127.0.0.1:9743\n"
                 "[asterix]\n"
                 "enabled=0\n";
    writeBaseline();
    feeder_config().config_file = g_config;
    // Nothing runs, nothing waits: the launchers the tests replace, replaced.
    companion_setSpawner([](const std::vector<std::string>&) { return pid_t(-1); });
    companion_setShellRunner([](const std::string&) {});
    companion_setSleeper([](int) {});
    companion_setMsSleeper([](int) {});
    log_setDisabled(1);
    std::atexit([] {
        for (const char* f : {"/skyvane.ini", "/airband.conf", "/airband.pid", "/acars.pid"})
            unlink((g_dir + f).c_str());
        rmdir(g_dir.c_str());
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (setUp(), true);
    (void)init;
    writeBaseline();
    KeyMap before;
    if (!readKeys(before)) std::abort();
    fuzzutil::Reader in(data, size);
    while (!in.empty()) {
        const std::string payload = payloadFrom(in);
        // What the command names, read with the parser the handler uses.
        ControlCommand parsed;
        std::set<Key> named;
        if (parsed.ParsePartialFromString(payload)) {
            int type = parsed.has_type() ? static_cast<int>(parsed.type()) : -1;
            if (!parsed.has_type()) {
                // A type the schema does not know is kept aside as an unknown field: such
                // a command names no key, and neither does one with no type at all.
                type = -1;
            }
            named = keysNamedBy(parsed, type);
        }
        cmd_proccess_ctr_cmd_packet(std::vector<uint8_t>(payload.begin(), payload.end()));
        KeyMap after;
        if (!readKeys(after)) __builtin_trap();  // the file no longer parses
        for (const auto& [key, value] : before) {
            auto it = after.find(key);
            if (named.count(key)) continue;
            if (it == after.end() || it->second != value) __builtin_trap();  // a key it does not name changed
        }
        for (const auto& [key, value] : after)
            if (!before.count(key) && !named.count(key)) __builtin_trap();  // a key it does not name appeared
        before = std::move(after);
    }
    return 0;
}
