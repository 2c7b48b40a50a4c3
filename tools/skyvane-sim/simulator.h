// The traffic simulator: a fleet of aircraft flying around a receiver and the frames a
// receiver's decoder would hear from them, generated one at a time in time order.
// Pure computation on simulated time (microseconds since the start), so tests drive it
// in-process and the program only paces and ships what it yields.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct SimConfig {
    int aircraft = 100;
    double rate = 0;  // messages per second for the whole fleet; 0 = natural rates
    double lat = 50.0;  // receiver position
    double lon = 10.0;
    double radius_km = 250;  // aircraft stay within about this distance
    uint64_t seed = 1;
    int64_t start_ms = 0;  // wall-clock time of simulated time 0 (unix ms)
    double bit_error_fraction = 0;  // Mode S frames with one flipped bit
    double noise_fraction = 0;      // Mode S frames replaced by random bytes
    double ground_fraction = 0.08;  // ADS-B aircraft taxiing at the airport
    bool mode_ac = true;            // Mode A/C replies (and Mode A/C-only aircraft)
};

// What kind of transmitter an aircraft carries.
enum class Transponder : uint8_t { AdsB, ModeS, ModeAC, TisB, AdsR };
const char* transponderName(Transponder t);

enum class MsgKind : uint8_t {
    Ident,
    AirbornePos,
    SurfacePos,
    Velocity,
    OpStatus,
    TargetState,
    EmergencyStatus,
    AllCallSquitter,  // DF11, interrogator code 0
    AllCallReply,     // DF11 to a radar with its own code
    SurvAlt,          // DF4
    SurvIdent,        // DF5
    CommBAlt,         // DF20
    CommBIdent,       // DF21
    ModeA,
    ModeC,
    MlatPos,  // multilateration results, DF17 with the marker timestamp
    MlatVel,
    Count
};
constexpr int kMsgKinds = static_cast<int>(MsgKind::Count);

// Comm-B register carried by a DF20/21; the values are those of the decoder's format.
enum class CommB : uint8_t {
    None = 0,
    Empty = 3,
    DatalinkCaps = 4,
    GicbCaps = 5,
    Ident = 6,
    Intent = 8,
    TrackTurn = 9,
    HeadingSpeed = 10,
    Meteo = 11,
};

enum class Corruption : uint8_t { None, BitError, Noise };

struct SimFrame {
    int64_t sim_us = 0;      // simulated time
    uint64_t timestamp = 0;  // 12 MHz receiver clock (48 bits), or the MLAT marker
    uint8_t signal = 0;      // level byte: (signal / 255)^2 of full scale
    uint8_t len = 0;         // 2 (Mode A/C), 7 or 14 bytes
    uint8_t data[14] = {};   // as transmitted (after any injected error)
    uint8_t clean[14] = {};  // as built, before any injected error
    Corruption corruption = Corruption::None;
    int16_t flipped_bit = -1;  // bit index of a single-bit error (0 = first bit)
    MsgKind kind = MsgKind::Ident;
    CommB commb = CommB::None;
    uint32_t aircraft = 0;  // index into the fleet
    // True state the frame was built from.
    double lat = 0, lon = 0;
    int alt = 0;

    int64_t unixMs(int64_t startMs) const { return startMs + sim_us / 1000; }
};

// The true state of one aircraft at one moment.
struct AircraftTruth {
    uint32_t addr = 0;
    Transponder kind = Transponder::AdsB;
    unsigned version = 0;  // ADS-B version
    char callsign[9] = {};
    unsigned squawk = 0;    // hex-coded octal digits
    unsigned category = 0;  // 0xA0..0xD7
    bool on_ground = false;
    bool mlat = false;   // multilateration results are produced for it
    bool meteo = false;  // answers meteorological Comm-B reports
    double lat = 0, lon = 0;
    int alt_baro = 0;  // feet
    int alt_geom = 0;
    double gs = 0;     // knots
    double track = 0;  // degrees true
    double vert_rate = 0;  // feet per minute
    double tas = 0, ias = 0, mach = 0;
    double mag_heading = 0;
    double roll = 0;        // degrees, negative = left
    double track_rate = 0;  // degrees per second
    int selected_alt = 0;   // feet
    double qnh = 0;         // millibars
    unsigned position_type = 0;  // type code of its position squitters
    double wind_speed = 0, wind_dir = 0, temperature = 0, pressure = 0;
};

struct SimCounters {
    uint64_t frames = 0;
    uint64_t modes_frames = 0;  // 56/112-bit frames (the ones errors can hit)
    uint64_t bit_errors = 0;
    uint64_t noise = 0;
    uint64_t by_kind[kMsgKinds] = {};
};

class Simulator {
public:
    explicit Simulator(const SimConfig& config);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    const SimConfig& config() const;

    // The next frame in time order. Never runs dry.
    void next(SimFrame& frame);
    // Simulated time of the frame next() will return.
    int64_t nextTimeUs() const;

    size_t aircraftCount() const;
    // True state of aircraft i at simulated time t. Moves the aircraft's committed path
    // forward to t, so call it with times that do not go backwards for that aircraft.
    AircraftTruth truth(size_t i, int64_t simUs);

    // Total messages per second at the natural rates, and the factor applied to them.
    double naturalRate() const;
    double rateFactor() const;
    // Airport where the ground traffic taxis.
    double airportLat() const;
    double airportLon() const;

    const SimCounters& counters() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
