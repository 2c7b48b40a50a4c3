/*
 * Turns text lines holding Mode S and Mode A/C messages into one JSON object or one text dump for
 * each message. processStream reads a line and has parseLine sort it, decodeInput runs the
 * decoder, and writeMessageFields puts the outcome into a JsonWriter that is cleared and reused
 * for each message. The decoder keeps its address filter between messages, so modesInit must run
 * first and the order of lines and files can change results.
 */
#include "decode_tool.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "modes/addr_filter.h"
#include "modes/decode.h"
#include "modes/mode_ac.h"

namespace decodetool {

namespace {

// Flagged addresses get a leading "~": 0x4ca1fa prints as "4ca1fa", or as "~4ca1fa" with
// MODES_NON_ICAO_ADDRESS set. The mask keeps the output at six digits.
void writeHexAddr(JsonWriter& w, const char* key, uint32_t addr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%06x", (addr & MODES_NON_ICAO_ADDRESS) ? "~" : "", addr & 0xFFFFFF);
    w.str(key, buf);
}

// Tries one bit at a time, so it relies on NAV_MODE_AUTOPILOT being the lowest mode bit and
// NAV_MODE_TCAS the highest. Names come out in bit order, and no set bit gives an empty list.
void writeNavModes(JsonWriter& w, unsigned modes) {
    w.beginArray("nav_modes");
    for (unsigned bit = NAV_MODE_AUTOPILOT; bit <= NAV_MODE_TCAS; bit <<= 1)
        if (modes & bit) w.element(navModeName(bit));
    w.endArray();
}

}  // namespace

// Expects in.nbytes to be 2, 7 or 14, the sizes setMessage lets through; more than 14 would
// overrun the frame buffer.
int decodeInput(const InputMessage& in, const ToolOptions& opt, ModesMessage* mm) {
    *mm = ModesMessage{};
    mm->remote = 1;
    mm->timestamp = in.timestamp;
    mm->signal_level = in.signal_level;
    if (in.has_time) {
        // Seconds become whole milliseconds: 1700000000.25 gives 1700000000250. Lines without a
        // time leave sys_timestamp at zero and do not age the filter.
        mm->sys_timestamp = static_cast<uint64_t>(in.unix_time * 1000.0);
        // Age the address filter on the file's own clock, as the daemon does on its own.
        addressFilterExpire(mm->sys_timestamp);
    }
    // Two bytes are a Mode A/C reply, high byte first: 0x12, 0x34 becomes 0x1234. This path
    // returns 0 whatever the code, so such a reply is not reported as rejected.
    if (in.nbytes == 2) {
        modesDecodeModeA(mm, static_cast<uint16_t>((in.bytes[0] << 8) | in.bytes[1]));
        return 0;
    }
    // Works on a local copy, zero-padded to 14 bytes, so in.bytes still matches in.raw afterwards.
    uint8_t frame[14] = {};
    std::memcpy(frame, in.bytes, in.nbytes);
    if (opt.all) {
        // Keep the frame's real score for the output; decode as if it were trusted.
        const int bits = in.nbytes * 8;
        // Scored before the decode call, so the figure reflects the address filter as it stood
        // when the message arrived.
        int real = modesScoreMessage(frame, bits);
        mm->score = SCORE_DF17_KNOWN;
        int result = modesDecodeMessage(mm, frame, bits);
        mm->score = real;
        return result;
    }
    return modesDecodeMessage(mm, frame, in.nbytes * 8);
}

// Writes no braces, so the caller must have the object open. A rejected message ends after its
// score and df.
void writeMessageFields(JsonWriter& w, const InputMessage& in, const ModesMessage& mm, int result) {
    w.str("raw", in.raw);
    // Fifteen digits leave five decimals on a present-day Unix time; the default of ten would drop
    // the fraction.
    if (in.has_time) w.number("time", in.unix_time, 15);
    // Zero counts as absent here, even when the line spelled out twelve zeros.
    if (in.timestamp) w.uinteger("timestamp", in.timestamp);
    if (in.signal_level > 0) w.number("signal_level", in.signal_level, 6);
    w.integer("result", result);
    if (in.nbytes == 2) {
        w.boolean("modeac", true);
        writeHexAddr(w, "addr", mm.addr);
    } else {
        w.integer("score", mm.score);
        w.str("score_name", modesScoreName(mm.score));
        // After a rejection the format is read from the top five bits of the first byte: 0x8D >> 3
        // is 17.
        w.integer("df", result == 0 ? mm.msgtype : (in.bytes[0] >> 3));
        if (result != 0) return;
        writeHexAddr(w, "addr", mm.addr);
        char crc[8];
        std::snprintf(crc, sizeof crc, "%06x", mm.crc);
        w.str("crc", crc);
        w.integer("correctedbits", mm.correctedbits);
    }
    w.str("addrtype", addrTypeName(mm.addrtype));
    w.str("source", dataSourceName(mm.source));
    w.integer("reliable", mm.reliable);

    // The raw header fields have no valid flags, so the format number alone decides which are
    // written. The groups overlap: format 20 gets FS, DR, UM, AC and commb_format.
    const int df = mm.msgtype;
    if (df == 11) {
        w.uinteger("IID", mm.IID);
        w.uinteger("CA", mm.CA);
    }
    if (df == 17) w.uinteger("CA", mm.CA);
    if (df == 18) w.uinteger("CF", mm.CF);
    if (df == 0 || df == 16) {
        w.uinteger("VS", mm.VS);
        w.uinteger("SL", mm.SL);
        w.uinteger("RI", mm.RI);
    }
    if (df == 0) w.uinteger("CC", mm.CC);
    if (df == 4 || df == 5 || df == 20 || df == 21) {
        w.uinteger("FS", mm.FS);
        w.uinteger("DR", mm.DR);
        w.uinteger("UM", mm.UM);
    }
    // Formats 4 and 20 carry an altitude code in the bits where 5 and 21 carry an identity code,
    // so a frame shows AC or ID, not both.
    if (df == 0 || df == 4 || df == 16 || df == 20) w.uinteger("AC", mm.AC);
    if (df == 5 || df == 21) w.uinteger("ID", mm.ID);
    if (df == 17 || df == 18) {
        w.uinteger("metype", mm.metype);
        w.uinteger("mesub", mm.mesub);
    }
    if (df == 20 || df == 21) w.str("commb_format", commbFormatName(mm.commb_format));

    // From here on a key appears when its flag or type says the value is present. Zero can be a
    // real reading, so test the flag and not the value.
    if (mm.airground != AIRGROUND_INVALID) w.str("airground", airGroundName(mm.airground));
    if (mm.alt_baro_valid) w.integer("alt_baro", mm.alt_baro);
    if (mm.alt_geom_valid) w.integer("alt_geom", mm.alt_geom);
    if (mm.geom_delta_valid) w.integer("geom_delta", mm.geom_delta);
    if (mm.squawk_valid) {
        char sq[8];
        // The squawk keeps one digit in each four bits, so hex printing shows it as spoken: 0x7700
        // gives "7700". As a string it keeps leading zeros.
        std::snprintf(sq, sizeof sq, "%04x", mm.squawk & 0xFFFF);
        w.str("squawk", sq);
    }
    if (mm.callsign_valid) {
        // Reads at most eight characters, so the field needs no terminator. The padding is cut,
        // and a callsign of spaces only becomes "".
        std::string cs(mm.callsign, strnlen(mm.callsign, 8));
        while (!cs.empty() && cs.back() == ' ') cs.pop_back();
        w.str("callsign", cs);
    }
    if (mm.category_valid) {
        char cat[4];
        std::snprintf(cat, sizeof cat, "%02X", mm.category & 0xFF);
        w.str("category", cat);
    }
    if (mm.heading_valid) {
        w.number("heading", mm.heading, 7);
        w.str("heading_type", headingTypeName(mm.heading_type));
    }
    if (mm.track_rate_valid) w.number("track_rate", mm.track_rate, 7);
    if (mm.roll_valid) w.number("roll", mm.roll, 7);
    if (mm.gs_valid) {
        w.number("gs_v0", mm.gs_v0, 7);
        w.number("gs_v2", mm.gs_v2, 7);
        w.number("gs_selected", mm.gs_selected, 7);
    }
    if (mm.ias_valid) w.uinteger("ias", mm.ias);
    if (mm.tas_valid) w.uinteger("tas", mm.tas);
    if (mm.mach_valid) w.number("mach", mm.mach, 10);
    if (mm.baro_rate_valid) w.integer("baro_rate", mm.baro_rate);
    if (mm.geom_rate_valid) w.integer("geom_rate", mm.geom_rate);
    if (mm.emergency_valid) w.str("emergency", emergencyName(mm.emergency));
    if (mm.spi_valid) w.integer("spi", mm.spi);
    if (mm.alert_valid) w.integer("alert", mm.alert);
    // The position goes out still encoded; no latitude or longitude is worked out here.
    if (mm.cpr_valid) {
        w.str("cpr_type", cprTypeName(mm.cpr_type));
        w.integer("cpr_odd", mm.cpr_odd);
        w.uinteger("cpr_lat", mm.cpr_lat);
        w.uinteger("cpr_lon", mm.cpr_lon);
    }

    const auto& acc = mm.accuracy;
    if (acc.nic_a_valid) w.integer("nic_a", acc.nic_a);
    if (acc.nic_b_valid) w.integer("nic_b", acc.nic_b);
    if (acc.nic_c_valid) w.integer("nic_c", acc.nic_c);
    if (acc.nic_baro_valid) w.integer("nic_baro", acc.nic_baro);
    if (acc.nac_p_valid) w.integer("nac_p", acc.nac_p);
    if (acc.nac_v_valid) w.integer("nac_v", acc.nac_v);
    // sil has no flag of its own, so its type decides whether both keys are written.
    if (acc.sil_type != modes::SIL_INVALID) {
        w.integer("sil", acc.sil);
        w.str("sil_type", silTypeName(acc.sil_type));
    }
    if (acc.gva_valid) w.integer("gva", acc.gva);
    if (acc.sda_valid) w.integer("sda", acc.sda);

    const auto& op = mm.opstatus;
    // One flag covers nearly the whole block, so its zeros are written too; cc_lw, tah and hrd
    // have their own tests.
    if (op.valid) {
        w.integer("version", op.version);
        w.integer("cc_acas", op.cc_acas);
        w.integer("cc_cdti", op.cc_cdti);
        w.integer("cc_1090_in", op.cc_1090_in);
        w.integer("cc_arv", op.cc_arv);
        w.integer("cc_ts", op.cc_ts);
        w.integer("cc_tc", op.cc_tc);
        w.integer("cc_uat_in", op.cc_uat_in);
        w.integer("cc_poa", op.cc_poa);
        w.integer("cc_b2_low", op.cc_b2_low);
        if (op.cc_lw_valid) w.integer("cc_lw", op.cc_lw);
        w.integer("cc_antenna_offset", op.cc_antenna_offset);
        w.integer("om_acas_ra", op.om_acas_ra);
        w.integer("om_ident", op.om_ident);
        w.integer("om_atc", op.om_atc);
        w.integer("om_saf", op.om_saf);
        if (op.tah != HEADING_INVALID) w.str("tah", headingTypeName(op.tah));
        if (op.hrd != HEADING_INVALID) w.str("hrd", headingTypeName(op.hrd));
    }

    const auto& nav = mm.nav;
    if (nav.mcp_altitude_valid) w.integer("nav_altitude_mcp", nav.nav_altitude_mcp);
    if (nav.fms_altitude_valid) w.integer("nav_altitude_fms", nav.nav_altitude_fms);
    if (nav.qnh_valid) w.number("nav_qnh", nav.nav_qnh, 7);
    if (nav.heading_valid) {
        w.number("nav_heading", nav.nav_heading, 7);
        w.str("nav_heading_type", headingTypeName(nav.heading_type));
    }
    if (nav.altitude_source != NAV_ALT_INVALID) w.str("nav_altitude_source", navAltitudeSourceName(nav.altitude_source));
    // An empty list means the modes were reported with none set; a missing key means they were not
    // reported.
    if (nav.modes_valid) writeNavModes(w, nav.nav_modes);

    const auto& mr = mm.mrar;
    if (mr.source_valid) w.uinteger("mrar_source", mr.mrar_source);
    if (mr.wind_valid) {
        w.number("wind_speed", mr.wind_speed, 7);
        w.number("wind_dir", mr.wind_dir, 7);
    }
    if (mr.temperature_valid) w.number("temperature", mr.temperature, 7);
    if (mr.pressure_valid) w.number("pressure", mr.pressure, 7);
    if (mr.turbulence_valid) w.str("turbulence", turbulenceName(mr.turbulence));
    if (mr.humidity_valid) w.number("humidity", mr.humidity, 7);
}

namespace {

// Lets a unique_ptr close each opened file when its turn in the loop ends. The standard input
// handle is never put in one.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

// Gives at most one JSON line for each input line. An empty name leaves the "file" key out of
// error objects.
void processStream(std::FILE* in, const std::string& name, const ToolOptions& opt, const DecodeHooks& hooks,
                   std::FILE* out, JsonWriter& w) {
    std::string line;
    // Blank and comment lines count too, so the number in an error matches a text editor. It
    // restarts for each input.
    long lineNo = 0;
    int ch;
    bool eof = false;
    while (!eof) {
        line.clear();
        while ((ch = std::fgetc(in)) != EOF && ch != '\n') line.push_back(static_cast<char>(ch));
        // A last line without a newline is still processed, while the empty rest after a final
        // newline is not counted: "a\nb" and "a\nb\n" both give two lines.
        if (ch == EOF) {
            eof = true;
            if (line.empty()) break;
        }
        ++lineNo;
        InputMessage msg;
        std::string error;
        LineKind kind = parseLine(line, &msg, &error);
        if (kind == LineKind::Skip) continue;
        w.clear();
        if (kind == LineKind::Error) {
            w.beginObject();
            // Errors go to the same stream as results, in input order, and leave the exit status
            // alone.
            w.str("error", error);
            if (!name.empty()) w.str("file", name);
            w.integer("line", lineNo);
            w.endObject();
            std::fprintf(out, "%s\n", w.text().c_str());
            continue;
        }
        ModesMessage mm;
        int result = decodeInput(msg, opt, &mm);
        if (opt.verbose) {
            if (result == 0) {
                modesDisplayMessage(&mm, out);
            } else {
                std::fprintf(out, "*%s;\nRejected (%d): %s\n\n", msg.raw.c_str(), result, modesScoreName(mm.score));
            }
            // The hook runs in text mode too, so one that gathers state for onEnd sees the same
            // messages. No object is open in w here, and the next clear() drops whatever it adds.
            if (hooks.onMessage) {
                hooks.onMessage(msg, mm, result, w);  // keys, if any, are not shown in this form
            }
            continue;
        }
        w.beginObject();
        writeMessageFields(w, msg, mm, result);
        if (hooks.onMessage) hooks.onMessage(msg, mm, result, w);
        w.endObject();
        std::fprintf(out, "%s\n", w.text().c_str());
    }
}

}  // namespace

// Initialises once for all inputs, so what the decoder learned from one file can affect the next.
int runDecodeTool(const ToolOptions& opt, const DecodeHooks& hooks, std::FILE* in, std::FILE* out, std::FILE* err) {
    modesInit();
    JsonWriter w;
    int status = 0;
    if (opt.files.empty()) {
        processStream(in, "", opt, hooks, out, w);
    } else {
        for (const auto& path : opt.files) {
            // A path of "-" leaves f null and stands for the in stream, which is why the test
            // below checks the path as well as the pointer.
            std::unique_ptr<std::FILE, FileCloser> f(path == "-" ? nullptr : std::fopen(path.c_str(), "r"));
            if (path != "-" && !f) {
                std::fprintf(err, "skyvane-decode: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
                status = 1;
                // An unreadable file only sets the exit status; the remaining files are still
                // processed.
                continue;
            }
            // The file name is passed on only when several inputs make it necessary to tell them
            // apart.
            processStream(f ? f.get() : in, opt.files.size() > 1 ? path : "", opt, hooks, out, w);
        }
    }
    // Runs before the flush so that its output is flushed too, and runs even if no file could be
    // opened.
    if (hooks.onEnd) hooks.onEnd(out);
    std::fflush(out);
    return status;
}

}  // namespace decodetool
