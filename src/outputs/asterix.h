// The ASTERIX CAT021 output: one ADS-B target report per uploaded aircraft and pass, each
// in its own UDP datagram. Which items exist, their FRNs and lengths come from an item
// item table file (JSON); the nine encoders are built in and find their item by name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "select/select.h"

constexpr int kCat021MaxFrn = 70;      // 10 FSPEC bytes of 7 FRNs each
constexpr int kCat021FspecBytes = 10;
constexpr int kCat021MaxItemLength = 8;  // the longest built-in item (I021/131)

// ---- item table ----------------------------------------------------------------
struct Cat021SpecEntry {
    std::string name = "\n";  // matches no item until loaded
    int length = 0;
};
struct Cat021Spec {
    std::array<Cat021SpecEntry, kCat021MaxFrn + 1> entries;  // by FRN; [0] unused
    std::string version;
    // The FRN of the item, 0 when the table does not list it.
    int frnOf(const char* name) const;
};

// The byte count the built-in encoder of an item writes, 0 for items without one.
int cat021_encoderLength(const std::string& name);

// Reads an item table: the root is an array whose first element holds "@version" and
// "dataitem" ([{"@id", "@frn", "@length"}...]). Structural faults print their message on
// standard error and fail (0). An entry with an FRN outside 1..70, a length other than
// its encoder's, or fields of the wrong kind is refused with a log line naming it; the
// others load (1).
int cat021_loadSpecFile(const std::string& path, Cat021Spec& out);
int cat021_loadSpecText(const char* data, size_t length, Cat021Spec& out);

// ---- records -----------------------------------------------------------------------------
struct Cat021Record {
    struct Fspec {
        uint8_t value = 0;
        bool inUse = false;
    };
    struct Item {
        int length = 0;
        bool present = false;
        uint8_t data[kCat021MaxItemLength] = {};
    };
    std::array<Fspec, kCat021FspecBytes> fspec;
    std::array<Item, kCat021MaxFrn + 1> items;  // by FRN
};

Cat021Record cat021_newRecord();
// Sets FRN f's bit in the FSPEC and the FX bit of every byte before it.
void cat021_setFspecBit(Cat021Record* rec, int frn);

// Item setters: 1 on success, -1 when the record or table is missing, the item is not
// in the table, or the value cannot be encoded.
int cat021_setDataSource(Cat021Record* rec, const Cat021Spec* spec, uint8_t sac, uint8_t sic);  // I021/010
int cat021_setServiceId(Cat021Record* rec, const Cat021Spec* spec, uint8_t sid);                // I021/015
int cat021_setTargetAddress(Cat021Record* rec, const Cat021Spec* spec, uint8_t a0, uint8_t a1,
                            uint8_t a2);                                                     // I021/080
int cat021_setTargetId(Cat021Record* rec, const Cat021Spec* spec, const char* callsign);      // I021/170
int cat021_setGeometricHeight(Cat021Record* rec, const Cat021Spec* spec, int feet);           // I021/140
int cat021_setFlightLevel(Cat021Record* rec, const Cat021Spec* spec, int flightLevel);        // I021/145
int cat021_setPosition(Cat021Record* rec, const Cat021Spec* spec, double lat, double lon);    // I021/131
int cat021_setMagneticHeading(Cat021Record* rec, const Cat021Spec* spec, double degrees);     // I021/152
int cat021_setTrueAirSpeed(Cat021Record* rec, const Cat021Spec* spec, int rangeExceeded, unsigned knots);  // I021/151

// CAT, LEN, the FSPEC bytes in use and the present items in FRN order.
std::vector<uint8_t> cat021_datagram(const Cat021Record& rec, const Cat021Spec& spec);

// ---- the output ----------------------------------------------------------------------------
struct AsterixSettings {
    int enabled = 0;
    std::string host = "192.168.0.255";
    int port = 50050;
    std::string specs_folder;  // default: the installed data folder
    std::string cat21_specs = "cat21_2.4.json";
    int sac = 1, sic = 1, sid = 1;
    int send_sid = 0;
};
// The [asterix] settings as the configuration file at path gives them.
AsterixSettings asterix_readSettings(const std::string& path);
// The record of one aircraft: I021/010 (SAC and SIC both non-zero), I021/015 (send_sid 1,
// SID non-zero) and the items of the values the selector noted.
Cat021Record asterix_buildRecord(const Cat021Values& v, const AsterixSettings& s, const Cat021Spec& spec);

// Reads the settings of the configuration file at path; with enabled 1 and a folder,
// loads the item table and on success opens the socket. The files are read and the
// host looked up while the running output goes on; the new settings, table and socket
// then replace the old ones at once, between two passes. Reloads run one at a time.
void asterix_loadConfig(const std::string& path);
int asterix_loadSpec();
int asterix_CreateUdpSocket();
// Sends one record as one datagram; 1 when sent.
int asterix_SendCat21Packet(const Cat021Record& rec);
// The selector's output: a datagram per aircraft while enabled and loaded.
void asterix_sendSelected(const std::vector<Cat021Values>& aircraft);

int asterix_enabled();
int asterix_specLoaded();
std::string asterix_specVersion();

// 1 when addr (network order) is the limited broadcast address or the broadcast
// address of one of this host's interfaces.
bool asterix_isBroadcastAddress(uint32_t addr);
// Tests only: whether the open socket has broadcast permission (-1 with none open).
int asterix_socketBroadcastForTests();
void asterix_closeForTests();
