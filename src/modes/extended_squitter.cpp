/*
 * Turns the 56-bit payload of a DF17 or DF18 message into fields of the ModesMessage. The entry
 * point at the end first settles address type and source from the format and CF, then picks one
 * payload decoder by metype. The decoders share no state beyond the message, and they rely on it
 * having been zero-filled, because absent values are simply left unset. A checkImf flag travels
 * with the call and tells a decoder whether one payload bit, at a place that differs by message
 * type, marks the address as non-ICAO. Bit numbers count from 1 at the start of ME.
 */
#include <cmath>
#include <numbers>

#include "modes/bits.h"
#include "modes/decode.h"
#include "modes/mode_ac.h"
#include "modes/stats.h"

namespace {

using modes::AddrType;

// Marks the address as non-ICAO in both places that record it, the flag in addr and the address
// type, which have to agree. A repeated call changes nothing, since the replacement types fall
// through to the default.
void setIMF(ModesMessage* mm) {
    mm->addr |= MODES_NON_ICAO_ADDRESS;
    switch (mm->addrtype) {
        case modes::ADDR_ADSR_ICAO: mm->addrtype = modes::ADDR_ADSR_OTHER; break;
        case modes::ADDR_ADSB_ICAO:
        case modes::ADDR_ADSB_ICAO_NT: mm->addrtype = modes::ADDR_ADSB_OTHER; break;
        case modes::ADDR_TISB_ICAO: mm->addrtype = modes::ADDR_TISB_TRACKFILE; break;
        default: break;
    }
}

// The 6-bit character set also has codes that cannot occur in a callsign; one of them makes the
// whole callsign invalid.
bool isCallsignChar(char c) { return c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// Reads eight 6-bit characters from bits 9 to 56: the first is bits 9-14, the last 51-56. The text
// is stored even when a character is unacceptable, so readers have to check callsign_valid; the
// category is valid either way.
void decodeIdentification(ModesMessage* mm) {
    const uint8_t* me = mm->ME;
    mm->mesub = getbits(me, 6, 8);
    bool ok = true;
    for (int i = 0; i < 8; ++i) {
        char c = ais_charset[getbits(me, 9 + 6 * i, 14 + 6 * i)];
        mm->callsign[i] = c;
        if (!isCallsignChar(c)) ok = false;
    }
    mm->callsign[8] = 0;
    mm->callsign_valid = ok ? 1 : 0;
    // Types 1 to 4 become the high digit D down to A and the subtype the low one: type 4 with
    // subtype 3 gives 0xA3. The dispatcher admits only those four types, which keeps the
    // subtraction in range.
    mm->category = ((0x0E - mm->metype) << 4) | mm->mesub;
    mm->category_valid = 1;
}

// Decodes speed, direction and raw CPR position of an aircraft on the ground. No altitude is
// carried, and the message type alone is enough to set the ground state.
void decodeSurfacePosition(ModesMessage* mm, bool checkImf) {
    const uint8_t* me = mm->ME;
    mm->cpr_type = CPRTYPE_SURFACE;
    mm->cpr_valid = 1;
    mm->airground = AIRGROUND_GROUND;

    // The movement code is a non-linear speed scale in knots whose steps widen with speed. Codes 0
    // and 125 to 127 give no speed, so gs_valid stays unset. Each branch takes the middle of its
    // step, hence the 0.5 terms.
    unsigned m = getbits(me, 6, 12);
    if (m >= 1 && m <= 124) {
        float v0, v2;
        if (m == 1) {
            v0 = v2 = 0;
        } else if (m <= 8) {
            // Codes 2 to 8 have two readings, and both are kept. Code 2 gives 0.1875 and 0.0625;
            // code 8 gives 0.9375 and about 0.927.
            v0 = (m - 2 + 0.5f) * 0.125f + 0.125f;
            v2 = (m == 2) ? 0.0625f : (m - 3 + 0.5f) * 0.875f / 6 + 0.125f;
        } else if (m <= 12) {
            // Quarter-knot steps: code 9 gives 1.125, code 12 gives 1.875.
            v0 = v2 = (m - 9 + 0.5f) * 0.25f + 1;
        } else if (m <= 38) {
            // Half-knot steps, from 2.25 at code 13 to 14.75 at code 38.
            v0 = v2 = (m - 13 + 0.5f) * 0.5f + 2;
        } else if (m <= 93) {
            // One-knot steps, from 15.5 to 69.5.
            v0 = v2 = (m - 39 + 0.5f) + 15;
        } else if (m <= 108) {
            // Two-knot steps, from 71 to 99.
            v0 = v2 = (m - 94 + 0.5f) * 2 + 70;
        } else if (m <= 123) {
            // Five-knot steps, from 102.5 to 172.5.
            v0 = v2 = (m - 109 + 0.5f) * 5 + 100;
        } else {
            // The top code is open-ended, so a fixed figure stands for it.
            v0 = v2 = 180;
        }
        mm->gs_v0 = v0;
        mm->gs_v2 = v2;
        // This message does not tell which reading applies, so the first is preselected and both
        // stay available.
        mm->gs_selected = v0;
        mm->gs_valid = 1;
    }
    if (getbit(me, 13)) {
        // Seven bits cover the circle in steps of 2.8125 degrees: raw 32 gives 90. Whether it is a
        // track or a heading is not stated here; the surface operational status reports that
        // separately.
        mm->heading = getbits(me, 14, 20) * 360.0f / 128.0f;
        mm->heading_type = HEADING_TRACK_OR_HEADING;
        mm->heading_valid = 1;
    }
    if (checkImf && getbit(me, 21)) setIMF(mm);
    // The 17-bit latitude and longitude are fractions within a CPR zone, not degrees. The odd flag
    // tells which of the two zone grids they belong to.
    mm->cpr_odd = getbit(me, 22);
    mm->cpr_lat = getbits(me, 23, 39);
    mm->cpr_lon = getbits(me, 40, 56);
}

// Decodes status, altitude and raw CPR position. Type 0 has no position but still goes through the
// status and altitude steps.
void decodeAirbornePosition(ModesMessage* mm, bool checkImf) {
    const uint8_t* me = mm->ME;
    switch (getbits(me, 6, 7)) {
        case 0:
            mm->spi_valid = 1;
            mm->spi = 0;
            mm->alert_valid = 1;
            mm->alert = 0;
            break;
        // An alert says nothing about SPI, so spi_valid is left unset for these two codes.
        case 1:
        case 2:
            mm->alert_valid = 1;
            mm->alert = 1;
            break;
        case 3:
            mm->spi_valid = 1;
            mm->spi = 1;
            mm->alert_valid = 1;
            mm->alert = 0;
            break;
    }
    // Bit 8 has two meanings: the address marker when checkImf is set, otherwise NIC supplement B.
    // Reading it as both would corrupt one of them.
    if (checkImf) {
        if (getbit(me, 8)) setIMF(mm);
    } else {
        mm->accuracy.nic_b_valid = 1;
        mm->accuracy.nic_b = getbit(me, 8);
    }

    unsigned ac12 = getbits(me, 9, 20);
    if (mm->metype != 0) {
        mm->cpr_lat = getbits(me, 23, 39);
        mm->cpr_lon = getbits(me, 40, 56);
        if (mm->metype == 15 && ac12 == 0 && mm->cpr_lon == 0 && (mm->cpr_lat & 0x0FFF) == 0) {
            // A known bogus report from some transponders: drop it whole.
            stats_current().cpr_filtered++;
            // The test above looks at only the low 12 of 17 latitude bits, so higher ones may
            // still be set and are cleared here. Returning now leaves cpr_valid and the altitude
            // unset; the status flags from above remain.
            mm->cpr_lat = mm->cpr_lon = 0;
            return;
        }
        mm->cpr_valid = 1;
        mm->cpr_type = CPRTYPE_AIRBORNE;
        mm->cpr_odd = getbit(me, 22);
    }

    // Zero means no altitude is available. Having one does not prove flight, so an unknown
    // air/ground state becomes only uncertain, even if the altitude code then fails to decode. A
    // state already known to be ground skips the altitude.
    if (ac12 != 0 && mm->airground != AIRGROUND_GROUND) {
        int alt = ac12ToAltitude(ac12);
        if (mm->airground == AIRGROUND_INVALID) mm->airground = AIRGROUND_UNCERTAIN;
        if (alt != INVALID_ALTITUDE) {
            // Types 20 to 22 report geometric height; the rest handled here, type 0 included,
            // report barometric altitude.
            if (mm->metype >= 20 && mm->metype <= 22) {
                mm->alt_geom = alt;
                mm->alt_geom_unit = ALT_FEET;
                mm->alt_geom_valid = 1;
            } else {
                mm->alt_baro = alt;
                mm->alt_baro_unit = ALT_FEET;
                mm->alt_baro_valid = 1;
            }
        }
    }
}

// Subtypes 1 and 2 carry ground speed as two components, 3 and 4 carry airspeed and heading; the
// vertical rate and height difference after them are common to all four. Numeric fields use zero
// for "not available" and store the value plus one, so raw 1 means 0.
void decodeVelocity(ModesMessage* mm, bool checkImf) {
    const uint8_t* me = mm->ME;
    mm->mesub = getbits(me, 6, 8);
    if (mm->mesub < 1 || mm->mesub > 4) return;
    if (checkImf && getbit(me, 9)) setIMF(mm);
    mm->accuracy.nac_v = getbits(me, 11, 13);
    mm->accuracy.nac_v_valid = 1;

    if (mm->mesub == 1 || mm->mesub == 2) {
        unsigned ewRaw = getbits(me, 15, 24);
        unsigned nsRaw = getbits(me, 26, 35);
        // Both components are needed, since one alone gives neither speed nor direction.
        if (ewRaw && nsRaw) {
            int ew = static_cast<int>(ewRaw) - 1;
            int ns = static_cast<int>(nsRaw) - 1;
            if (getbit(me, 14)) ew = -ew;
            if (getbit(me, 25)) ns = -ns;
            // Subtype 2 counts in units of 4 knots. The largest component is 4088, so the squares
            // below fit an int.
            if (mm->mesub == 2) {
                ew *= 4;
                ns *= 4;
            }
            float speed = std::sqrt(static_cast<float>(ew * ew + ns * ns) + 0.5f);
            mm->gs_v0 = mm->gs_v2 = mm->gs_selected = speed;
            mm->gs_valid = 1;
            // The 0.5 keeps speed above zero, so test the components: no track when still.
            if (ew != 0 || ns != 0) {
                // East goes first and north second, which turns the result into a compass bearing
                // clockwise from north. Due west gives -90, and adding 360 makes it 270.
                float h = std::atan2(static_cast<float>(ew), static_cast<float>(ns)) * 180.0f / std::numbers::pi_v<float>;
                if (h < 0) h += 360;
                mm->heading = h;
                mm->heading_type = HEADING_GROUND_TRACK;
                mm->heading_valid = 1;
            }
        }
    } else {
        if (getbit(me, 14)) {
            mm->heading = getbits(me, 15, 24) * 360.0f / 1024.0f;
            // The message does not say whether north is magnetic or true.
            mm->heading_type = HEADING_UNKNOWN_REF;
            mm->heading_valid = 1;
        }
        unsigned a = getbits(me, 26, 35);
        if (a) {
            // Raw 101 is 100 knots in subtype 3 and 400 in subtype 4.
            unsigned speed = (a - 1) * (mm->mesub == 4 ? 4 : 1);
            if (getbit(me, 25)) {
                mm->tas = speed;
                mm->tas_valid = 1;
            } else {
                mm->ias = speed;
                mm->ias_valid = 1;
            }
        }
    }

    unsigned v = getbits(me, 38, 46);
    if (v) {
        // Steps of 64 ft/min: raw 11 with the sign bit set gives -640. Bit 36 then tells whether
        // the rate is barometric or geometric.
        int rate = (static_cast<int>(v) - 1) * 64;
        if (getbit(me, 37)) rate = -rate;
        if (getbit(me, 36)) {
            mm->baro_rate = rate;
            mm->baro_rate_valid = 1;
        } else {
            mm->geom_rate = rate;
            mm->geom_rate_valid = 1;
        }
    }

    unsigned d = getbits(me, 50, 56);
    if (d) {
        // Steps of 25 ft: raw 5 gives 100, meaning geometric height is 100 ft above barometric
        // altitude; the sign bit puts it below.
        int delta = (static_cast<int>(d) - 1) * 25;
        if (getbit(me, 49)) delta = -delta;
        mm->geom_delta = delta;
        mm->geom_delta_valid = 1;
    }
}

// Only subtype 7 yields anything beyond mesub: a squawk, unless the field is zero.
void decodeTestMessage(ModesMessage* mm) {
    mm->mesub = getbits(mm->ME, 6, 8);
    if (mm->mesub == 7) {
        unsigned id13 = getbits(mm->ME, 9, 21);
        if (id13) {
            mm->squawk = id13ToSquawk(id13);
            mm->squawk_valid = 1;
        }
    }
}

// Reads emergency state and squawk from subtype 1; other subtypes leave only mesub. An all-zero
// identity field counts as no squawk, so 0000 is not reported.
void decodeEmergency(ModesMessage* mm, bool checkImf) {
    const uint8_t* me = mm->ME;
    mm->mesub = getbits(me, 6, 8);
    if (mm->mesub != 1) return;
    if (checkImf && getbit(me, 56)) setIMF(mm);
    mm->emergency = static_cast<Emergency>(getbits(me, 9, 11));
    mm->emergency_valid = 1;
    unsigned id13 = getbits(me, 12, 24);
    if (id13) {
        mm->squawk = id13ToSquawk(id13);
        mm->squawk_valid = 1;
    }
}

// Shared by both target state layouts, which keep these fields in the same bits. Setting sil_type
// is also what marks sil as present.
void decodeAccuracy40(ModesMessage* mm) {
    const uint8_t* me = mm->ME;
    mm->accuracy.nac_p = getbits(me, 40, 43);
    mm->accuracy.nac_p_valid = 1;
    mm->accuracy.nic_baro = getbit(me, 44);
    mm->accuracy.nic_baro_valid = 1;
    mm->accuracy.sil = getbits(me, 45, 46);
    mm->accuracy.sil_type = modes::SIL_UNKNOWN;
}

// Two layouts share this type and are told apart by a 2-bit subtype. Subtypes 2 and 3 get no
// further than the address check.
void decodeTargetState(ModesMessage* mm, bool checkImf) {
    const uint8_t* me = mm->ME;
    mm->mesub = getbits(me, 6, 7);
    if (checkImf && getbit(me, 51)) setIMF(mm);

    if (mm->mesub == 1) {
        unsigned s = getbits(me, 10, 20);
        if (s) {
            // Steps of 32 ft, offset by one: raw 313 gives 9984. Bit 9 selects whether the FMS or
            // the MCP field receives it.
            int alt = (static_cast<int>(s) - 1) * 32;
            if (getbit(me, 9)) {
                mm->nav.nav_altitude_fms = alt;
                mm->nav.fms_altitude_valid = 1;
            } else {
                mm->nav.nav_altitude_mcp = alt;
                mm->nav.mcp_altitude_valid = 1;
            }
        }
        unsigned b = getbits(me, 21, 29);
        if (b) {
            // Steps of 0.8 millibars from 800: raw 268 gives 1013.6.
            mm->nav.nav_qnh = (b - 1) * 0.8f + 800.0f;
            mm->nav.qnh_valid = 1;
        }
        if (getbit(me, 30)) {
            mm->nav.nav_heading = getbits(me, 31, 39) * 180.0f / 256.0f;
            mm->nav.heading_type = HEADING_UNKNOWN_REF;
            mm->nav.heading_valid = 1;
        }
        decodeAccuracy40(mm);
        // Bit 47 says whether the mode bits mean anything; when it is set, an empty mask is a real
        // answer. Bit 51 is skipped below because it is the address marker read earlier.
        if (getbit(me, 47)) {
            mm->nav.modes_valid = 1;
            unsigned modes = 0;
            if (getbit(me, 48)) modes |= NAV_MODE_AUTOPILOT;
            if (getbit(me, 49)) modes |= NAV_MODE_VNAV;
            if (getbit(me, 50)) modes |= NAV_MODE_ALT_HOLD;
            if (getbit(me, 52)) modes |= NAV_MODE_APPROACH;
            if (getbit(me, 53)) modes |= NAV_MODE_TCAS;
            if (getbit(me, 54)) modes |= NAV_MODE_LNAV;
            mm->nav.nav_modes = modes;
        }
    } else if (mm->mesub == 0) {
        // With bit 11 set nothing more is read, neither accuracy nor emergency.
        if (getbit(me, 11)) return;
        switch (getbits(me, 8, 9)) {
            case 1: mm->nav.altitude_source = NAV_ALT_MCP; break;
            case 2: mm->nav.altitude_source = NAV_ALT_AIRCRAFT; break;
            case 3: mm->nav.altitude_source = NAV_ALT_FMS; break;
            default: break;
        }
        unsigned vmode = getbits(me, 14, 15);
        // The vertical mode is expressed through the altitude source: FMS gives VNAV, mode 2
        // holding the aircraft's own altitude gives ALT_HOLD, and what remains gives AUTOPILOT. So
        // the source must be decoded first.
        if (vmode == 1 || vmode == 2) {
            mm->nav.modes_valid = 1;
            if (mm->nav.altitude_source == NAV_ALT_FMS)
                mm->nav.nav_modes |= NAV_MODE_VNAV;
            else if (vmode == 2 && mm->nav.altitude_source == NAV_ALT_AIRCRAFT)
                mm->nav.nav_modes |= NAV_MODE_ALT_HOLD;
            else
                mm->nav.nav_modes |= NAV_MODE_AUTOPILOT;
        }
        // Steps of 100 ft from -1000: raw 110 gives 10000. It is stored only for an MCP or FMS
        // source.
        int alt = static_cast<int>(getbits(me, 16, 25)) * 100 - 1000;
        if (mm->nav.altitude_source == NAV_ALT_MCP) {
            mm->nav.nav_altitude_mcp = alt;
            mm->nav.mcp_altitude_valid = 1;
        } else if (mm->nav.altitude_source == NAV_ALT_FMS) {
            mm->nav.nav_altitude_fms = alt;
            mm->nav.fms_altitude_valid = 1;
        }
        unsigned hsrc = getbits(me, 26, 27);
        if (hsrc) {
            mm->nav.heading_valid = 1;
            mm->nav.nav_heading = static_cast<float>(getbits(me, 28, 36));
            mm->nav.heading_type = getbit(me, 37) ? HEADING_GROUND_TRACK : HEADING_UNKNOWN_REF;
        }
        unsigned hmode = getbits(me, 38, 39);
        if (hmode == 1 || hmode == 2) {
            mm->nav.modes_valid = 1;
            mm->nav.nav_modes |= (hsrc == 3) ? NAV_MODE_LNAV : NAV_MODE_AUTOPILOT;
        }
        decodeAccuracy40(mm);
        // Codes 1 to 3 make the modes valid, and 1 leaves TCAS off. Code 0 sets the TCAS bit
        // without claiming validity, so it counts only if an earlier field set modes_valid.
        switch (getbits(me, 52, 53)) {
            case 1: mm->nav.modes_valid = 1; break;
            case 2:
            case 3:
                mm->nav.modes_valid = 1;
                mm->nav.nav_modes |= NAV_MODE_TCAS;
                break;
            default: mm->nav.nav_modes |= NAV_MODE_TCAS; break;
        }
        mm->emergency = static_cast<Emergency>(getbits(me, 54, 56));
        mm->emergency_valid = 1;
    }
}

// The layout depends on the version in bits 41-43 and on airborne (subtype 0) or surface (subtype
// 1). Capability and mode groups are read only when their leading selector bits are zero, because
// other values denote a different layout.
void decodeOperationalStatus(ModesMessage* mm, bool checkImf) {
    const uint8_t* me = mm->ME;
    mm->mesub = getbits(me, 6, 8);
    if (mm->mesub > 1) return;
    if (checkImf && getbit(me, 56)) setIMF(mm);
    const bool airborne = mm->mesub == 0;
    auto& op = mm->opstatus;
    auto& acc = mm->accuracy;
    op.valid = 1;
    op.version = getbits(me, 41, 43);

    switch (op.version) {
        case 0:
            if (airborne && getbits(me, 9, 10) == 0) {
                // In versions 0 and 1 a set bit means ACAS is absent, hence the negation; version
                // 2 reads its bit directly.
                op.cc_acas = !getbit(me, 12);
                op.cc_cdti = getbit(me, 13);
            }
            return;  // version 0 has no heading reference and no NIC-baro bit
        case 1:
            if (getbits(me, 25, 26) == 0) {
                op.om_acas_ra = getbit(me, 27);
                op.om_ident = getbit(me, 28);
                op.om_atc = getbit(me, 29);
            }
            if (getbits(me, 9, 10) == 0 && getbits(me, 13, 14) == 0) {
                if (airborne) {
                    op.cc_acas = !getbit(me, 11);
                    op.cc_cdti = getbit(me, 12);
                    op.cc_arv = getbit(me, 15);
                    op.cc_ts = getbit(me, 16);
                    op.cc_tc = getbits(me, 17, 18);
                } else {
                    op.cc_poa = getbit(me, 11);
                    op.cc_cdti = getbit(me, 12);
                    op.cc_b2_low = getbit(me, 15);
                    op.cc_lw = getbits(me, 21, 24);
                    op.cc_lw_valid = 1;
                }
            }
            acc.nic_a = getbit(me, 44);
            acc.nic_a_valid = 1;
            acc.nac_p = getbits(me, 45, 48);
            acc.nac_p_valid = 1;
            acc.sil = getbits(me, 51, 52);
            acc.sil_type = modes::SIL_UNKNOWN;
            break;
        case 2:
            if (getbits(me, 25, 26) == 0) {
                op.om_acas_ra = getbit(me, 27);
                op.om_ident = getbit(me, 28);
                op.om_atc = getbit(me, 29);
                op.om_saf = getbit(me, 30);
                acc.sda = getbits(me, 31, 32);
                acc.sda_valid = 1;
            }
            if (getbits(me, 9, 10) == 0) {
                if (airborne) {
                    op.cc_acas = getbit(me, 11);
                    op.cc_1090_in = getbit(me, 12);
                    op.cc_arv = getbit(me, 15);
                    op.cc_ts = getbit(me, 16);
                    op.cc_tc = getbits(me, 17, 18);
                    op.cc_uat_in = getbit(me, 19);
                } else {
                    op.cc_poa = getbit(me, 11);
                    op.cc_1090_in = getbit(me, 12);
                    op.cc_b2_low = getbit(me, 15);
                    op.cc_uat_in = getbit(me, 16);
                    acc.nac_v = getbits(me, 17, 19);
                    acc.nac_v_valid = 1;
                    acc.nic_c = getbit(me, 20);
                    acc.nic_c_valid = 1;
                    op.cc_lw = getbits(me, 21, 24);
                    op.cc_lw_valid = 1;
                    op.cc_antenna_offset = getbits(me, 33, 40);
                }
            }
            acc.nic_a = getbit(me, 44);
            acc.nic_a_valid = 1;
            acc.nac_p = getbits(me, 45, 48);
            acc.nac_p_valid = 1;
            acc.sil = getbits(me, 51, 52);
            // Only version 2 states the basis of SIL; version 1 has to leave it unknown.
            acc.sil_type = getbit(me, 55) ? modes::SIL_PER_SAMPLE : modes::SIL_PER_HOUR;
            if (airborne) {
                acc.gva = getbits(me, 49, 50);
                acc.gva_valid = 1;
            }
            break;
        default:
            // For other versions op.valid and op.version stand, but no version-dependent field is
            // set.
            return;
    }

    // Must precede the surface branch below, which copies hrd into tah. Bit 53 is NIC-baro in the
    // air, and on the ground selects heading over ground track.
    op.hrd = getbit(me, 54) ? HEADING_MAGNETIC : HEADING_TRUE;
    if (airborne) {
        acc.nic_baro = getbit(me, 53);
        acc.nic_baro_valid = 1;
    } else {
        op.tah = getbit(me, 53) ? op.hrd : HEADING_GROUND_TRACK;
    }
}

}  // namespace

// Needs msgtype and addr set beforehand as well, plus CF for DF18; an air/ground state set earlier
// affects the altitude step.
void modesDecodeExtendedSquitter(ModesMessage* mm) {
    bool checkImf = false;
    if (mm->msgtype == 18) {
        bool decode = true;
        switch (mm->CF) {
            case 0:
                mm->addrtype = modes::ADDR_ADSB_ICAO_NT;
                mm->source = DS_ADSB;
                break;
            case 1:
                mm->addrtype = modes::ADDR_ADSB_OTHER;
                mm->addr |= MODES_NON_ICAO_ADDRESS;
                mm->source = DS_ADSB;
                break;
            case 2:
                mm->addrtype = modes::ADDR_TISB_ICAO;
                mm->source = DS_TISB;
                checkImf = true;
                break;
            // This format has its own payload layout, with the address marker in its first bit, so
            // only address type and source are taken from it.
            case 3:
                mm->source = DS_TISB;
                if (getbit(mm->ME, 1)) {
                    mm->addrtype = modes::ADDR_TISB_TRACKFILE;
                    mm->addr |= MODES_NON_ICAO_ADDRESS;
                } else {
                    mm->addrtype = modes::ADDR_TISB_ICAO;
                }
                decode = false;
                break;
            case 5:
                mm->addrtype = modes::ADDR_TISB_OTHER;
                mm->addr |= MODES_NON_ICAO_ADDRESS;
                mm->source = DS_TISB;
                break;
            case 6:
                mm->addrtype = modes::ADDR_ADSR_ICAO;
                mm->source = DS_ADSR;
                checkImf = true;
                break;
            default:  // 4, 7
                mm->addrtype = modes::ADDR_UNKNOWN;
                mm->addr |= MODES_NON_ICAO_ADDRESS;
                mm->source = DS_ADSB;
                decode = false;
                break;
        }
        // Address type and source are already stored, so the message can still be attributed.
        if (!decode) return;
    } else {
        mm->addrtype = modes::ADDR_ADSB_ICAO;
        mm->source = DS_ADSB;
    }

    const unsigned t = mm->metype;
    if (t >= 1 && t <= 4) {
        decodeIdentification(mm);
    } else if (t >= 5 && t <= 8) {
        decodeSurfacePosition(mm, checkImf);
    } else if (t == 0 || (t >= 9 && t <= 18) || (t >= 20 && t <= 22)) {
        decodeAirbornePosition(mm, checkImf);
    } else if (t == 19) {
        decodeVelocity(mm, checkImf);
    } else if (t == 23) {
        decodeTestMessage(mm);
    } else if (t >= 25 && t <= 27) {
        // Nothing is decoded from these types; they only withdraw the message's reliable mark.
        mm->reliable = 0;
    } else if (t == 28) {
        decodeEmergency(mm, checkImf);
    } else if (t == 29) {
        decodeTargetState(mm, checkImf);
    } else if (t == 31) {
        decodeOperationalStatus(mm, checkImf);
    }
    // 24 and 30 carry nothing the tracker uses.
}
