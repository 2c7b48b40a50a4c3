#include "outputs/asterix.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <jansson.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "config/config.h"
#include "log/log.h"

#ifndef SKYVANE_ASTERIX_SPECS_DIR
#define SKYVANE_ASTERIX_SPECS_DIR "/usr/local/share/skyvane/specs"
#endif

namespace {

constexpr const char* kTagLoad = "asterix_loadConfig";
constexpr const char* kTagSocket = "asterix_CreateUdpSocket";
constexpr const char* kTagSend = "asterix_SendCat21Packet";
constexpr const char* kTagSetter = "cat021_setTrueAirSpeed";

// Pairs an item with the number of bytes its setter writes. The lengths must agree with those the
// setters pass to claim, or the item can no longer be both loaded and written.
struct Encoder {
    const char* name;
    int length;
};
constexpr Encoder kEncoders[] = {
    {"I021/010", 2}, {"I021/015", 1}, {"I021/080", 3}, {"I021/170", 6}, {"I021/140", 2},
    {"I021/145", 2}, {"I021/131", 8}, {"I021/152", 2}, {"I021/151", 2},
};

// Only the root is owned. Values fetched from it with json_object_get or json_array_get are
// borrowed and live as long as the root does.
struct JsonDeleter {
    void operator()(json_t* j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

// A decimal text (or, leniently, a JSON integer) as an int; -1 when it is neither or
// does not fit.
long long jsonNumber(const json_t* v) {
    // A JSON integer is returned unchecked, negative ones included, so the caller has to test the
    // range. A missing key arrives as null and ends in -1.
    if (json_is_integer(v)) return json_integer_value(v);
    if (!json_is_string(v)) return -1;
    const char* s = json_string_value(v);
    if (!*s) return -1;
    long long n = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return -1;
        n = n * 10 + (*s - '0');
        if (n > 1000000) return n;  // far outside every range; stop before overflowing
    }
    return n;
}

int parseSpec(json_t* root, Cat021Spec& out) {
    out = Cat021Spec{};
    if (!json_is_array(root)) {
        log_console(LogPriority::Err, "error: root is not an array\n");
        return 0;
    }
    json_t* data = json_array_get(root, 0);
    if (!json_is_object(data)) {
        log_console(LogPriority::Err, "error: commit data %d is not an object\n", 0);
        return 0;
    }
    json_t* version = json_object_get(data, "@version");
    if (!json_is_string(version)) {
        log_console(LogPriority::Err, "error: @version %d: @version is not a string\n", 0);
        return 0;
    }
    json_t* items = json_object_get(data, "dataitem");
    if (!json_is_array(items)) {
        log_console(LogPriority::Err, "error: items %d: items is not a array\n", 0);
        return 0;
    }
    out.version = json_string_value(version);
    for (size_t i = 0; i < json_array_size(items); ++i) {
        json_t* e = json_array_get(items, i);
        json_t* id = json_object_get(e, "@id");  // null for a non-object
        if (!json_is_string(id)) {
            log_info("ASTERIX item table: entry %zu has no \"@id\" text; refused.\n", i);
            continue;
        }
        const std::string name = std::string(json_string_value(id)).substr(0, 9);
        const long long frn = jsonNumber(json_object_get(e, "@frn"));
        const long long length = jsonNumber(json_object_get(e, "@length"));
        if (frn < 1 || frn > kCat021MaxFrn) {
            log_info("ASTERIX item table: %s (entry %zu) has FRN %lld outside 1 to %d; refused.\n",
                     name.c_str(), i, frn, kCat021MaxFrn);
            continue;
        }
        const int expected = cat021_encoderLength(name);
        if (length < 0 || (expected > 0 && length != expected)) {
            log_info("ASTERIX item table: %s (entry %zu) has length %lld, its encoder writes %d; refused.\n",
                     name.c_str(), i, length, expected);
            continue;
        }
        out.entries[static_cast<size_t>(frn)] = {name, static_cast<int>(length)};
    }
    return 1;
}

// Claims the item's slot in the record: sets its FSPEC bit and clears its buffer.
uint8_t* claim(Cat021Record* rec, const Cat021Spec* spec, const char* name, int length) {
    // The checks come before any change, so a null return leaves the record as it was. An item
    // that the table lacks or lists with another length is thus left out, and its setter returns
    // -1.
    if (!rec || !spec) return nullptr;
    const int frn = spec->frnOf(name);
    if (frn == 0 || spec->entries[static_cast<size_t>(frn)].length != length) return nullptr;
    cat021_setFspecBit(rec, frn);
    Cat021Record::Item& it = rec->items[static_cast<size_t>(frn)];
    it.present = true;
    it.length = length;
    memset(it.data, 0, sizeof it.data);
    return it.data;
}

// Highest byte first, as ASTERIX requires. Only the low 16 bits are kept, so a negative number
// converted to unsigned arrives in two's complement: -4 becomes FF FC.
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

struct AsterixState {
    // One reload at a time. The slow part of a reload (reading the files, the name
    // lookup) runs under this one only, so the selector's pass never waits for it.
    std::mutex reloadMutex;
    std::mutex mutex;  // everything below; held by each pass's sending and by a reload's swap
    AsterixSettings settings;
    Cat021Spec spec;
    // True once the table for the present settings has been read; asterix_sendSelected sends
    // nothing without it.
    bool loaded = false;
    int sock = -1;
    // Whether broadcasting has been enabled on the current socket; sendLocked uses it to limit its
    // retry.
    bool broadcast = false;
    sockaddr_in dest{};
    std::chrono::steady_clock::time_point lastSendError{};
    bool sendErrorLogged = false;
    unsigned sendErrorsUnlogged = 0;
};

AsterixState& as() {
    static AsterixState s;
    return s;
}

// The item table of the settings, read without any lock held; 1 when it loaded.
int readSpec(const AsterixSettings& settings, Cat021Spec& spec) {
    return cat021_loadSpecFile(settings.specs_folder + "/" + settings.cat21_specs, spec);
}

bool setBroadcast(int fd, const char* ip) {
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return false;
    log_debug(kTagSocket, 2, "Asterix destination %s is a broadcast address: broadcast enabled\n", ip);
    return true;
}

void enableBroadcast(AsterixState& s, const char* ip) {
    if (setBroadcast(s.sock, ip)) s.broadcast = true;
}

// A socket and destination made ready for the settings before they are put in place.
struct PreparedSocket {
    int sock = -1;
    bool broadcast = false;
    sockaddr_in dest{};
    int result = 0;  // what creating the socket returns: 1 when every step went well
};

// Opens the socket and looks up the destination (a name lookup can take seconds), with
// no lock held.
PreparedSocket prepareSocket(const AsterixSettings& settings) {
    PreparedSocket p;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_info("Opening datagram socket error");
        return p;
    }
    p.sock = fd;
    log_info("Asterix Socket OK\n");
    std::string ip;
    if (sys_resolveIPv4(settings.host, ip) != 0) {
        log_debug(kTagSocket, 2, "Could not resolve hostname for asterix....using default IP.\n");
        ip = "192.168.0.255";
    }
    log_debug(kTagSocket, 3, "(Asterix) Host %s resolved as %s\n", settings.host.c_str(), ip.c_str());
    p.dest.sin_family = AF_INET;
    p.dest.sin_port = htons(static_cast<uint16_t>(settings.port));
    inet_pton(AF_INET, ip.c_str(), &p.dest.sin_addr);
    // Without the permission the kernel refuses every datagram to a broadcast address,
    // the default destination among them.
    if (asterix_isBroadcastAddress(p.dest.sin_addr.s_addr)) p.broadcast = setBroadcast(fd, ip.c_str());
    struct in_addr any {};
    any.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &any, sizeof any) < 0) {
        log_info("Asterix setting local interface error");
        return p;
    }
    log_info("Asterix setting the local interface OK\n");
    p.result = 1;
    return p;
}

// Puts a prepared socket in place of the running one.
void installSocketLocked(AsterixState& s, const PreparedSocket& p) {
    if (s.sock >= 0) close(s.sock);
    s.sock = p.sock;
    s.broadcast = p.broadcast;
    s.dest = p.dest;
}

// One failed datagram: the first is logged, later ones at most once a minute with the
// count in between, so a lost network cannot fill the log.
void noteSendError(AsterixState& s) {
    const auto now = std::chrono::steady_clock::now();
    // The flag is needed because lastSendError starts at the clock's zero, which may lie less than
    // a minute back just after boot. The steady clock keeps a change of the wall time from
    // stretching or ending the minute.
    if (s.sendErrorLogged && now - s.lastSendError < std::chrono::minutes(1)) {
        ++s.sendErrorsUnlogged;
        return;
    }
    if (s.sendErrorsUnlogged)
        log_info("Sending datagram message error (%u more since the last report)\n", s.sendErrorsUnlogged);
    else
        log_info("Sending datagram message error\n");
    s.sendErrorLogged = true;
    s.lastSendError = now;
    s.sendErrorsUnlogged = 0;
}

int sendLocked(AsterixState& s, const Cat021Record& rec) {
    if (s.sock < 0) return 0;
    const std::vector<uint8_t> d = cat021_datagram(rec, s.spec);
    auto sendOnce = [&] {
        // The send must not wait, because the mutex is held and a reload or another sender would
        // wait with it.
        return sendto(s.sock, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&s.dest), sizeof s.dest);
    };
    ssize_t n = sendOnce();
    // EACCES is how the kernel refuses a broadcast without permission. The datagram is tried once
    // more after enabling it; the broadcast flag prevents a repeat on a socket that already has
    // the permission.
    if (n < 0 && errno == EACCES && !s.broadcast) {
        // A broadcast address the interface list did not show at start-up (an interface
        // that came up later).
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &s.dest.sin_addr, ip, sizeof ip);
        enableBroadcast(s, ip);
        n = sendOnce();
    }
    // Covers both an error, where n is -1, and a datagram that was not taken in full.
    if (n != static_cast<ssize_t>(d.size())) {
        noteSendError(s);
        return 0;
    }
    return 1;
}

}  // namespace

// Searches from slot 1, since FRNs start there, which leaves 0 free to mean not found. If a name
// stands under two numbers, the lower one wins.
int Cat021Spec::frnOf(const char* name) const {
    for (int f = 1; f <= kCat021MaxFrn; ++f)
        if (entries[static_cast<size_t>(f)].name == name) return f;
    return 0;
}

// Gives 0 for an item without a setter here, which parseSpec takes as no demand on the length.
int cat021_encoderLength(const std::string& name) {
    for (const Encoder& e : kEncoders)
        if (name == e.name) return e.length;
    return 0;
}

int cat021_loadSpecFile(const std::string& path, Cat021Spec& out) {
    json_error_t err;
    JsonPtr root(json_load_file(path.c_str(), 0, &err));
    if (!root) {
        out = Cat021Spec{};
        log_console(LogPriority::Err, "error: on line %d: %s (ASTERIX item table %s)\n", err.line, err.text,
                    path.c_str());
        return 0;
    }
    return parseSpec(root.get(), out);
}

int cat021_loadSpecText(const char* data, size_t length, Cat021Spec& out) {
    json_error_t err;
    JsonPtr root(json_loadb(data, length, 0, &err));
    if (!root) {
        out = Cat021Spec{};
        log_console(LogPriority::Err, "error: on line %d: %s\n", err.line, err.text);
        return 0;
    }
    return parseSpec(root.get(), out);
}

Cat021Record cat021_newRecord() { return Cat021Record{}; }

// Each FSPEC byte holds seven item bits from the top, and its lowest bit says that another byte
// follows. FRN 11 has index 10, so it sets 0x80 >> 3 = 0x10 in the second byte and 0x01 in the
// first.
void cat021_setFspecBit(Cat021Record* rec, int frn) {
    if (!rec || frn < 1 || frn > kCat021MaxFrn) return;
    const int byte = (frn - 1) / 7;
    rec->fspec[static_cast<size_t>(byte)].value |= static_cast<uint8_t>(0x80 >> ((frn - 1) % 7));
    rec->fspec[static_cast<size_t>(byte)].inUse = true;
    // Earlier bytes are marked even if none of their items is present, because a reader reaches a
    // later byte only through their continuation bits.
    for (int b = 0; b < byte; ++b) {
        rec->fspec[static_cast<size_t>(b)].value |= 0x01;
        rec->fspec[static_cast<size_t>(b)].inUse = true;
    }
}

// Like the other setters, returns 1 when the item was written and -1 when claim refused it.
int cat021_setDataSource(Cat021Record* rec, const Cat021Spec* spec, uint8_t sac, uint8_t sic) {
    uint8_t* p = claim(rec, spec, "I021/010", 2);
    if (!p) return -1;
    p[0] = sac;
    p[1] = sic;
    return 1;
}

int cat021_setServiceId(Cat021Record* rec, const Cat021Spec* spec, uint8_t sid) {
    uint8_t* p = claim(rec, spec, "I021/015", 1);
    if (!p) return -1;
    p[0] = sid;
    return 1;
}

// The bytes are stored in the order given, so a0 must be the highest: address 0x4B1234 is passed
// as 4B, 12, 34.
int cat021_setTargetAddress(Cat021Record* rec, const Cat021Spec* spec, uint8_t a0, uint8_t a1, uint8_t a2) {
    uint8_t* p = claim(rec, spec, "I021/080", 3);
    if (!p) return -1;
    p[0] = a0;
    p[1] = a1;
    p[2] = a2;
    return 1;
}

int cat021_setTargetId(Cat021Record* rec, const Cat021Spec* spec, const char* callsign) {
    if (!callsign) return -1;
    uint8_t* p = claim(rec, spec, "I021/170", 6);
    if (!p) return -1;
    // Eight characters of six bits; a shorter callsign is padded with spaces.
    uint64_t bits = 0;
    bool ended = false;
    for (int i = 0; i < 8; ++i) {
        // After the terminating zero no further character is read. A callsign of eight characters
        // therefore needs no terminator, but a shorter one does.
        if (!ended && callsign[i] == 0) ended = true;
        const unsigned char c = ended ? ' ' : static_cast<unsigned char>(callsign[i]);
        // The low six bits of the ASCII code are the character code sent: 'A' (0x41) becomes 1,
        // while '1' (0x31) and space (0x20) keep their value.
        bits = (bits << 6) | (c & 0x3F);
    }
    // The eight codes make 48 bits, written from the highest byte down.
    for (int i = 0; i < 6; ++i) p[i] = static_cast<uint8_t>(bits >> (8 * (5 - i)));
    return 1;
}

int cat021_setGeometricHeight(Cat021Record* rec, const Cat021Spec* spec, int feet) {
    uint8_t* p = claim(rec, spec, "I021/140", 2);
    if (!p) return -1;
    // One unit is 6.25 feet: 10000 feet give 1600, sent as 06 40. The cast drops any fraction, and
    // negative heights go out in two's complement.
    put16(p, static_cast<uint32_t>(static_cast<int>(feet / 6.25)));
    return 1;
}

int cat021_setFlightLevel(Cat021Record* rec, const Cat021Spec* spec, int flightLevel) {
    uint8_t* p = claim(rec, spec, "I021/145", 2);
    if (!p) return -1;
    // The field counts quarter flight levels, so level 350 becomes 1400, sent as 05 78.
    put16(p, static_cast<uint32_t>(flightLevel * 4));
    return 1;
}

int cat021_setPosition(Cat021Record* rec, const Cat021Spec* spec, double lat, double lon) {
    // Anything else cannot be put into the 32-bit fields.
    if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90 || std::fabs(lon) > 180) return -1;
    // Claimed only after the range test, so a refused position sets no FSPEC bit.
    uint8_t* p = claim(rec, spec, "I021/131", 8);
    if (!p) return -1;
    const double lsb = 180.0 / 1073741824.0;  // 180 / 2^30
    // A latitude of 45 degrees divided by the step gives 268435456, sent as 10 00 00 00. The
    // largest longitude, 180, gives 2^30 and still fits a signed 32-bit value.
    put32(p, static_cast<uint32_t>(static_cast<int32_t>(lat / lsb + 0.5)));
    put32(p + 4, static_cast<uint32_t>(static_cast<int32_t>(lon / lsb + 0.5)));
    return 1;
}

int cat021_setMagneticHeading(Cat021Record* rec, const Cat021Spec* spec, double degrees) {
    const float v = static_cast<float>(degrees) * 65536.0f / 360.0f;
    // The bound is the largest float below 2^31; beyond it the conversion to int would be
    // undefined.
    if (!std::isfinite(v) || std::fabs(v) > 2147483520.0f) return -1;
    uint8_t* p = claim(rec, spec, "I021/152", 2);
    if (!p) return -1;
    // A full circle is 65536 units, so keeping 16 bits wraps the angle: 90 degrees give 0x4000,
    // 360 give 0, and -90 give 0xC000, the same as 270.
    put16(p, static_cast<uint32_t>(static_cast<int>(v)) & 0xFFFF);
    return 1;
}

int cat021_setTrueAirSpeed(Cat021Record* rec, const Cat021Spec* spec, int rangeExceeded, unsigned knots) {
    log_debug(kTagSetter, 1, "True air speed (TAS) under ASTERIX: %d\n", static_cast<int>(knots));
    uint8_t* p = claim(rec, spec, "I021/151", 2);
    if (!p) return -1;
    if (knots > 0x7FFF) {  // what the RE bit is for
        knots = 0x7FFF;
        rangeExceeded = 1;
    }
    // The speed has 15 bits and the top bit is the range flag. 450 knots are sent as 01 C2; 40000
    // is capped at 0x7FFF with the flag set, which gives FF FF.
    put16(p, (rangeExceeded ? 0x8000u : 0u) | knots);
    return 1;
}

std::vector<uint8_t> cat021_datagram(const Cat021Record& rec, const Cat021Spec& spec) {
    log_debug(kTagSend, 3, "Sending Asterix Packet....\n");
    unsigned dataSize = 0, fspecSize = 0;
    for (int f = 1; f <= kCat021MaxFrn; ++f) {
        const Cat021Record::Item& it = rec.items[static_cast<size_t>(f)];
        if (!it.present) continue;
        log_debug(kTagSend, 3, "Field ID %s (IDX: %d) is in use. Size: %d\n",
                  spec.entries[static_cast<size_t>(f)].name.c_str(), f, it.length);
        dataSize += static_cast<unsigned>(it.length);
    }
    for (int b = 0; b < kCat021FspecBytes; ++b) {
        if (!rec.fspec[static_cast<size_t>(b)].inUse) continue;
        log_debug(kTagSend, 3, "Byte %d em uso...\n", b + 1);
        // Ends up as the position of the last byte in use, so the bytes before it are counted and
        // sent as well.
        fspecSize = static_cast<unsigned>(b + 1);
    }
    // The 3 stands for the category byte and the two length bytes, since the length field counts
    // the whole block. Five data bytes and two FSPEC bytes give 10, so the datagram starts 15 00
    // 0A.
    const unsigned total = dataSize + fspecSize + 3;
    log_debug(kTagSend, 3, "Data size: %u, FSPEC size: %u (Data Length: %d)\n", dataSize, fspecSize,
              static_cast<int>(total));
    std::vector<uint8_t> out;
    out.reserve(total);
    out.push_back(21);
    out.push_back(static_cast<uint8_t>(total >> 8));
    out.push_back(static_cast<uint8_t>(total));
    for (unsigned b = 0; b < fspecSize; ++b) out.push_back(rec.fspec[b].value);
    // Items must follow in rising FRN order, because the receiver knows them only by the order of
    // the FSPEC bits.
    for (int f = 1; f <= kCat021MaxFrn; ++f) {
        const Cat021Record::Item& it = rec.items[static_cast<size_t>(f)];
        if (it.present) out.insert(out.end(), it.data, it.data + it.length);
    }
    return out;
}

AsterixSettings asterix_readSettings(const std::string& path) {
    AsterixSettings s;
    // Returns the default also when ini_getString comes back without a value.
    auto text = [&](const char* key, const std::string& def) {
        return ini_getString(path, "asterix", key, def).value_or(def);
    };
    s.enabled = ini_getBool(path, "asterix", "enabled", 0);
    s.host = text("host", "192.168.0.255");
    s.port = ini_getPort(path, "asterix", "port", 50050);
    s.specs_folder = text("specs_folder", SKYVANE_ASTERIX_SPECS_DIR);
    s.cat21_specs = text("cat21_specs", "cat21_2.4.json");
    s.sac = ini_getInt(path, "asterix", "sac", 1);
    s.sic = ini_getInt(path, "asterix", "sic", 1);
    s.sid = ini_getInt(path, "asterix", "sid", 1);
    s.send_sid = ini_getBool(path, "asterix", "send_sid", 0);
    return s;
}

// Setter results are ignored on purpose of leaving items out: one that the table lacks or whose
// value is refused is missing from the record, and the rest is still sent.
Cat021Record asterix_buildRecord(const Cat021Values& v, const AsterixSettings& s, const Cat021Spec& spec) {
    Cat021Record r = cat021_newRecord();
    // Source codes are sent only if both are nonzero, and the casts keep just their low 8 bits.
    if (s.sac != 0 && s.sic != 0)
        cat021_setDataSource(&r, &spec, static_cast<uint8_t>(s.sac), static_cast<uint8_t>(s.sic));
    if (s.send_sid == 1 && s.sid != 0) cat021_setServiceId(&r, &spec, static_cast<uint8_t>(s.sid));
    if (v.has_address)
        cat021_setTargetAddress(&r, &spec, static_cast<uint8_t>(v.address >> 16), static_cast<uint8_t>(v.address >> 8),
                                static_cast<uint8_t>(v.address));
    if (v.has_callsign) cat021_setTargetId(&r, &spec, v.callsign);
    if (v.has_alt_geom) cat021_setGeometricHeight(&r, &spec, v.alt_geom);
    if (v.has_alt_baro) {
        // Whole hundreds of feet, so 35049 becomes level 350. Altitudes below 100 feet, negative
        // ones included, give no positive level, and the item is left out.
        const int fl = v.alt_baro / 100;
        if (fl > 0) cat021_setFlightLevel(&r, &spec, fl);
    }
    if (v.has_position) cat021_setPosition(&r, &spec, v.lat, v.lon);
    if (v.has_mag_heading) cat021_setMagneticHeading(&r, &spec, v.mag_heading);
    if (v.has_tas) cat021_setTrueAirSpeed(&r, &spec, 0, v.tas);
    return r;
}

void asterix_loadConfig(const std::string& path) {
    AsterixState& s = as();
    std::lock_guard<std::mutex> reload(s.reloadMutex);
    // Files and the lookup first, without the lock the sending takes: until the swap
    // below, the running output goes on as it was.
    const AsterixSettings settings = asterix_readSettings(path);
    log_debug(kTagLoad, 2, "Asterix enabled: %d, host: %s, port: %d\n", settings.enabled, settings.host.c_str(),
              settings.port);
    Cat021Spec spec;
    const bool loaded = settings.enabled == 1 && !settings.specs_folder.empty() && readSpec(settings, spec);
    PreparedSocket socket;
    if (loaded) socket = prepareSocket(settings);
    std::lock_guard<std::mutex> l(s.mutex);
    s.settings = settings;
    s.loaded = loaded;
    // A table that did not load leaves the last one (and the socket) as they were, unused.
    if (loaded) {
        s.spec = std::move(spec);
        installSocketLocked(s, socket);
    }
}

int asterix_loadSpec() {
    AsterixState& s = as();
    std::lock_guard<std::mutex> reload(s.reloadMutex);
    AsterixSettings settings;
    {
        std::lock_guard<std::mutex> l(s.mutex);
        settings = s.settings;
    }
    Cat021Spec spec;
    const bool loaded = readSpec(settings, spec);
    std::lock_guard<std::mutex> l(s.mutex);
    s.loaded = loaded;
    if (loaded) s.spec = std::move(spec);
    return loaded ? 1 : 0;
}

int asterix_CreateUdpSocket() {
    AsterixState& s = as();
    std::lock_guard<std::mutex> reload(s.reloadMutex);
    AsterixSettings settings;
    {
        std::lock_guard<std::mutex> l(s.mutex);
        settings = s.settings;
    }
    const PreparedSocket socket = prepareSocket(settings);
    std::lock_guard<std::mutex> l(s.mutex);
    installSocketLocked(s, socket);
    return socket.result;
}

int asterix_SendCat21Packet(const Cat021Record& rec) {
    AsterixState& s = as();
    std::lock_guard<std::mutex> l(s.mutex);
    // Needs only an open socket; unlike asterix_sendSelected it does not look at enabled or
    // loaded.
    return sendLocked(s, rec);
}

void asterix_sendSelected(const std::vector<Cat021Values>& aircraft) {
    AsterixState& s = as();
    // Held for the whole pass, so every record is built and laid out with the same settings and
    // table. A failed send does not stop the remaining aircraft.
    std::lock_guard<std::mutex> l(s.mutex);
    if (s.settings.enabled != 1 || !s.loaded || s.sock < 0) return;
    for (const Cat021Values& v : aircraft) sendLocked(s, asterix_buildRecord(v, s.settings, s.spec));
}

int asterix_enabled() {
    std::lock_guard<std::mutex> l(as().mutex);
    return as().settings.enabled == 1;
}

int asterix_specLoaded() {
    std::lock_guard<std::mutex> l(as().mutex);
    return as().loaded ? 1 : 0;
}

std::string asterix_specVersion() {
    std::lock_guard<std::mutex> l(as().mutex);
    // The text is copied while the lock is held, so the caller's string is unaffected by a later
    // reload.
    return as().spec.version;
}

bool asterix_isBroadcastAddress(uint32_t addr) {
    if (addr == htonl(INADDR_BROADCAST)) return true;
    struct ifaddrs* list = nullptr;
    // Without the interface list the answer is no; sendLocked can still enable broadcasting when
    // the kernel refuses a datagram.
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (struct ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // Interfaces without a broadcast address, or with one of another family, must be skipped
        // before the cast to sockaddr_in below.
        if (!(i->ifa_flags & IFF_BROADCAST) || !i->ifa_broadaddr || i->ifa_broadaddr->sa_family != AF_INET) continue;
        found = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr == addr;
    }
    freeifaddrs(list);
    return found;
}

// Asks the kernel for the option itself rather than the stored flag; -1 means that no socket is
// open.
int asterix_socketBroadcastForTests() {
    std::lock_guard<std::mutex> l(as().mutex);
    if (as().sock < 0) return -1;
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(as().sock, SOL_SOCKET, SO_BROADCAST, &v, &len);
    return v ? 1 : 0;
}

void asterix_closeForTests() {
    AsterixState& s = as();
    std::lock_guard<std::mutex> l(s.mutex);
    if (s.sock >= 0) close(s.sock);
    // Set back to -1 so that the closed descriptor number, which the system may hand out again, is
    // not used or closed a second time.
    s.sock = -1;
    s.loaded = false;
    s.settings = AsterixSettings{};
    s.spec = Cat021Spec{};
}
