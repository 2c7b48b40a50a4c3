// Wire and file forms of simulated frames (Beast binary, raw hex text, bare hex, CSV)
// and the JSON line that describes one aircraft's true state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "simulator.h"

namespace sim {

enum class OutputFormat { Beast, Raw, RawTimestamp, Hex, Csv };

// "beast", "raw", "raw-ts", "hex", "csv"; false for anything else.
bool parseOutputFormat(const std::string& name, OutputFormat& out);

// Longest encoding of one frame in any format.
constexpr size_t kMaxFormattedFrame = 64;

// Beast frame: 0x1a, type '1'/'2'/'3', 6-byte timestamp, signal, message; every 0x1a
// after the type byte is doubled (the daemon's own writer, net/beast_frame.h). Frame
// lengths are always 2, 7 or 14.
size_t formatBeast(const SimFrame& f, uint8_t* out);
// Beast receiver position report (type '5'): 21 payload bytes with latitude, longitude
// and altitude as little-endian binary32 at offsets 4, 8 and 12, escaped like a frame.
std::string beastPositionReport(double lat, double lon, double altFt);
// "*HEX;\n", or with the timestamp "@" + 12 hex digits + "HEX;\n".
size_t formatRaw(const SimFrame& f, char* out, bool withTimestamp);
// "HEX\n".
size_t formatHex(const SimFrame& f, char* out);
// unix_time,"HEX"\n with the time in seconds and milliseconds of the simulated clock.
size_t formatCsv(const SimFrame& f, int64_t startMs, char* out);
size_t formatFrame(OutputFormat fmt, const SimFrame& f, int64_t startMs, uint8_t* out);

// One JSON object (no newline) with the true state of an aircraft.
std::string truthJson(const AircraftTruth& t);

}  // namespace sim
