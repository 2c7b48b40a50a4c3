/*
 * Works out which register a 56-bit Comm-B payload holds by judging its content, and stores the
 * fields in the message. commbDecode first runs the decoders with store false to collect
 * plausibility scores, then runs the single best one again with store true, so rejected guesses
 * leave nothing behind in the message. Status bits, reserved bits, value ranges and agreement
 * between fields decide each score, and a contradiction brings it to 0 or lowers it. Without a
 * clear winner only the format is set.
 */
#include "modes/comm_b.h"

#include <cmath>
#include <numbers>
#include <cstdlib>
#include <initializer_list>

#include "modes/bits.h"

namespace {

using Decoder = int (*)(ModesMessage*, bool);

// Order does not affect the outcome: only the highest score counts, and whether two decoders share
// it. Scores are compared across decoders, so changing the weights in one shifts its balance
// against the others.
constexpr Decoder kDecoders[] = {decodeEmptyResponse, decodeBDS10, decodeBDS20, decodeBDS30, decodeBDS17,
                                 decodeBDS40,         decodeBDS50, decodeBDS60, decodeBDS44, decodeBDS05};

bool isCallsignChar(char c) { return c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// Two's complement value of a field of `bits` bits.
int signExtend(unsigned v, int bits) {
    // The value must fit in the field. With 10 bits, 992 has its top bit (512) set and becomes 992
    // - 1024 = -32.
    return (v & (1u << (bits - 1))) ? static_cast<int>(v) - (1 << bits) : static_cast<int>(v);
}

}  // namespace

void commbDecode(ModesMessage* mm) {
    // The register is guessed from the content, so a payload with repaired bits is not scored at
    // all.
    if (mm->DR != 0 || mm->UM != 0 || mm->correctedbits > 0) {
        mm->commb_format = COMMB_NOT_DECODED;
        return;
    }
    int best = 0;
    Decoder bestDecoder = nullptr;
    bool tie = false;
    for (Decoder d : kDecoders) {
        int score = d(mm, false);
        // A higher score also cancels an earlier tie: 46, 46, 56 has a clear winner, while 46, 56,
        // 56 is ambiguous. As best starts at 0, a decoder scoring 0 or less cannot be chosen.
        if (score > best) {
            best = score;
            bestDecoder = d;
            tie = false;
        } else if (score == best && best > 0) {
            tie = true;
        }
    }
    if (!bestDecoder) {
        mm->commb_format = COMMB_UNKNOWN;
    } else if (tie) {
        mm->commb_format = COMMB_AMBIGUOUS;
    } else {
        bestDecoder(mm, true);
    }
}

// Accepts a payload that is zero apart from a possible register number in the first byte. 0x10 and
// 0x30 are left out because their own decoders accept such a payload with the same 56, which would
// make a tie.
int decodeEmptyResponse(ModesMessage* mm, bool store) {
    const uint8_t* mb = mm->MB;
    if (mb[0] != 0x00 && mb[0] != 0x40 && mb[0] != 0x50 && mb[0] != 0x60) return 0;
    for (int i = 1; i < 7; ++i)
        if (mb[i]) return 0;
    if (store) mm->commb_format = COMMB_EMPTY_RESPONSE;
    return 56;
}

int decodeBDS10(ModesMessage* mm, bool store) {
    const uint8_t* mb = mm->MB;
    if (mb[0] != 0x10) return 0;
    // These bits have to be zero; the first byte alone is not enough for a match.
    if (getbits(mb, 10, 14) != 0) return 0;
    if (store) mm->commb_format = COMMB_DATALINK_CAPS;
    return 56;
}

// Eight characters of 6 bits follow the register byte, the last in bits 51 to 56. A full set of
// good characters scores 14 + 7 * 6 = 56. An '@' is tolerated but earns 8 in first place and
// nothing later, and any other character rejects the payload.
int decodeBDS20(ModesMessage* mm, bool store) {
    const uint8_t* mb = mm->MB;
    if (mb[0] != 0x20) return 0;
    char cs[9];
    int score = 0;
    bool allGood = true;
    for (int i = 0; i < 8; ++i) {
        char c = ais_charset[getbits(mb, 9 + 6 * i, 14 + 6 * i)];
        cs[i] = c;
        if (c < 0x20 || c > 0x5A) return 0;
        bool good = isCallsignChar(c);
        if (!good && c != '@') return 0;
        if (!good) allGood = false;
        if (i == 0)
            score += good ? 14 : 8;
        else
            score += good ? 6 : 0;
    }
    cs[8] = 0;
    if (store) {
        mm->commb_format = COMMB_AIRCRAFT_IDENT;
        // With an '@' present the format is still recorded, but the callsign is left unset. The
        // copy takes nine bytes to include the terminator.
        if (allGood) {
            for (int i = 0; i < 9; ++i) mm->callsign[i] = cs[i];
            mm->callsign_valid = 1;
        }
    }
    return score;
}

// The first byte is proof enough: its bit pattern makes the decoders that do not look for a
// register byte score 0 or less.
int decodeBDS30(ModesMessage* mm, bool store) {
    if (mm->MB[0] != 0x30) return 0;
    if (store) mm->commb_format = COMMB_ACAS_RA;
    return 56;
}

// Weighs a bitmap of supported registers by how believable the combination is, as there is no
// register byte to check. The top score is 10 (bits 1 to 7, 9, 16 and 24 set, bit 10 and the
// penalised ones clear), so this wins only when the stricter layouts fail. The score can be
// negative.
int decodeBDS17(ModesMessage* mm, bool store) {
    const uint8_t* mb = mm->MB;
    if (getbits(mb, 25, 56) != 0) return 0;
    auto b = [&](unsigned n) { return getbit(mb, n) != 0; };
    int score = 0;
    if (b(10))
        score += b(7) ? -1 : -4;
    else
        score += b(7) ? 1 : -2;
    for (unsigned n : {11u, 12u, 20u, 21u, 22u})
        if (b(n)) score -= 2;
    for (unsigned n : {13u, 14u})
        if (b(n)) score -= 1;
    if (b(1)) {
        // Position squitters come with the other extended squitter registers.
        if (b(2) && b(3) && b(4) && b(5)) {
            score += 5;
            if (b(6)) score += 1;
        } else {
            score -= 12;
        }
    } else {
        if (!b(2) && !b(3) && !b(4) && !b(5) && !b(6))
            score += 1;
        else if (!b(2) && b(3) && b(4) && b(5))
            score += 3;
        else
            score -= 12;
    }
    // Bits 16 and 24 are expected together, and bit 9 only along with them; a mixed pattern costs
    // 6.
    if (b(16)) {
        if (b(24)) {
            score += 2;
            if (b(9)) score += 1;
        } else {
            score -= 6;
        }
    } else {
        if (b(24) || b(9))
            score -= 6;
        else
            score += 1;
    }
    if (store) mm->commb_format = COMMB_GICB_CAPS;
    return score;
}

// Each field has a status bit. A set status needs a plausible value and a clear one needs a zero
// field, otherwise the payload is rejected. With all five present the score reaches 34 + 9 + 3 =
// 46, before the altitude checks at the end.
int decodeBDS40(ModesMessage* mm, bool store) {
    const uint8_t* mb = mm->MB;
    const unsigned mcpStatus = getbit(mb, 1), fmsStatus = getbit(mb, 14), baroStatus = getbit(mb, 27),
                   modeStatus = getbit(mb, 48), sourceStatus = getbit(mb, 54);
    // With every status clear all fields would have to be zero too, which is the empty response.
    if (!mcpStatus && !fmsStatus && !baroStatus && !modeStatus && !sourceStatus) return 0;

    int score = 0;
    const unsigned mcpRaw = getbits(mb, 2, 13);
    // Altitudes come in steps of 16: raw 2188 gives 35008.
    const unsigned mcpAlt = mcpRaw * 16;
    if (mcpStatus && mcpRaw != 0 && mcpAlt >= 1000 && mcpAlt <= 50000)
        score += 34;
    else if (!mcpStatus && mcpRaw == 0)
        score += 22;
    else
        return 0;
    const bool mcpValid = mcpStatus && mcpRaw != 0;

    const unsigned fmsRaw = getbits(mb, 15, 26);
    const unsigned fmsAlt = fmsRaw * 16;
    if (fmsStatus && fmsRaw != 0 && fmsAlt >= 1000 && fmsAlt <= 50000)
        score += 9;
    else if (!fmsStatus && fmsRaw == 0)
        score -= 3;
    else
        return 0;
    const bool fmsValid = fmsStatus && fmsRaw != 0;

    const unsigned baroRaw = getbits(mb, 28, 39);
    // Steps of 0.1 above 800: raw 2132 gives 1013.2. The range test therefore admits raw values of
    // about 1000 to 3000.
    const float baro = baroRaw * 0.1f + 800.0f;
    if (baroStatus && baroRaw != 0 && baro >= 900 && baro <= 1100)
        score += 3;
    else if (!baroStatus && baroRaw == 0)
        score -= 9;
    else
        return 0;
    const bool baroValid = baroStatus && baroRaw != 0;

    if (getbits(mb, 40, 47) != 0) return 0;
    if (!modeStatus) {
        if (getbits(mb, 49, 51) != 0) return 0;
        score -= 3;
    }
    if (getbits(mb, 52, 53) != 0) return 0;
    if (!sourceStatus) {
        if (getbits(mb, 55, 56) != 0) return 0;
        score -= 2;
    }

    // Selected altitudes tend to be multiples of 500, which 16-unit steps can only approximate, so
    // a remainder within 15 of one passes. 35008 leaves 8 and is fine; 33600 leaves 100 and is
    // odd.
    auto odd = [](unsigned alt) {
        unsigned r = alt % 500;
        return r >= 16 && r <= 484;
    };
    // Two altitudes that differ cost 4 and each odd one costs 4 more, so the penalty is at most
    // 12.
    if (mcpValid && fmsValid) {
        int d = (mcpAlt == fmsAlt) ? score : score - 4;
        if (odd(mcpAlt))
            score = d - 4 - (odd(fmsAlt) ? 4 : 0);
        else if (odd(fmsAlt))
            score = d - 4;
        else
            score = d;
    } else if (mcpValid) {
        if (odd(mcpAlt)) score -= 4;
    } else if (fmsValid) {
        if (odd(fmsAlt)) score -= 4;
    }

    if (store) {
        mm->commb_format = COMMB_VERTICAL_INTENT;
        if (mcpValid) {
            mm->nav.nav_altitude_mcp = static_cast<int>(mcpAlt);
            mm->nav.mcp_altitude_valid = 1;
        }
        if (fmsValid) {
            mm->nav.nav_altitude_fms = static_cast<int>(fmsAlt);
            mm->nav.fms_altitude_valid = 1;
        }
        if (baroValid) {
            mm->nav.nav_qnh = baro;
            mm->nav.qnh_valid = 1;
        }
        if (modeStatus) {
            // Valid even when no mode bit is set: nav_modes of 0 then means that none of the three
            // is reported as engaged.
            mm->nav.modes_valid = 1;
            unsigned modes = 0;
            if (getbit(mb, 49)) modes |= NAV_MODE_VNAV;
            if (getbit(mb, 50)) modes |= NAV_MODE_ALT_HOLD;
            if (getbit(mb, 51)) modes |= NAV_MODE_APPROACH;
            mm->nav.nav_modes = modes;
        }
        if (sourceStatus) {
            switch (getbits(mb, 55, 56)) {
                case 0: mm->nav.altitude_source = NAV_ALT_UNKNOWN; break;
                case 1: mm->nav.altitude_source = NAV_ALT_AIRCRAFT; break;
                case 2: mm->nav.altitude_source = NAV_ALT_MCP; break;
                default: mm->nav.altitude_source = NAV_ALT_FMS; break;
            }
        } else {
            // Kept apart from NAV_ALT_UNKNOWN, which is a source field that is present and holds
            // 0.
            mm->nav.altitude_source = NAV_ALT_INVALID;
        }
    }
    return score;
}

// Only the turn rate may be absent. A payload scores 46 without it, 56 with it, and 50 if the rate
// does not fit the roll and airspeed.
int decodeBDS50(ModesMessage* mm, bool store) {
    const uint8_t* mb = mm->MB;
    const unsigned rollStatus = getbit(mb, 1), trackStatus = getbit(mb, 12), gsStatus = getbit(mb, 24),
                   rateStatus = getbit(mb, 35), tasStatus = getbit(mb, 46);
    if (!rollStatus || !trackStatus || !gsStatus || !tasStatus) return 0;

    float roll = getbits(mb, 3, 11) * 45.0f / 256.0f;
    // The sign bit weighs -90, as in two's complement: raw 455 is about 79.98, or -10.02 with the
    // sign set.
    if (getbit(mb, 2)) roll -= 90.0f;
    if (roll < -40 || roll >= 40) return 0;

    float track = getbits(mb, 14, 23) * 90.0f / 512.0f;
    // Here the sign bit adds 180 instead, so the track runs from 0 to just under 360: raw 512
    // gives 90, or 270 with the bit set.
    if (getbit(mb, 13)) track += 180.0f;

    const unsigned gs = getbits(mb, 25, 34) * 2;
    if (gs == 0 || gs < 50 || gs > 700) return 0;
    int score = 46;

    float rate = 0;
    if (rateStatus) {
        rate = getbits(mb, 37, 45) * 8.0f / 256.0f;
        if (getbit(mb, 36)) rate -= 16.0f;
        if (rate < -10 || rate > 10) return 0;
        score += 10;
    } else if (getbits(mb, 36, 45) != 0) {
        return 0;
    }

    const unsigned tas = getbits(mb, 47, 56) * 2;
    if (tas == 0 || tas < 50 || tas > 700) return 0;

    if (rateStatus) {
        // Turn rate in degrees per second of a coordinated turn. A roll of 20 degrees at 400 knots
        // gives about 0.99. The tas check above keeps the divisor from being zero.
        double expected = std::tan(roll * std::numbers::pi / 180.0) * 68625.0 / (tas * 20.0 * std::numbers::pi);
        if (std::fabs(expected - rate) > 2) score -= 6;
    }

    if (store) {
        mm->commb_format = COMMB_TRACK_TURN;
        mm->roll = roll;
        mm->roll_valid = 1;
        mm->heading = track;
        mm->heading_type = HEADING_GROUND_TRACK;
        mm->heading_valid = 1;
        mm->gs_v0 = mm->gs_v2 = mm->gs_selected = static_cast<float>(gs);
        mm->gs_valid = 1;
        if (rateStatus) {
            mm->track_rate = rate;
            mm->track_rate_valid = 1;
        }
        mm->tas = tas;
        mm->tas_valid = 1;
    }
    return score;
}

// Needs heading, airspeed and Mach plus at least one vertical rate. One rate scores 46, whichever
// it is; two that agree score 56, and two more than 2000 apart score 44.
int decodeBDS60(ModesMessage* mm, bool store) {
    const uint8_t* mb = mm->MB;
    const unsigned headingStatus = getbit(mb, 1), iasStatus = getbit(mb, 13), machStatus = getbit(mb, 24),
                   baroStatus = getbit(mb, 35), inertialStatus = getbit(mb, 46);
    if (!headingStatus || !iasStatus || !machStatus || (!baroStatus && !inertialStatus)) return 0;

    float heading = getbits(mb, 3, 12) * 90.0f / 512.0f;
    if (getbit(mb, 2)) heading += 180.0f;

    const unsigned ias = getbits(mb, 14, 23);
    if (ias < 50 || ias > 700) return 0;

    // Steps of 0.004: raw 200 gives Mach 0.8.
    const double mach = getbits(mb, 25, 34) * 2.048 / 512.0;
    if (mach == 0 || mach < 0.1 || mach > 0.9) return 0;

    int score;
    int baroRate = 0;
    if (baroStatus) {
        // Raw 992 is -32, so the rate is -1024.
        baroRate = signExtend(getbits(mb, 36, 45), 10) * 32;
        if (baroRate < -6000 || baroRate > 6000) return 0;
        score = 46;
    } else {
        // Bit 36, the sign, is not tested here, so it may be set while the rate is absent. The
        // inertial rate is treated the same way.
        if (getbits(mb, 37, 45) != 0) return 0;
        score = 36;
    }

    int inertialRate = 0;
    if (inertialStatus) {
        inertialRate = signExtend(getbits(mb, 47, 56), 10) * 32;
        if (inertialRate < -6000 || inertialRate > 6000) return 0;
        if (baroStatus && std::abs(baroRate - inertialRate) > 2000)
            score -= 2;
        else
            score += 10;
    } else if (getbits(mb, 48, 56) != 0) {
        return 0;
    }

    if (store) {
        mm->commb_format = COMMB_HEADING_SPEED;
        mm->heading = heading;
        mm->heading_type = HEADING_MAGNETIC;
        mm->heading_valid = 1;
        mm->ias = ias;
        mm->ias_valid = 1;
        mm->mach = mach;
        mm->mach_valid = 1;
        if (baroStatus) {
            mm->baro_rate = baroRate;
            mm->baro_rate_valid = 1;
        }
        if (inertialStatus) {
            // The inertial rate is stored in the message's geometric rate field.
            mm->geom_rate = inertialRate;
            mm->geom_rate_valid = 1;
        }
    }
    return score;
}

// Requires wind and temperature; the other three groups are optional but must be zero when their
// status is clear. With everything present and nonzero the score is 21 + 10 + 11 + 2 + 8 = 52.
int decodeBDS44(ModesMessage* mm, bool store) {
    const uint8_t* mb = mm->MB;
    const unsigned source = getbits(mb, 1, 4);
    const unsigned windStatus = getbit(mb, 5), tempStatus = getbit(mb, 24), pressureStatus = getbit(mb, 35),
                   turbulenceStatus = getbit(mb, 47), humidityStatus = getbit(mb, 50);
    if (source < 1 || source > 4) return 0;
    if (!windStatus || !tempStatus) return 0;
    if (!pressureStatus && getbits(mb, 36, 46) != 0) return 0;
    if (!turbulenceStatus && getbits(mb, 48, 49) != 0) return 0;
    if (!humidityStatus && getbits(mb, 51, 56) != 0) return 0;

    int score = 4;
    const unsigned windSpeed = getbits(mb, 6, 14);
    if (windSpeed != 0) {
        if (windSpeed > 250) return 0;
        // Replaces the initial 4 rather than adding to it. A zero wind is allowed but earns no
        // more than that base.
        score = 21;
    }
    const float windDir = getbits(mb, 15, 23) * 180.0f / 256.0f;

    float temperature = getbits(mb, 26, 34) * 0.25f;
    // Quarter degrees with a sign bit worth -128: raw 288 is 72, or -56 with the sign set.
    if (getbit(mb, 25)) temperature -= 128.0f;
    // Exactly zero may be just an unfilled field, so it earns 1 instead of 10.
    if (temperature == 0)
        score += 1;
    else if (temperature >= -80 && temperature <= 60)
        score += 10;
    else
        return 0;

    const unsigned pressure = getbits(mb, 36, 46);
    if (pressureStatus) {
        if (pressure < 25 || pressure > 1100) return 0;
        score += 11;
    }
    if (turbulenceStatus) score += 2;
    score += humidityStatus ? 8 : 2;
    // Overrides all the evidence above, so with source 3 this layout loses to any other that
    // scores 2 or more.
    if (source == 3) score = 1;

    if (store) {
        mm->commb_format = COMMB_MRAR;
        mm->mrar.mrar_source = source;
        mm->mrar.source_valid = 1;
        mm->mrar.wind_speed = static_cast<float>(windSpeed);
        mm->mrar.wind_dir = windDir;
        mm->mrar.wind_valid = 1;
        mm->mrar.temperature = temperature;
        mm->mrar.temperature_valid = 1;
        if (pressureStatus) {
            mm->mrar.pressure = static_cast<float>(pressure);
            mm->mrar.pressure_valid = 1;
        }
        if (turbulenceStatus) {
            mm->mrar.turbulence = static_cast<modes::TurbulenceType>(getbits(mb, 48, 49));
            mm->mrar.turbulence_valid = 1;
        }
        if (humidityStatus) {
            // Sixty-fourths turned into percent: raw 32 gives 50.
            mm->mrar.humidity = getbits(mb, 51, 56) * 100.0f / 64.0f;
            mm->mrar.humidity_valid = 1;
        }
    }
    return score;
}

// Recognises a position register by comparing its altitude code with the one in the reply's own
// header. That match is strong evidence, so its 100 beats the 56 that is the most another decoder
// can give. Only the format is stored, not the position.
int decodeBDS05(ModesMessage* mm, bool store) {
    if (mm->msgtype != 20) return 0;
    const uint8_t* mb = mm->MB;
    const unsigned tc = getbits(mb, 1, 5);
    if (tc < 9 || tc > 18) return 0;
    if (getbit(mb, 21)) return 0;
    const unsigned ac12 = getbits(mb, 9, 20);
    if (ac12 == 0) return 0;
    // Widens the 12-bit code to 13 bits by opening a zero at bit value 0x40, so the two codes can
    // be compared: 0xC38 becomes 0x1838. A header code with that bit set cannot match.
    const unsigned ac13 = ((ac12 & 0xFC0) << 1) | (ac12 & 0x3F);
    if (ac13 != mm->AC) return 0;
    // A zero in either coordinate field is taken as missing position data.
    if (getbits(mb, 23, 39) == 0 || getbits(mb, 40, 56) == 0) return 0;
    if (store) mm->commb_format = COMMB_AIRBORNE_POSITION;
    return 100;
}
