// Encoders for the simulator: CPR fractions from a true position, the altitude and
// identity codes, and complete Mode S frames with their parity field filled in.
// Everything here is pure and allocation-free so the generator stays fast.
#pragma once

#include <cstdint>

namespace sim {

// Longitude zones (1 to 59) at a latitude, from the closed form of the CPR algorithm.
int cprNLEncode(double lat);

struct CprFraction {
    uint32_t lat = 0;  // 0..131071
    uint32_t lon = 0;
};
// 17-bit CPR fractions of a position; surface reports use the 90-degree grid.
CprFraction cprEncode(double lat, double lon, bool odd, bool surface);

// Bit field writer: bits are numbered from 1 (most significant bit of buf[0]), the
// field is first..last inclusive, value written most significant bit first.
inline void putBits(uint8_t* buf, int first, int last, uint64_t value) {
    for (int b = last; b >= first; --b, value >>= 1) {
        const int i = b - 1;
        const uint8_t mask = static_cast<uint8_t>(0x80u >> (i & 7));
        if (value & 1)
            buf[i >> 3] |= mask;
        else
            buf[i >> 3] &= static_cast<uint8_t>(~mask);
    }
}

// Hex-coded identity (0x7700 for squawk 7700) to the 13-bit ID/AC field layout.
unsigned squawkToId13(unsigned squawk);
// 13-bit AC field of a Mode S reply (25-ft steps with the Q bit, Gillham above 50175 ft,
// coded with the decoder's modeAFromModeC).
unsigned encodeAC13(int altFeet);
// 12-bit altitude field of an airborne position squitter.
unsigned encodeAC12(int altFeet);
// Surface movement code (1..124) for a ground speed in knots.
unsigned encodeMovement(double gsKnots);
// Index of a callsign character in the 6-bit set (space for anything unknown).
unsigned callsignCode(char c);

// ---- 56-bit extended squitter payloads (ME) ----
void meIdentification(uint8_t me[7], unsigned category, const char callsign[8]);
void meAirbornePosition(uint8_t me[7], unsigned typeCode, unsigned bit8, int altFeet, bool odd,
                        CprFraction cpr);
void meSurfacePosition(uint8_t me[7], unsigned typeCode, double gsKnots, bool trackValid,
                       double trackDeg, bool odd, CprFraction cpr);
// Subsonic ground-speed velocity (subtype 1): east and north components in knots,
// vertical rate in feet per minute (barometric source), geometric minus barometric
// altitude in feet.
void meVelocity(uint8_t me[7], double eastKt, double northKt, double vrateFpm, int geomDeltaFt,
                unsigned nacv);

struct OpStatus {
    unsigned version = 2;
    bool surface = false;
    bool nicA = false;
    unsigned nacp = 9;
    unsigned sil = 3;
    unsigned gva = 2;
    unsigned sda = 2;
    bool nicBaro = true;
    unsigned lengthWidth = 0;  // surface only
    unsigned nacv = 1;         // surface only
};
void meOperationalStatus(uint8_t me[7], const OpStatus& s);

struct TargetState {
    unsigned version = 2;  // 1: subtype 0 layout; 2: subtype 1
    int selectedAltFeet = 0;
    bool fms = false;
    double qnh = 1013.2;  // millibars, 0 = not sent
    double headingDeg = 0;
    bool headingValid = true;
    unsigned nacp = 9;
    unsigned sil = 3;
    bool nicBaro = true;
    bool autopilot = true, vnav = false, altHold = true, approach = false, lnav = true, tcas = true;
};
void meTargetState(uint8_t me[7], const TargetState& t);
// Emergency/priority status (type 28 subtype 1) carrying the Mode A code.
void meEmergencyStatus(uint8_t me[7], unsigned emergency, unsigned squawk);

// ---- Comm-B payloads (MB) of the registers the daemon infers ----
void mbIdentification(uint8_t mb[7], const char callsign[8]);
void mbSelectedIntention(uint8_t mb[7], int mcpFeet, int fmsFeet, double qnh, bool vnav,
                         bool altHold, bool approach);
void mbTrackTurn(uint8_t mb[7], double rollDeg, double trackDeg, double gsKt, double trackRate,
                 double tasKt);
void mbHeadingSpeed(uint8_t mb[7], double magHeadingDeg, double iasKt, double mach,
                    double baroRateFpm, double inertialRateFpm);
void mbMeteo(uint8_t mb[7], double windKt, double windDirDeg, double tempC, double pressureHpa,
             unsigned turbulence, double humidityPct);
void mbDatalinkCaps(uint8_t mb[7]);
void mbGicbCaps(uint8_t mb[7]);
void mbEmpty(uint8_t mb[7]);

// ---- whole frames; every builder fills the parity field ----
// DF17 (df 17) or DF18 (df 18, `caOrCf` is then the control field).
void frameExtendedSquitter(uint8_t out[14], unsigned df, unsigned caOrCf, uint32_t addr,
                           const uint8_t me[7]);
// DF11 all-call reply; `iid` 0 for an acquisition squitter.
void frameAllCall(uint8_t out[7], unsigned ca, uint32_t addr, unsigned iid);
// DF4 (altitude) or DF5 (identity) surveillance reply.
void frameSurveillance(uint8_t out[7], unsigned df, unsigned fs, unsigned field13, uint32_t addr);
// DF20 (altitude) or DF21 (identity) Comm-B reply.
void frameCommB(uint8_t out[14], unsigned df, unsigned fs, unsigned field13, const uint8_t mb[7],
                uint32_t addr);

}  // namespace sim
