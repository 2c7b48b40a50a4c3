/*
 * Builds Mode S frames for the simulator from physical values such as feet, knots and degrees. It
 * works in two steps: an me or mb function fills a 7-byte payload, and a frame function puts it
 * behind a header and closes it with 24 bits of parity, which must come last because it covers
 * everything before it. Positions first go through cprEncode, whose result the caller hands to the
 * position payloads. Bits are numbered from 1 at the top of the first byte. The payload builders
 * clear their buffer first, so an unset field reads as zero. Nothing is shared between calls.
 */
#include "sim_encode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modes/crc.h"
#include "modes/mode_ac.h"

namespace sim {

namespace {

constexpr double kPi = 3.14159265358979323846;

// std::fmod keeps the sign of x, so -1 with m = 6 gives -1; adding m turns it into 5, the offset
// from the zone's lower edge that CPR and the angle fields need.
double fmodPositive(double x, double m) {
    double r = std::fmod(x, m);
    return r < 0 ? r + m : r;
}

// Rounds halves up and limits the result to 0..maxValue, so an oversized value cannot spill into
// neighbouring bits.
unsigned clampRound(double v, unsigned maxValue) {
    if (v <= 0) return 0;
    double r = std::floor(v + 0.5);
    return r >= maxValue ? maxValue : static_cast<unsigned>(r);
}

// Two's complement of round(v) in `bits` bits.
unsigned twosComplement(double v, int bits) {
    long r = std::lround(v);
    const long lim = 1L << (bits - 1);
    // Out-of-range values stick at the nearest limit instead of changing sign. For 10 bits the
    // range is -512..511, and -1 is sent as 0x3FF.
    r = std::clamp(r, -lim, lim - 1);
    return static_cast<unsigned>(r) & ((1u << bits) - 1u);
}

// Eight characters of 6 bits: starting at bit 9, they fill the payload exactly to bit 56.
void putCallsign(uint8_t* buf, int firstBit, const char callsign[8]) {
    for (int i = 0; i < 8; ++i) putBits(buf, firstBit + 6 * i, firstBit + 6 * i + 5, callsignCode(callsign[i]));
}

// Parity of the first bytes-3 bytes of a frame whose parity field is zero.
uint32_t parityRemainder(uint8_t* frame, int bits) {
    const int n = bits / 8;
    // The old parity bytes are overwritten with zeros, so the checksum depends on the message
    // bytes alone.
    frame[n - 3] = frame[n - 2] = frame[n - 1] = 0;
    return modesChecksum(frame, bits);
}

void putParity(uint8_t* frame, int bits, uint32_t parity) {
    const int n = bits / 8;
    frame[n - 3] = static_cast<uint8_t>(parity >> 16);
    frame[n - 2] = static_cast<uint8_t>(parity >> 8);
    frame[n - 1] = static_cast<uint8_t>(parity);
}

}  // namespace

// Number of longitude zones at a latitude, falling from 59 at the equator to 1 from 87 degrees on.
// At 50 degrees the formula gives about 38.5, so 38.
int cprNLEncode(double lat) {
    const double a = std::fabs(lat);
    if (a >= 87.0) return 1;
    if (a == 0.0) return 59;
    constexpr int nz = 15;
    const double c = std::cos(kPi / 180.0 * a);
    const double x = 1.0 - (1.0 - std::cos(kPi / (2.0 * nz))) / (c * c);
    // Close to 87 degrees x approaches -1, and below that acos has no result.
    if (x <= -1.0) return 1;
    int nl = static_cast<int>(std::floor(2.0 * kPi / std::acos(x)));
    return std::clamp(nl, 1, 59);
}

// Encodes a position as 17-bit fractions of a latitude and a longitude zone. An even airborne
// frame at 50, 10 has 6-degree latitude zones: 50 lies 2 degrees into its zone, giving 43691.
// Longitude then has 38 zones, giving 7282. Surface zones are a quarter as large, so the same 17
// bits resolve finer.
CprFraction cprEncode(double lat, double lon, bool odd, bool surface) {
    const double span = surface ? 90.0 : 360.0;
    const double dlat = span / (odd ? 59.0 : 60.0);
    const double yz = std::floor(131072.0 * fmodPositive(lat, dlat) / dlat + 0.5);
    // The latitude a receiver will get back after rounding. The zone count must come from this
    // value, not from lat, or the two sides could disagree near a zone boundary.
    const double rlat = dlat * (yz / 131072.0 + std::floor(lat / dlat));
    // Odd frames use one longitude zone fewer; the floor of 1 avoids dividing by zero near the
    // poles.
    const int n = std::max(cprNLEncode(rlat) - (odd ? 1 : 0), 1);
    const double dlon = span / n;
    const double xz = std::floor(131072.0 * fmodPositive(lon, dlon) / dlon + 0.5);
    CprFraction f;
    // Rounding can reach 131072, one more than 17 bits hold. The mask wraps it to 0, the start of
    // the next zone.
    f.lat = static_cast<uint32_t>(yz) & 0x1FFFF;
    f.lon = static_cast<uint32_t>(xz) & 0x1FFFF;
    return f;
}

// Takes the squawk with one octal digit per hex digit and spreads its bits into the interleaved
// order of the 13-bit field. 0x7700 sets the A and B bits and gives 0x0AAA. Bit 0x0040 belongs to
// no digit and stays zero.
unsigned squawkToId13(unsigned sq) {
    unsigned r = 0;
    if (sq & 0x0010) r |= 0x1000;  // C1
    if (sq & 0x1000) r |= 0x0800;  // A1
    if (sq & 0x0020) r |= 0x0400;  // C2
    if (sq & 0x2000) r |= 0x0200;  // A2
    if (sq & 0x0040) r |= 0x0100;  // C4
    if (sq & 0x4000) r |= 0x0080;  // A4
    if (sq & 0x0100) r |= 0x0020;  // B1
    if (sq & 0x0001) r |= 0x0010;  // D1
    if (sq & 0x0200) r |= 0x0008;  // B2
    if (sq & 0x0002) r |= 0x0004;  // D2
    if (sq & 0x0400) r |= 0x0002;  // B4
    if (sq & 0x0004) r |= 0x0001;  // D4
    return r;
}

unsigned encodeAC13(int altFeet) {
    if (altFeet >= -1000 && altFeet <= 50175) {
        // Counts 25-foot steps from -1000 feet; the 11-bit maximum of 2047 is what sets the 50175
        // limit. 10000 feet gives 440 (0x1B8), which is split around the two marker bits into
        // 0x6B8, with 0x10 set to announce 25-foot coding.
        const unsigned n = clampRound((altFeet + 1000) / 25.0, 2047);
        return ((n & 0x7E0) << 2) | ((n & 0x10) << 1) | 0x10 | (n & 0xF);
    }
    // Altitudes outside that range go out as a Mode C code in steps of 100 feet.
    const int c = static_cast<int>(std::lround(altFeet / 100.0));
    return squawkToId13(modeAFromModeC(c));
}

// Same step count as encodeAC13, but this field has a single marker bit, so the upper part moves
// by one: 10000 feet gives 0x378. Altitudes above 50175 feet are held at that limit.
unsigned encodeAC12(int altFeet) {
    const unsigned n = clampRound((altFeet + 1000) / 25.0, 2047);
    return ((n & 0x7F0) << 1) | 0x10 | (n & 0xF);
}

// The steps widen with speed, from 0.125 knots up to 5, and each band starts where the one before
// it ends. 20 knots falls in the 1-knot band and gives 39 + 5 = 44. Code 1 means stopped.
unsigned encodeMovement(double gs) {
    if (gs < 0.125) return 1;
    if (gs < 1.0) return std::min(8u, 2u + static_cast<unsigned>((gs - 0.125) / 0.125));
    if (gs < 2.0) return 9u + static_cast<unsigned>((gs - 1.0) / 0.25);
    if (gs < 15.0) return 13u + static_cast<unsigned>((gs - 2.0) / 0.5);
    if (gs < 70.0) return 39u + static_cast<unsigned>(gs - 15.0);
    if (gs < 100.0) return 94u + static_cast<unsigned>((gs - 70.0) / 2.0);
    if (gs < 175.0) return 109u + static_cast<unsigned>((gs - 100.0) / 5.0);
    return 124;
}

// Letters become 1 to 26 and digits keep their ASCII value. Lower case and other characters turn
// into a space.
unsigned callsignCode(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A' + 1);
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 48);
    return 32;
}

void meIdentification(uint8_t me[7], unsigned category, const char callsign[8]) {
    std::memset(me, 0, 7);
    // The high digit of the category selects the type code and the low digit goes into the next
    // field: 0xA3 gives type 4, category 3.
    putBits(me, 1, 5, 14 - ((category >> 4) & 0xF));
    putBits(me, 6, 8, category & 7);
    putCallsign(me, 9, callsign);
}

void meAirbornePosition(uint8_t me[7], unsigned typeCode, unsigned bit8, int altFeet, bool odd,
                        CprFraction cpr) {
    std::memset(me, 0, 7);
    putBits(me, 1, 5, typeCode);
    putBits(me, 8, 8, bit8);
    putBits(me, 9, 20, encodeAC12(altFeet));
    putBits(me, 22, 22, odd ? 1 : 0);
    putBits(me, 23, 39, cpr.lat);
    putBits(me, 40, 56, cpr.lon);
}

void meSurfacePosition(uint8_t me[7], unsigned typeCode, double gsKnots, bool trackValid,
                       double trackDeg, bool odd, CprFraction cpr) {
    std::memset(me, 0, 7);
    putBits(me, 1, 5, typeCode);
    putBits(me, 6, 12, encodeMovement(gsKnots));
    if (trackValid) {
        putBits(me, 13, 13, 1);
        // Track in 128 steps per circle. 359.9 degrees rounds to 128, which the mask wraps to 0,
        // that is north. Without a valid track, bit 13 and the value stay zero.
        putBits(me, 14, 20, static_cast<unsigned>(std::lround(fmodPositive(trackDeg, 360.0) * 128.0 / 360.0)) & 0x7F);
    }
    putBits(me, 22, 22, odd ? 1 : 0);
    putBits(me, 23, 39, cpr.lat);
    putBits(me, 40, 56, cpr.lon);
}

void meVelocity(uint8_t me[7], double eastKt, double northKt, double vrateFpm, int geomDeltaFt,
                unsigned nacv) {
    std::memset(me, 0, 7);
    putBits(me, 1, 5, 19);
    putBits(me, 6, 8, 1);
    putBits(me, 11, 13, nacv);
    putBits(me, 14, 14, eastKt < 0 ? 1 : 0);
    // Zero is reserved for "no data", so magnitudes are sent plus one, with the sign in the bit
    // before: 250.4 knots west gives sign 1 and value 251. The cap of 1021 keeps the top code,
    // 1023, unused. Vertical rate and height difference below follow the same plan.
    putBits(me, 15, 24, clampRound(std::fabs(eastKt), 1021) + 1);
    putBits(me, 25, 25, northKt < 0 ? 1 : 0);
    putBits(me, 26, 35, clampRound(std::fabs(northKt), 1021) + 1);
    putBits(me, 36, 36, 1);  // barometric rate
    putBits(me, 37, 37, vrateFpm < 0 ? 1 : 0);
    putBits(me, 38, 46, clampRound(std::fabs(vrateFpm) / 64.0, 510) + 1);
    putBits(me, 49, 49, geomDeltaFt < 0 ? 1 : 0);
    putBits(me, 50, 56, clampRound(std::abs(geomDeltaFt) / 25.0, 126) + 1);
}

void meOperationalStatus(uint8_t me[7], const OpStatus& s) {
    std::memset(me, 0, 7);
    putBits(me, 1, 5, 31);
    putBits(me, 6, 8, s.surface ? 1 : 0);
    // Versions below 2 take the other layout. The fields after the branches sit at the same bits
    // in both.
    if (s.version >= 2) {
        if (s.surface) {
            putBits(me, 11, 11, 1);  // position offset applied
            putBits(me, 12, 12, 1);  // 1090 ES in
            putBits(me, 17, 19, s.nacv);
            putBits(me, 21, 24, s.lengthWidth);
        } else {
            putBits(me, 11, 11, 1);  // ACAS operational
            putBits(me, 12, 12, 1);  // 1090 ES in
            putBits(me, 16, 16, 1);  // target state reports
            putBits(me, 17, 18, 1);  // trajectory change reports
            putBits(me, 49, 50, s.gva);
            putBits(me, 53, 53, s.nicBaro ? 1 : 0);
        }
        putBits(me, 31, 32, s.sda);
    } else {
        if (s.surface) {
            putBits(me, 11, 11, 1);
            putBits(me, 21, 24, s.lengthWidth);
        } else {
            // Version 1 sends the ACAS bit inverted: 0 means operational.
            putBits(me, 16, 16, 1);
            putBits(me, 17, 18, 1);
            putBits(me, 53, 53, s.nicBaro ? 1 : 0);
        }
    }
    putBits(me, 41, 43, s.version);
    putBits(me, 44, 44, s.nicA ? 1 : 0);
    putBits(me, 45, 48, s.nacp);
    putBits(me, 51, 52, s.sil);
}

void meTargetState(uint8_t me[7], const TargetState& t) {
    std::memset(me, 0, 7);
    putBits(me, 1, 5, 29);
    if (t.version >= 2) {
        putBits(me, 6, 7, 1);
        putBits(me, 9, 9, t.fms ? 1 : 0);
        // 32-foot steps plus one, because 0 means no selected altitude: 10000 feet gives 314. The
        // pressure below works alike, so 1000 hPa gives 251.
        if (t.selectedAltFeet > 0) putBits(me, 10, 20, clampRound(t.selectedAltFeet / 32.0, 2046) + 1);
        if (t.qnh > 800.0) putBits(me, 21, 29, clampRound((t.qnh - 800.0) / 0.8, 510) + 1);
        if (t.headingValid) {
            putBits(me, 30, 30, 1);
            putBits(me, 31, 39, static_cast<unsigned>(std::lround(fmodPositive(t.headingDeg, 360.0) * 256.0 / 180.0)) & 0x1FF);
        }
        putBits(me, 40, 43, t.nacp);
        putBits(me, 44, 44, t.nicBaro ? 1 : 0);
        putBits(me, 45, 46, t.sil);
        putBits(me, 47, 47, 1);
        putBits(me, 48, 48, t.autopilot);
        putBits(me, 49, 49, t.vnav);
        putBits(me, 50, 50, t.altHold);
        putBits(me, 52, 52, t.approach);
        putBits(me, 53, 53, t.tcas);
        putBits(me, 54, 54, t.lnav);
        return;
    }
    // Version 1 layout (subtype 0).
    putBits(me, 8, 9, t.fms ? 3 : 1);
    putBits(me, 14, 15, 1);  // acquiring the target altitude
    putBits(me, 16, 25, clampRound((t.selectedAltFeet + 1000) / 100.0, 1023));
    if (t.headingValid) {
        putBits(me, 26, 27, 1);
        // Whole degrees here, so 359.7 rounds to 360 and the remainder brings it back to 0.
        putBits(me, 28, 36, static_cast<unsigned>(std::lround(fmodPositive(t.headingDeg, 360.0))) % 360);
        putBits(me, 37, 37, 1);  // a track angle
        putBits(me, 38, 39, 1);
    }
    putBits(me, 40, 43, t.nacp);
    putBits(me, 44, 44, t.nicBaro ? 1 : 0);
    putBits(me, 45, 46, t.sil);
    putBits(me, 52, 53, t.tcas ? 2 : 1);
}

void meEmergencyStatus(uint8_t me[7], unsigned emergency, unsigned squawk) {
    std::memset(me, 0, 7);
    putBits(me, 1, 5, 28);
    putBits(me, 6, 8, 1);
    putBits(me, 9, 11, emergency);
    putBits(me, 12, 24, squawkToId13(squawk));
}

void mbIdentification(uint8_t mb[7], const char callsign[8]) {
    std::memset(mb, 0, 7);
    // The first byte names the register, here 2,0. The callsign follows in the same place as in
    // meIdentification.
    mb[0] = 0x20;
    putCallsign(mb, 9, callsign);
}

void mbSelectedIntention(uint8_t mb[7], int mcpFeet, int fmsFeet, double qnh, bool vnav,
                         bool altHold, bool approach) {
    std::memset(mb, 0, 7);
    // In this payload and the two after it, each value has a status bit in front; without it the
    // value counts as absent. Altitudes are in 16-foot steps, so 10000 feet gives 625, and 1013.2
    // hPa gives 2132.
    putBits(mb, 1, 1, 1);
    putBits(mb, 2, 13, clampRound(mcpFeet / 16.0, 4095));
    putBits(mb, 14, 14, 1);
    putBits(mb, 15, 26, clampRound(fmsFeet / 16.0, 4095));
    putBits(mb, 27, 27, 1);
    putBits(mb, 28, 39, clampRound((qnh - 800.0) * 10.0, 4095));
    putBits(mb, 48, 48, 1);
    putBits(mb, 49, 49, vnav);
    putBits(mb, 50, 50, altHold);
    putBits(mb, 51, 51, approach);
    putBits(mb, 54, 54, 1);
    putBits(mb, 55, 56, 2);  // target altitude from the MCP
}

void mbTrackTurn(uint8_t mb[7], double rollDeg, double trackDeg, double gsKt, double trackRate,
                 double tasKt) {
    std::memset(mb, 0, 7);
    putBits(mb, 1, 1, 1);
    // Steps of 45/256 degree: a roll of -10 degrees becomes -57, sent as 967 in 10 bits.
    putBits(mb, 2, 11, twosComplement(rollDeg * 256.0 / 45.0, 10));
    putBits(mb, 12, 12, 1);
    putBits(mb, 13, 23, static_cast<unsigned>(std::lround(fmodPositive(trackDeg, 360.0) * 2048.0 / 360.0)) & 0x7FF);
    putBits(mb, 24, 24, 1);
    putBits(mb, 25, 34, clampRound(gsKt / 2.0, 1023));
    putBits(mb, 35, 35, 1);
    putBits(mb, 36, 45, twosComplement(trackRate * 256.0 / 8.0, 10));
    putBits(mb, 46, 46, 1);
    putBits(mb, 47, 56, clampRound(tasKt / 2.0, 1023));
}

void mbHeadingSpeed(uint8_t mb[7], double magHeadingDeg, double iasKt, double mach,
                    double baroRateFpm, double inertialRateFpm) {
    std::memset(mb, 0, 7);
    putBits(mb, 1, 1, 1);
    putBits(mb, 2, 12, static_cast<unsigned>(std::lround(fmodPositive(magHeadingDeg, 360.0) * 2048.0 / 360.0)) & 0x7FF);
    putBits(mb, 13, 13, 1);
    putBits(mb, 14, 23, clampRound(iasKt, 1023));
    putBits(mb, 24, 24, 1);
    // 250 steps per Mach, so 0.80 is sent as 200.
    putBits(mb, 25, 34, clampRound(mach * 512.0 / 2.048, 1023));
    putBits(mb, 35, 35, 1);
    putBits(mb, 36, 45, twosComplement(baroRateFpm / 32.0, 10));
    putBits(mb, 46, 46, 1);
    putBits(mb, 47, 56, twosComplement(inertialRateFpm / 32.0, 10));
}

void mbMeteo(uint8_t mb[7], double windKt, double windDirDeg, double tempC, double pressureHpa,
             unsigned turbulence, double humidityPct) {
    std::memset(mb, 0, 7);
    putBits(mb, 1, 4, 1);  // source: INS
    putBits(mb, 5, 5, 1);
    putBits(mb, 6, 14, clampRound(windKt, 511));
    putBits(mb, 15, 23, static_cast<unsigned>(std::lround(fmodPositive(windDirDeg, 360.0) * 256.0 / 180.0)) & 0x1FF);
    putBits(mb, 24, 24, 1);
    // Quarter degrees: -56.5 becomes -226, sent as 798.
    putBits(mb, 25, 34, twosComplement(tempC * 4.0, 10));
    putBits(mb, 35, 35, 1);
    putBits(mb, 36, 46, clampRound(pressureHpa, 2047));
    putBits(mb, 47, 47, 1);
    putBits(mb, 48, 49, turbulence & 3);
    putBits(mb, 50, 50, 1);
    // Full humidity would need 64, one more than 6 bits hold, so it is sent as 63.
    putBits(mb, 51, 56, clampRound(humidityPct * 64.0 / 100.0, 63));
}

void mbDatalinkCaps(uint8_t mb[7]) {
    std::memset(mb, 0, 7);
    mb[0] = 0x10;
    putBits(mb, 16, 16, 1);  // ACAS
    putBits(mb, 17, 23, 3);  // subnetwork version
    putBits(mb, 24, 24, 1);  // level 5 transponder
    putBits(mb, 25, 25, 1);  // surveillance identifier codes
    putBits(mb, 36, 36, 1);
}

void mbGicbCaps(uint8_t mb[7]) {
    std::memset(mb, 0, 7);
    // 0,5 0,6 0,7 0,8 0,9 2,0 4,0 5,0 6,0
    for (int bit : {1, 2, 3, 4, 5, 7, 9, 16, 24}) putBits(mb, bit, bit, 1);
}

void mbEmpty(uint8_t mb[7]) { std::memset(mb, 0, 7); }

void frameExtendedSquitter(uint8_t out[14], unsigned df, unsigned caOrCf, uint32_t addr,
                           const uint8_t me[7]) {
    // Format 17 with capability 5 gives the familiar first byte 0x8D. The address travels in
    // clear, so the parity is left plain.
    out[0] = static_cast<uint8_t>((df << 3) | (caOrCf & 7));
    out[1] = static_cast<uint8_t>(addr >> 16);
    out[2] = static_cast<uint8_t>(addr >> 8);
    out[3] = static_cast<uint8_t>(addr);
    std::memcpy(out + 4, me, 7);
    putParity(out, 112, parityRemainder(out, 112));
}

void frameAllCall(uint8_t out[7], unsigned ca, uint32_t addr, unsigned iid) {
    out[0] = static_cast<uint8_t>((11u << 3) | (ca & 7));
    out[1] = static_cast<uint8_t>(addr >> 16);
    out[2] = static_cast<uint8_t>(addr >> 8);
    out[3] = static_cast<uint8_t>(addr);
    // The interrogator code is mixed into the low 7 parity bits; a code of 0 leaves plain parity.
    putParity(out, 56, parityRemainder(out, 56) ^ (iid & 0x7F));
}

void frameSurveillance(uint8_t out[7], unsigned df, unsigned fs, unsigned field13, uint32_t addr) {
    std::memset(out, 0, 7);
    putBits(out, 1, 5, df);
    putBits(out, 6, 8, fs);
    putBits(out, 20, 32, field13);
    // This format has no address field. The address is XORed over the parity, and a receiver gets
    // it back by computing the parity itself and XORing again.
    putParity(out, 56, parityRemainder(out, 56) ^ (addr & 0xFFFFFF));
}

void frameCommB(uint8_t out[14], unsigned df, unsigned fs, unsigned field13, const uint8_t mb[7],
                uint32_t addr) {
    std::memset(out, 0, 14);
    putBits(out, 1, 5, df);
    putBits(out, 6, 8, fs);
    putBits(out, 20, 32, field13);
    // The header fields end at bit 32, so the payload starts on byte 4 without overlapping them.
    std::memcpy(out + 4, mb, 7);
    putParity(out, 112, parityRemainder(out, 112) ^ (addr & 0xFFFFFF));
}

}  // namespace sim
