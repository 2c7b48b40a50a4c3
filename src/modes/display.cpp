/*
 * Prints one decoded message as readable text: the raw frame, its parity, signal and time, the
 * fields of its downlink format, then the decoded values. It only reads the ModesMessage, so it
 * has to run after decoding, and after position resolving if the coordinates are to appear. What
 * gets printed is steered by the valid flags, or by an INVALID enum value or a zero where a field
 * has no flag. The helpers above the main function either write to the stream they are given or
 * return fixed strings.
 */
#include <cmath>
#include <cstdio>

#include "modes/comm_b.h"
#include "modes/decode.h"

namespace {

// Tests one bit at a time from 1 up to NAV_MODE_TCAS, so a mode given a higher bit stays unprinted
// until the loop bound is raised. Each name brings its own leading space, and a zero mask prints
// nothing.
void dumpNavModes(std::FILE* out, unsigned modes) {
    for (unsigned bit = 1; bit <= NAV_MODE_TCAS; bit <<= 1)
        if (modes & bit) std::fprintf(out, " %s", navModeName(bit));
}

// Downlink formats on the air stop below 32; that number stands for Mode A/C replies inside this
// program. Numbers without a case get a fixed string, so the result is never null.
const char* dfName(int df) {
    switch (df) {
        case 0: return "Short Air-Air Surveillance";
        case 4: return "Surveillance, Altitude Reply";
        case 5: return "Surveillance, Identity Reply";
        case 11: return "All Call Reply";
        case 16: return "Long Air-Air ACAS";
        case 17: return "Extended Squitter";
        case 18: return "Extended Squitter (Non-Transponder)";
        case 20: return "Comm-B, Altitude Reply";
        case 21: return "Comm-B, Identity Reply";
        case 32: return "Mode A/C Reply";
        default: return "Unknown DF";
    }
}

// Writes two digits per byte with no separator. The caller keeps n within the buffer; zero writes
// nothing.
void hex(std::FILE* out, const uint8_t* b, int n) {
    for (int i = 0; i < n; ++i) std::fprintf(out, "%02X", b[i]);
}

}  // namespace

void modesDisplayMessage(const ModesMessage* mm, std::FILE* out) {
    // 56 bits give 7 bytes, 112 give 14.
    const int bytes = mm->msgbits / 8;
    // A zero timestamp selects the "*" form. Otherwise the low 48 bits are printed, which keeps
    // the field exactly 12 digits wide.
    if (mm->timestamp)
        std::fprintf(out, "@%012llX", static_cast<unsigned long long>(mm->timestamp & 0xFFFFFFFFFFFFULL));
    else
        std::fprintf(out, "*");
    hex(out, mm->verbatim, bytes);
    std::fprintf(out, ";\n");

    // Mode A/C replies (32) carry no parity, so they skip these lines.
    if (mm->msgtype < 32) {
        std::fprintf(out, "CRC: %06x\n", mm->crc);
        if (mm->correctedbits) std::fprintf(out, "No. of bit errors fixed: %d\n", mm->correctedbits);
    }
    // The guard keeps log10 away from zero, where it would give minus infinity. The level is a
    // power ratio: 0.01 prints as -20.0 dBFS.
    if (mm->signal_level > 0) std::fprintf(out, "RSSI: %.1f dBFS\n", 10 * std::log10(mm->signal_level));
    if (mm->score) std::fprintf(out, "Score: %d (%s)\n", mm->score, modesScoreName(mm->score));
    // The MLAT marker is compared before the general case, which would otherwise print it as a
    // real time. The clock counts 12 ticks per microsecond, so 1200 prints as 100.00us.
    if (mm->timestamp == MODES_MLAT_TIMESTAMP)
        std::fprintf(out, "This is a synthetic MLAT message.\n");
    else if (mm->timestamp)
        std::fprintf(out, "Time: %.2fus\n", mm->timestamp / 12.0);

    // The formats that carry their address in the clear (11, 17 and 18) print AA; the other Mode S
    // cases print addr.
    switch (mm->msgtype) {
        case 0:
            std::fprintf(out, "DF:0 addr:%06X VS:%u CC:%u SL:%u RI:%u AC:%u\n", mm->addr, mm->VS, mm->CC, mm->SL,
                         mm->RI, mm->AC);
            break;
        case 4:
            std::fprintf(out, "DF:4 addr:%06X FS:%u DR:%u UM:%u AC:%u\n", mm->addr, mm->FS, mm->DR, mm->UM, mm->AC);
            break;
        case 5:
            std::fprintf(out, "DF:5 addr:%06X FS:%u DR:%u UM:%u ID:%u\n", mm->addr, mm->FS, mm->DR, mm->UM, mm->ID);
            break;
        case 11:
            std::fprintf(out, "DF:11 AA:%06X IID:%u CA:%u\n", mm->AA, mm->IID, mm->CA);
            break;
        case 16:
            std::fprintf(out, "DF:16 addr:%06X VS:%u SL:%u RI:%u AC:%u MV:", mm->addr, mm->VS, mm->SL, mm->RI, mm->AC);
            // MV, ME and MB are 56-bit payloads, hence 7 bytes for each of them.
            hex(out, mm->MV, 7);
            std::fprintf(out, "\n");
            break;
        case 17:
            std::fprintf(out, "DF:17 AA:%06X CA:%u ME:", mm->AA, mm->CA);
            hex(out, mm->ME, 7);
            std::fprintf(out, "\n");
            break;
        case 18:
            std::fprintf(out, "DF:18 AA:%06X CF:%u ME:", mm->AA, mm->CF);
            hex(out, mm->ME, 7);
            std::fprintf(out, "\n");
            break;
        case 20:
            std::fprintf(out, "DF:20 addr:%06X FS:%u DR:%u UM:%u AC:%u MB:", mm->addr, mm->FS, mm->DR, mm->UM, mm->AC);
            hex(out, mm->MB, 7);
            std::fprintf(out, "\n");
            break;
        case 21:
            std::fprintf(out, "DF:21 addr:%06X FS:%u DR:%u UM:%u ID:%u MB:", mm->addr, mm->FS, mm->DR, mm->UM, mm->ID);
            hex(out, mm->MB, 7);
            std::fprintf(out, "\n");
            break;
        case 32:
            std::fprintf(out, "Mode A/C reply\n");
            break;
        default:
            std::fprintf(out, "DF:%d\n", mm->msgtype);
            break;
    }
    std::fprintf(out, " %s\n", dfName(mm->msgtype));
    // The position decoders do not set mesub, so the subtype tells nothing for those types.
    if (mm->msgtype == 17 || mm->msgtype == 18)
        std::fprintf(out, "  Extended Squitter Type: %u Subtype: %u\n", mm->metype, mm->mesub);
    if (mm->msgtype == 20 || mm->msgtype == 21) std::fprintf(out, "  Comm-B format: %s\n", commbFormatName(mm->commb_format));

    // The non-ICAO marker shares a word with the 24-bit address, so it is masked off the digits
    // and shown as a suffix instead.
    std::fprintf(out, "  ICAO Address:  %06X%s\n", mm->addr & 0xFFFFFF,
                 (mm->addr & MODES_NON_ICAO_ADDRESS) ? " (not ICAO)" : "");
    std::fprintf(out, "  Address type:  %s\n", addrTypeName(mm->addrtype));
    std::fprintf(out, "  Source:        %s\n", dataSourceName(mm->source));
    if (mm->airground != AIRGROUND_INVALID) std::fprintf(out, "  Air/Ground:    %s\n", airGroundName(mm->airground));
    if (mm->alt_baro_valid) std::fprintf(out, "  Baro altitude: %d ft\n", mm->alt_baro);
    if (mm->alt_geom_valid) std::fprintf(out, "  Geom altitude: %d ft\n", mm->alt_geom);
    if (mm->geom_delta_valid) std::fprintf(out, "  Geom - baro:   %d ft\n", mm->geom_delta);
    if (mm->heading_valid)
        std::fprintf(out, "  Heading:       %.1f (%s)\n", mm->heading, headingTypeName(mm->heading_type));
    if (mm->track_rate_valid) std::fprintf(out, "  Track rate:    %.2f deg/s\n", mm->track_rate);
    if (mm->roll_valid) std::fprintf(out, "  Roll:          %.1f\n", mm->roll);
    // In extended squitters the two speeds differ only for the surface movement codes 2 to 8: code
    // 5 gives 0.5625 and about 0.49, printed as 0.6 and 0.5. Elsewhere both are copies of one
    // value, so the exact float comparison is reliable.
    if (mm->gs_valid) {
        std::fprintf(out, "  Groundspeed:   %.1f kt", mm->gs_selected);
        if (mm->gs_v0 != mm->gs_v2) std::fprintf(out, " (v0: %.1f kt, v2: %.1f kt)", mm->gs_v0, mm->gs_v2);
        std::fprintf(out, "\n");
    }
    if (mm->ias_valid) std::fprintf(out, "  IAS:           %u kt\n", mm->ias);
    if (mm->tas_valid) std::fprintf(out, "  TAS:           %u kt\n", mm->tas);
    if (mm->mach_valid) std::fprintf(out, "  Mach:          %.3f\n", mm->mach);
    if (mm->baro_rate_valid) std::fprintf(out, "  Baro rate:     %d ft/min\n", mm->baro_rate);
    if (mm->geom_rate_valid) std::fprintf(out, "  Geom rate:     %d ft/min\n", mm->geom_rate);
    // The squawk holds one octal digit per hex digit, so 0x7700 has to be printed in hex; in
    // decimal it would read 30464.
    if (mm->squawk_valid) std::fprintf(out, "  Squawk:        %04x\n", mm->squawk);
    if (mm->callsign_valid) std::fprintf(out, "  Ident:         %s\n", mm->callsign);
    if (mm->category_valid) std::fprintf(out, "  Category:      %02X\n", mm->category);
    if (mm->emergency_valid) std::fprintf(out, "  Emergency:     %s\n", emergencyName(mm->emergency));
    if (mm->spi_valid) std::fprintf(out, "  SPI:           %u\n", mm->spi);
    if (mm->alert_valid) std::fprintf(out, "  Alert:         %u\n", mm->alert);
    if (mm->cpr_valid) {
        std::fprintf(out, "  CPR type:      %s\n", cprTypeName(mm->cpr_type));
        std::fprintf(out, "  CPR odd flag:  %s\n", mm->cpr_odd ? "odd" : "even");
        std::fprintf(out, "  CPR latitude:  %u\n  CPR longitude: %u\n", mm->cpr_lat, mm->cpr_lon);
        // The extended squitter decoder fills only the raw CPR values above; coordinates appear
        // once a later step has set cpr_decoded.
        if (mm->cpr_decoded)
            std::fprintf(out, "  Position:      %.5f,%.5f (%s)\n", mm->decoded_lat, mm->decoded_lon,
                         mm->cpr_relative ? "relative" : "global");
    }
    const auto& acc = mm->accuracy;
    if (acc.nic_a_valid) std::fprintf(out, "  NIC-A:         %u\n", acc.nic_a);
    if (acc.nic_b_valid) std::fprintf(out, "  NIC-B:         %u\n", acc.nic_b);
    if (acc.nic_c_valid) std::fprintf(out, "  NIC-C:         %u\n", acc.nic_c);
    if (acc.nic_baro_valid) std::fprintf(out, "  NIC-baro:      %u\n", acc.nic_baro);
    if (acc.nac_p_valid) std::fprintf(out, "  NACp:          %u\n", acc.nac_p);
    if (acc.nac_v_valid) std::fprintf(out, "  NACv:          %u\n", acc.nac_v);
    if (acc.gva_valid) std::fprintf(out, "  GVA:           %u\n", acc.gva);
    if (acc.sda_valid) std::fprintf(out, "  SDA:           %u\n", acc.sda);
    // SIL has no valid flag of its own: sil_type serves as one, so a SIL of 0 is still printed
    // when its type is set.
    if (acc.sil_type != modes::SIL_INVALID) std::fprintf(out, "  SIL:           %u (%s)\n", acc.sil, silTypeName(acc.sil_type));
    const auto& op = mm->opstatus;
    if (op.valid) {
        std::fprintf(out, "  Aircraft Operational Status:\n    Version:            %u\n", op.version);
        // Each flag needs its own %s, with an empty string when it is off. Adding a flag means
        // extending the format and the argument list together.
        std::fprintf(out, "    Capability classes:%s%s%s%s%s%s%s%s\n", op.cc_acas ? " ACAS" : "", op.cc_cdti ? " CDTI" : "",
                     op.cc_1090_in ? " 1090IN" : "", op.cc_arv ? " ARV" : "", op.cc_ts ? " TS" : "",
                     op.cc_uat_in ? " UATIN" : "", op.cc_poa ? " POA" : "", op.cc_b2_low ? " B2-LOW" : "");
        if (op.cc_tc) std::fprintf(out, "    Trajectory change:  %u\n", op.cc_tc);
        std::fprintf(out, "    Operational modes: %s%s%s%s\n", op.om_acas_ra ? " ACASRA" : "", op.om_ident ? " IDENT" : "",
                     op.om_atc ? " ATC" : "", op.om_saf ? " SAF" : "");
        // Zero is a usable length/width code, so it has a separate valid flag, while an antenna
        // offset of zero is simply not shown.
        if (op.cc_lw_valid) std::fprintf(out, "    Length/width code:  %u\n", op.cc_lw);
        if (op.cc_antenna_offset) std::fprintf(out, "    Antenna offset:     %u\n", op.cc_antenna_offset);
        // Version 0 reports set neither hrd nor tah, and airborne reports do not set tah.
        if (op.hrd != HEADING_INVALID) std::fprintf(out, "    Heading reference:  %s\n", headingTypeName(op.hrd));
        if (op.tah != HEADING_INVALID) std::fprintf(out, "    Track/heading:      %s\n", headingTypeName(op.tah));
    }
    const auto& nav = mm->nav;
    if (nav.mcp_altitude_valid) std::fprintf(out, "  MCP selected altitude: %d ft\n", nav.nav_altitude_mcp);
    if (nav.fms_altitude_valid) std::fprintf(out, "  FMS selected altitude: %d ft\n", nav.nav_altitude_fms);
    if (nav.qnh_valid) std::fprintf(out, "  QNH:           %.1f millibars\n", nav.nav_qnh);
    if (nav.heading_valid)
        std::fprintf(out, "  Nav heading:   %.1f (%s)\n", nav.nav_heading, headingTypeName(nav.heading_type));
    if (nav.altitude_source != NAV_ALT_INVALID)
        std::fprintf(out, "  Target altitude source: %s\n", navAltitudeSourceName(nav.altitude_source));
    // Valid with an empty mask prints the bare label, meaning no mode is on. A target state
    // message can set the TCAS bit without modes_valid, and then nothing is shown here.
    if (nav.modes_valid) {
        std::fprintf(out, "  Nav modes:    ");
        dumpNavModes(out, nav.nav_modes);
        std::fprintf(out, "\n");
    }
    const auto& mr = mm->mrar;
    if (mr.source_valid) std::fprintf(out, "  MRAR source:   %u\n", mr.mrar_source);
    if (mr.wind_valid) std::fprintf(out, "  Wind:          %.0f kt from %.1f\n", mr.wind_speed, mr.wind_dir);
    if (mr.temperature_valid) std::fprintf(out, "  Temperature:   %.2f C\n", mr.temperature);
    if (mr.pressure_valid) std::fprintf(out, "  Pressure:      %.0f hPa\n", mr.pressure);
    if (mr.turbulence_valid) std::fprintf(out, "  Turbulence:    %s\n", turbulenceName(mr.turbulence));
    if (mr.humidity_valid) std::fprintf(out, "  Humidity:      %.1f %%\n", mr.humidity);
    // The blank line ends the record and separates it from the next message.
    std::fprintf(out, "\n");
}
