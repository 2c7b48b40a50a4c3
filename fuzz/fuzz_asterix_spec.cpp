// libFuzzer entry: arbitrary bytes as the ASTERIX item table file, then records encoded
// against whatever table loaded: one with every built-in item, and, when the input goes
// on after a NUL byte, aircraft whose values come from the rest (any number, NaN and
// infinities included). Those go out as datagrams through the real output, configured
// from a private file to a UDP socket of the fuzzer's own on loopback, and come back
// with the length their header says.
// Input: the item table text, then optionally a NUL byte and records of 42 bytes:
// presence bits, address (3), callsign (8), geometric and barometric altitude (4 each),
// latitude and longitude (8 each, raw doubles), magnetic heading (4, a raw float),
// true airspeed (2; bit 0x80 of the presence byte: the largest number instead); a short
// last record is zero-filled.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "log/log.h"
#include "outputs/asterix.h"

namespace {

std::string g_dir;
int g_udp = -1;
int g_port = 0;

void setUp() {
    g_dir = fuzzutil::tempFolder("asterix");
    std::atexit([] {
        unlink((g_dir + "/cat21.json").c_str());
        unlink((g_dir + "/skyvane.ini").c_str());
        rmdir(g_dir.c_str());
    });
    g_udp = fuzzutil::loopbackSocket(SOCK_DGRAM, 0, &g_port);
    FILE* f = std::fopen((g_dir + "/skyvane.ini").c_str(), "w");
    if (!f) std::abort();
    std::fprintf(f, "[asterix]\nenabled=1\nhost=127.0.0.1\nport=%d\nspecs_folder=%s\ncat21_specs=cat21.json\nsend_sid=1\n",
                 g_port, g_dir.c_str());
    std::fclose(f);
    log_setDisabled(1);
}

void checkDatagram(const std::vector<uint8_t>& d) {
    // The datagram always says its own length, and never exceeds what the FSPEC can hold.
    if (d.size() < 3 || d[0] != 21 || static_cast<size_t>(d[1] << 8 | d[2]) != d.size()) __builtin_trap();
    if (d.size() > 3 + kCat021FspecBytes + 9 * kCat021MaxItemLength) __builtin_trap();
}

Cat021Values valuesFrom(fuzzutil::Reader& in) {
    uint8_t b[42];
    in.bytes(b, sizeof b);
    Cat021Values v;
    const uint8_t has = b[0];
    v.has_address = has & 1;
    v.has_callsign = has & 2;
    v.has_alt_geom = has & 4;
    v.has_alt_baro = has & 8;
    v.has_position = has & 16;
    v.has_mag_heading = has & 32;
    v.has_tas = has & 64;
    v.address = uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    std::memcpy(v.callsign, b + 4, 8);
    v.callsign[8] = 0;
    int32_t i;
    std::memcpy(&i, b + 12, 4);
    v.alt_geom = i;
    std::memcpy(&i, b + 16, 4);
    v.alt_baro = i;
    std::memcpy(&v.lat, b + 20, 8);
    std::memcpy(&v.lon, b + 28, 8);
    std::memcpy(&v.mag_heading, b + 36, 4);
    v.tas = (has & 0x80) ? 0xFFFFFFFFu : unsigned(b[40] << 8 | b[41]);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (setUp(), true);
    (void)init;
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t specLen = nul ? static_cast<size_t>(nul - data) : size;
    Cat021Spec spec;
    if (!cat021_loadSpecText(reinterpret_cast<const char*>(data), specLen, spec)) return 0;
    Cat021Values v;
    v.has_address = v.has_callsign = v.has_alt_geom = v.has_alt_baro = true;
    v.has_position = v.has_mag_heading = v.has_tas = true;
    v.address = 0x406B90;
    snprintf(v.callsign, sizeof v.callsign, "%s", "ABC123  ");
    v.alt_geom = 35400;
    v.alt_baro = 35000;
    v.lat = -33.9;
    v.lon = 151.2;
    v.mag_heading = 359.9f;
    v.tas = 460;
    AsterixSettings s;
    s.send_sid = 1;
    checkDatagram(cat021_datagram(asterix_buildRecord(v, s, spec), spec));
    if (!nul) return 0;

    // The rest as aircraft, through the output as the daemon runs it.
    std::vector<Cat021Values> aircraft;
    fuzzutil::Reader in(nul + 1, size - specLen - 1);
    while (!in.empty() && aircraft.size() < 64) {
        aircraft.push_back(valuesFrom(in));
        checkDatagram(cat021_datagram(asterix_buildRecord(aircraft.back(), s, spec), spec));
    }
    FILE* f = std::fopen((g_dir + "/cat21.json").c_str(), "w");
    if (!f) std::abort();
    std::fwrite(data, 1, specLen, f);
    std::fclose(f);
    asterix_loadConfig(g_dir + "/skyvane.ini");
    asterix_sendSelected(aircraft);
    uint8_t buf[2048];
    for (;;) {
        const ssize_t n = recv(g_udp, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        checkDatagram(std::vector<uint8_t>(buf, buf + n));
    }
    return 0;
}
