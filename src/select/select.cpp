#include "select/select.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "config/config.h"
#include "select/weather.h"
#include "log/log.h"
#include "util/stop.h"

namespace {

constexpr const char* kTag = "velmor_prepareData";
constexpr uint32_t kNonIcao = 0x1000000;

// Every trace line is one line of output.
#define SLOG(level, fmt, ...) log_debug(kTag, level, fmt "\n" __VA_OPT__(, ) __VA_ARGS__)

inline bool hasSource(const DataValidity& v) { return v.source != DS_INVALID; }

// At least `interval` seconds since the value was sent. Unsigned: a clock stepped back
// makes the field due at once rather than silent until the clock catches up.
inline bool intervalPassed(uint64_t sec, uint64_t sent, uint64_t interval) { return sec - sent > interval - 1; }

inline int elapsed(uint64_t sec, uint64_t sent) { return static_cast<int>(sec - sent); }

struct Cat021Hook {
    std::mutex mutex;
    Cat021Output output;
};

Cat021Hook& cat021Hook() {
    static Cat021Hook h;
    return h;
}

uint64_t systemWallMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

bool anyMlat(const Aircraft& a) {
    const DataValidity* v[] = {&a.callsign_valid,    &a.alt_baro_valid,     &a.alt_geom_valid,
                               &a.gs_valid,          &a.ias_valid,          &a.tas_valid,
                               &a.mach_valid,        &a.track_valid,        &a.track_rate_valid,
                               &a.roll_valid,        &a.mag_heading_valid,  &a.true_heading_valid,
                               &a.baro_rate_valid,   &a.geom_rate_valid,    &a.squawk_valid,
                               &a.emergency_valid,   &a.nav_qnh_valid,      &a.nav_altitude_mcp_valid,
                               &a.nav_altitude_fms_valid, &a.nav_heading_valid, &a.nav_modes_valid,
                               &a.position_valid,    &a.nic_baro_valid,     &a.nac_p_valid,
                               &a.nac_v_valid,       &a.sil_valid,          &a.gva_valid,
                               &a.sda_valid};
    for (const DataValidity* p : v)
        if (p->source == DS_MLAT) return true;
    return false;
}

}  // namespace

bool select_isRecent(const DataValidity& v, uint64_t now) { return v.updated >= now || now - v.updated <= 3000; }

bool select_isUnexpired(const DataValidity& v, uint64_t now) { return now < v.expires; }

bool velmor_selectAircraft(Aircraft& a, const SelectClock& clock, const SelectorSettings& settings,
                           FlightItem& up, FlightItem& kx, Cat021Values* cat021) {
    const uint64_t now = clock.now;
    const uint64_t sec = clock.sec;
    EmittedState& es = a.emitted_state;
    const uint32_t addr = a.addr;
    auto ok = [&](const DataValidity& v) { return hasSource(v) && select_isUnexpired(v, now); };
    auto okRecent = [&](const DataValidity& v) { return hasSource(v) && select_isRecent(v, now); };

    up = FlightItem{};
    kx = FlightItem{};
    up.timestamp = kx.timestamp = clock.wall_ms;
    Cat021Values cv;

    bool force_send = false;
    bool send_item = false;

    // The plain rows: a recent value is sent when it changed or its resend interval passed.
    auto resendValue = [&](const DataValidity& v, float value, float& kept, uint64_t& keptTime, int interval,
                           bool& has, double& out, const char* name, const char* field) {
        if (!okRecent(v)) return;
        if (intervalPassed(sec, keptTime, static_cast<uint64_t>(interval)) || value != kept) {
            kept = value;
            keptTime = sec;
            has = true;
            out = value;
            SLOG(2, "[%06X] Sending %s...%.2f", addr, name, static_cast<double>(value));
            send_item = true;
        } else {
            SLOG(2,
                 "[%06X] %s is the same for less than %d seconds, will NOT send anything (b->%s: %.2f, "
                 "emitted_%s: %.2f).",
                 addr, name, interval, field, static_cast<double>(value), field, static_cast<double>(kept));
        }
    };

    // --- address and the force rules ---
    if (addr & kNonIcao) {
        SLOG(5, "Invalid ICAO code.");
    } else {
        up.has_addr = kx.has_addr = true;
        up.addr = kx.addr = static_cast<int32_t>(addr);
        cv.has_address = true;
        cv.address = addr & 0xFFFFFF;

        if (ok(a.gs_valid) && a.gs <= 50.0f) {
            SLOG(2, "[%06X, Callsign '%s'] Speed <= 50, force send.", addr, a.callsign);
            force_send = true;
        }
        if (ok(a.alt_geom_valid) && a.alt_geom <= 3000) {
            SLOG(2, "[%06X, Callsign '%s'] Altitude (geometric) <= 3000, force send.", addr, a.callsign);
            force_send = true;
        } else if (ok(a.alt_baro_valid) && a.alt_baro <= 3000) {
            SLOG(2, "[%06X, Callsign '%s'] Altitude (barometric) < 3000, force send.", addr, a.callsign);
            force_send = true;
        }
        if (a.airground_valid.source > DS_MODE_S && select_isUnexpired(a.airground_valid, now) &&
            a.airground == AIRGROUND_GROUND) {
            SLOG(2, "[%06X, Callsign '%s'] Airborne = GROUND, force send. Altitude (baro): %d, Altitude (geom): %d",
                 addr, a.callsign, a.alt_baro, a.alt_geom);
            force_send = true;
        }
        // Only climbs count: a steep climb near the ground is what the aggregator must
        // not miss; descents are slow enough with the normal intervals.
        const bool geomClimb = ok(a.geom_rate_valid) && a.geom_rate > 999;
        const bool baroClimb = !geomClimb && ok(a.baro_rate_valid) && a.baro_rate > 999;
        if (geomClimb || baroClimb) {
            const char* rate = geomClimb ? "Geometric" : "Baro";
            if (ok(a.alt_geom_valid) && a.alt_geom <= 10000) {
                SLOG(2, "[%06X, Callsign '%s'] %s rate > 1000 and altitude (geom) < 7000, force send.", addr,
                     a.callsign, rate);
                force_send = true;
            } else if (ok(a.alt_baro_valid) && a.alt_baro <= 10000) {
                SLOG(2, "[%06X, Callsign '%s'] %s rate > 1000 and altitude (baro) < 7000, force send.", addr,
                     a.callsign, rate);
                force_send = true;
            }
        }
    }

    // --- callsign: travels with the item, never queues it by itself ---
    if (okRecent(a.callsign_valid)) {
        if (intervalPassed(sec, es.callsign_time, 60) || std::strncmp(a.callsign, es.callsign, 8) != 0 ||
            force_send) {
            std::memset(es.callsign, 0, sizeof es.callsign);
            std::memcpy(es.callsign, a.callsign, strnlen(a.callsign, 8));
            es.callsign_time = sec;
            std::memcpy(up.callsign, es.callsign, sizeof up.callsign);
            std::memcpy(kx.callsign, es.callsign, sizeof kx.callsign);
            up.has_callsign = kx.has_callsign = true;
            cv.has_callsign = true;
            std::memcpy(cv.callsign, es.callsign, sizeof cv.callsign);
        } else {
            SLOG(2, "[%06X] Callsign is the same for less than %d seconds, will NOT send anything (%d).", addr, 60,
                 elapsed(sec, es.callsign_time));
        }
    }
    SLOG(2, "[%06X] Callsign: '%s'.", addr, a.callsign);

    // --- ground state, or the altitudes ---
    auto markAirborne = [&](int altitude) {
        if (altitude > 0 && (es.airborne != 1 || intervalPassed(sec, es.airborne_time, 180) || force_send)) {
            es.airborne = 1;
            es.airborne_time = sec;
            up.has_airborne = kx.has_airborne = true;
            up.airborne = kx.airborne = true;
        }
    };
    if (a.airground_valid.source > DS_MODE_S && select_isUnexpired(a.airground_valid, now) &&
        a.airground == AIRGROUND_GROUND) {
        if (intervalPassed(sec, es.airborne_time, 180) || es.airborne != 0 || force_send) {
            es.airborne = 0;
            es.airborne_time = sec;
            up.has_airborne = kx.has_airborne = true;
            up.airborne = kx.airborne = false;
            SLOG(2, "[%06X] ******* Sending Airborne .", addr);
            send_item = true;
        } else {
            SLOG(2, "[%06X] Airborne is the same for less than %d seconds, will NOT send anything (%d).", addr, 180,
                 elapsed(sec, es.airborne_time));
            send_item = false;
        }
    } else {
        send_item = false;
        if (settings.use_gnss == 1 && ok(a.alt_geom_valid) && select_isRecent(a.alt_geom_valid, now)) {
            cv.has_alt_geom = true;
            cv.alt_geom = a.alt_geom;
            if (intervalPassed(sec, es.alt_geom_time, 60) || a.alt_geom != es.alt_geom || force_send) {
                es.alt_geom = a.alt_geom;
                es.alt_geom_time = sec;
                up.has_altitude_geo = kx.has_altitude_geo = true;
                up.altitude_geo = kx.altitude_geo = a.alt_geom;
                SLOG(2, "[%06X] Sending altitude_geom...%d", addr, a.alt_geom);
                send_item = true;
                markAirborne(a.alt_geom);
            } else {
                SLOG(2, "[%06X] Altitude (geom) is the same for less than %d seconds, will NOT send anything (%d).",
                     addr, 60, elapsed(sec, es.alt_geom_time));
            }
        }
        if (ok(a.alt_baro_valid) && select_isRecent(a.alt_baro_valid, now)) {
            cv.has_alt_baro = true;
            cv.alt_baro = a.alt_baro;
            if (intervalPassed(sec, es.alt_baro_time, 60) || a.alt_baro != es.alt_baro || force_send) {
                es.alt_baro = a.alt_baro;
                es.alt_baro_time = sec;
                up.has_altitude = kx.has_altitude = true;
                up.altitude = kx.altitude = a.alt_baro;
                SLOG(2, "[%06X] Sending altitude_baro...%d", addr, a.alt_baro);
                send_item = true;
                markAirborne(a.alt_baro);
            } else {
                SLOG(2, "[%06X] Altitude (baro) is the same for less than %d seconds, will NOT send anything (%d).",
                     addr, 60, elapsed(sec, es.alt_baro_time));
            }
        }
    }

    // --- position: sent on every pass while recent ---
    if (okRecent(a.position_valid) && select_isUnexpired(a.position_valid, now)) {
        up.has_position = kx.has_position = true;
        up.latitude = kx.latitude = a.lat;
        up.longitude = kx.longitude = a.lon;
        send_item = true;
        cv.has_position = true;
        cv.lat = a.lat;
        cv.lon = a.lon;
        if (intervalPassed(sec, es.pos_nic_time, 180) || a.pos_nic != es.pos_nic || force_send) {
            es.pos_nic = a.pos_nic;
            es.pos_nic_time = sec;
            up.has_pos_nic = true;
            up.pos_nic = a.pos_nic;
        }
    }

    // --- magnetic heading: bookkeeping first, items only while unexpired ---
    if (okRecent(a.mag_heading_valid)) {
        cv.has_mag_heading = true;
        cv.mag_heading = a.mag_heading;
        const float kept = a.mag_heading / 10;
        if (intervalPassed(sec, es.mag_heading_time, 60) || kept != es.mag_heading) {
            es.mag_heading = kept;
            es.mag_heading_time = sec;
            if (select_isUnexpired(a.mag_heading_valid, now)) {
                up.has_heading_full = true;
                up.heading_full = a.mag_heading;
                kx.has_heading = true;
                kx.heading = static_cast<int32_t>(a.mag_heading / 10);
                SLOG(2, "[%06X] Sending heading (mag)...%d", addr, static_cast<int>(a.mag_heading));
                send_item = true;
            }
        } else {
            SLOG(2, "[%06X] Heading (mag) is the same for less than %d seconds, will NOT send anything.", addr, 60);
        }
    }

    // --- weather from what the aircraft says about itself ---
    if (okRecent(a.temperature_valid) && select_isUnexpired(a.temperature_valid, now))
        SLOG(1, "[%06X] Temperature (MRAR): %.2f", addr, static_cast<double>(a.temperature));
    if (okRecent(a.wind_valid) && select_isUnexpired(a.wind_valid, now))
        SLOG(1, "[%06X] Wind Dir and Speed (MRAR): '%.2f' - '%.2f'", addr, static_cast<double>(a.wind_dir),
             static_cast<double>(a.wind_speed));
    {
        const bool machOk = ok(a.mach_valid), iasOk = ok(a.ias_valid), altOk = ok(a.alt_baro_valid),
                   tasOk = ok(a.tas_valid);
        if (!(machOk && iasOk && altOk && tasOk)) {
            SLOG(3,
                 "[%06X] missing parameters for temperature calculation: mach_valid: %d; ias_valid: %d; "
                 "altitude_baro_valid: %d; tas_valid: %d",
                 addr, machOk, iasOk, altOk, tasOk);
        } else if (!(up.has_altitude && up.has_position && up.has_heading_full)) {
            SLOG(3,
                 "[%06X] missing parameters for wind calculation: altitude_set: %d; altitude_set: %d; "
                 "position_set: %d; heading_set: %d;",
                 addr, up.has_altitude, up.has_altitude_geo, up.has_position, up.has_heading_full);
        } else {
            const float kelvin = weather::airTemperature(a.alt_baro, a.mach, a.ias, a.tas);
            if (weather::temperatureInRange(kelvin)) {
                const int16_t c = static_cast<int16_t>(weather::temperatureCelsius(kelvin));
                if (intervalPassed(sec, es.temperature_time, 180) || c != es.temperature) {
                    es.temperature = c;
                    es.temperature_time = sec;
                    up.has_temperature = true;
                    up.temperature = c;
                    SLOG(2, "[%06X] Sending Weather: Air temp: %.3f K (%.3f C); ", addr, static_cast<double>(kelvin),
                         static_cast<double>(kelvin - 273.15f));
                    send_item = true;
                } else {
                    SLOG(2, "[%06X] Weather temperature is the same for less than %d seconds, will NOT send anything.",
                         addr, 180);
                }
            }
            const weather::Wind w = weather::deriveWind(a.alt_baro, up.latitude, up.longitude, clock.year,
                                                        a.mag_heading, a.tas, a.gs, a.track);
            const int16_t dir = weather::windDirTens(w);
            const int16_t speed = weather::windSpeedKnots(w);
            if (intervalPassed(sec, es.wind_time, 180) || dir != es.wind_dir || speed != es.wind_speed) {
                es.wind_dir = dir;
                es.wind_speed = speed;
                es.wind_time = sec;
                up.has_wind_dir = up.has_wind_speed = true;
                up.wind_dir = dir;
                up.wind_speed = speed;
                SLOG(2, "[%06X] Sending Weather: wind speed: %.3f m/s; wind angle: %.3f degrees. Components: %.3f,%.3f",
                     addr, static_cast<double>(w.speed), static_cast<double>(w.direction),
                     static_cast<double>(w.east), static_cast<double>(w.north));
                send_item = true;
            } else {
                SLOG(2, "[%06X] Weather is the same for less than %d seconds, will NOT send anything.", addr, 180);
            }
        }
    }

    // --- ground speed: bookkeeping first, items only while unexpired ---
    if (okRecent(a.gs_valid)) {
        const float kept = a.gs / 10;
        if (intervalPassed(sec, es.gs_time, 60) || kept != es.gs || force_send) {
            es.gs = kept;
            es.gs_time = sec;
            if (select_isUnexpired(a.gs_valid, now)) {
                up.has_gnd_speed_full = true;
                up.gnd_speed_full = a.gs;
                kx.has_gnd_speed = true;
                kx.gnd_speed = static_cast<int32_t>(a.gs / 10);
                SLOG(2, "[%06X] Sending ground speed...%.0f", addr, static_cast<double>(a.gs));
                send_item = true;
            }
        } else {
            SLOG(2,
                 "[%06X] Gnd_speed is the same for less than %d seconds, will NOT send anything (b->gs: %.0f, "
                 "emitted_gs: %.0f).",
                 addr, 60, static_cast<double>(a.gs), static_cast<double>(es.gs));
        }
    }

    // --- vertical rate: geometric when allowed and valid, else barometric ---
    {
        const bool useGeom = settings.use_gnss == 1 && ok(a.geom_rate_valid);
        const bool useBaro = !useGeom && ok(a.baro_rate_valid) && select_isRecent(a.baro_rate_valid, now);
        if ((useGeom && select_isRecent(a.geom_rate_valid, now)) || useBaro) {
            const int rate = useGeom ? a.geom_rate : a.baro_rate;
            const int kept = rate / 10;
            int& keptValue = useGeom ? es.geom_rate : es.baro_rate;
            uint64_t& keptTime = useGeom ? es.geom_rate_time : es.baro_rate_time;
            const char* name = useGeom ? "geom" : "baro";
            if (intervalPassed(sec, keptTime, 60) || kept != keptValue || force_send) {
                keptValue = kept;
                keptTime = sec;
                up.has_vert_rate_full = true;
                up.vert_rate_full = rate;
                kx.has_vert_rate = true;
                kx.vert_rate = kept;
                SLOG(2, "[%06X] Sending vertical rate %s...%d", addr, name, rate);
                send_item = true;
            } else {
                SLOG(2,
                     "[%06X] %s_rate is the same for less than %d seconds, will NOT send anything (b->%s_rate: %d, "
                     "emitted_%s_rate: %d).",
                     addr, name, 60, name, rate, name, keptValue);
            }
        }
    }

    // --- squawk ---
    if (okRecent(a.squawk_valid) && select_isUnexpired(a.squawk_valid, now)) {
        if (intervalPassed(sec, es.squawk_time, 120) || a.squawk != es.squawk) {
            es.squawk = a.squawk;
            es.squawk_time = sec;
            up.has_squawk = kx.has_squawk = true;
            up.squawk = kx.squawk = static_cast<int32_t>(a.squawk);
            SLOG(2, "[%06X] Sending sqawk...%u", addr, a.squawk);
            send_item = true;
        } else {
            SLOG(2,
                 "[%06X] squawk is the same for less than %d seconds, will NOT send anything (b->squawk: %u, "
                 "emitted_squawk: %u).",
                 addr, 120, a.squawk, es.squawk);
        }
    }

    // --- indicated airspeed ---
    if (okRecent(a.ias_valid)) {
        const unsigned kept = a.ias / 10;
        if (intervalPassed(sec, es.ias_time, 60) || kept != es.ias) {
            es.ias = kept;
            es.ias_time = sec;
            up.has_ias_full = true;
            up.ias_full = a.ias;
            kx.has_ias = true;
            kx.ias = static_cast<int32_t>(kept);
            SLOG(2, "[%06X] Sending IAS...%u", addr, a.ias);
            send_item = true;
        } else {
            SLOG(2,
                 "[%06X] ias is the same for less than %d seconds, will NOT send anything (b->ias: %u, emitted_ias: "
                 "%u).",
                 addr, 60, a.ias, es.ias);
        }
    }

    // --- MLAT marker: on every pass, never queues by itself ---
    if (anyMlat(a)) {
        up.has_is_mlat = true;
        up.is_mlat = true;
    }

    // --- navigation values: travel only with an item queued for something else ---
    if (okRecent(a.nav_modes_valid)) {
        if (intervalPassed(sec, es.nav_modes_time, 180) || a.nav_modes != es.nav_modes) {
            es.nav_modes = a.nav_modes;
            es.nav_modes_time = sec;
            const unsigned m = a.nav_modes;
            if (m & NAV_MODE_AUTOPILOT) {
                SLOG(3, "HEX: %06X, AutoPilot: ON", addr);
                up.nav_modes_autopilot = true;
            }
            if (m & NAV_MODE_VNAV) {
                SLOG(3, "HEX: %06X, VNAV: ON", addr);
                up.nav_modes_vnav = true;
            }
            if (m & NAV_MODE_ALT_HOLD) {
                SLOG(3, "HEX: %06X, AltitudeHold: ON", addr);
                up.nav_modes_alt_hold = true;
            }
            if (m & NAV_MODE_APPROACH) {
                SLOG(3, "HEX: %06X, Aproach: ON", addr);
                up.nav_modes_approach = true;
            }
            if (m & NAV_MODE_LNAV) {
                SLOG(3, "HEX: %06X, LNAV: ON", addr);
                up.nav_modes_lnav = true;
            }
            if (m & NAV_MODE_TCAS) {
                SLOG(3, "HEX: %06X, TCAS: ON", addr);
                up.nav_modes_tcas = true;
            }
            SLOG(2, "[%06X] Sending navigation modes", addr);
        } else {
            SLOG(2, "[%06X] nav_modes is the same for less than %d seconds, will NOT send anything (nav_modes).", addr,
                 180);
        }
    }
    if (okRecent(a.nav_altitude_fms_valid) && a.nav_altitude_fms > 999) {
        const unsigned v = static_cast<unsigned>(a.nav_altitude_fms);
        if (intervalPassed(sec, es.nav_altitude_fms_time, 180) || v != es.nav_altitude_fms) {
            es.nav_altitude_fms = v;
            es.nav_altitude_fms_time = sec;
            up.has_nav_altitude_fms = true;
            up.nav_altitude_fms = a.nav_altitude_fms;
            SLOG(2, "[%06X] Sending nav_altitude_fms: %u!", addr, v);
        } else {
            SLOG(2, "[%06X] nav_altitude_fms is the same for less than %d seconds, will NOT send anything.", addr, 180);
        }
    }
    if (okRecent(a.nav_altitude_mcp_valid) && a.nav_altitude_mcp > 999) {
        const unsigned v = static_cast<unsigned>(a.nav_altitude_mcp);
        if (intervalPassed(sec, es.nav_altitude_mcp_time, 180) || v != es.nav_altitude_mcp) {
            es.nav_altitude_mcp = v;
            es.nav_altitude_mcp_time = sec;
            up.has_nav_altitude_mcp = true;
            up.nav_altitude_mcp = a.nav_altitude_mcp;
            SLOG(2, "[%06X] Sending nav_altitude_mcp: %u!", addr, v);
        } else {
            SLOG(2, "[%06X] nav_altitude_mcp is the same for less than %d seconds, will NOT send anything.", addr, 180);
        }
    }
    if (okRecent(a.nav_altitude_src_valid) &&
        (a.nav_altitude_src == NAV_ALT_AIRCRAFT || a.nav_altitude_src == NAV_ALT_MCP ||
         a.nav_altitude_src == NAV_ALT_FMS)) {
        up.has_nav_altitude_src = true;
        up.nav_altitude_src = a.nav_altitude_src;
        up.nav_altitude_src_mask = 1u << (static_cast<unsigned>(a.nav_altitude_src) + 5);
    }
    if (okRecent(a.nav_qnh_valid)) {
        if (intervalPassed(sec, es.nav_qnh_time, 180) || a.nav_qnh != es.nav_qnh) {
            es.nav_qnh = a.nav_qnh;
            es.nav_qnh_time = sec;
            up.has_nav_qnh = true;
            up.nav_qnh = static_cast<int32_t>(a.nav_qnh);
            SLOG(2, "[%06X] Sending NAV QNH Set: %.2f (%d)", addr, static_cast<double>(a.nav_qnh), up.nav_qnh);
        } else {
            SLOG(2, "[%06X] nav_qnh is the same for less than %d seconds, will NOT send anything (%d).", addr, 180,
                 elapsed(sec, es.nav_qnh_time));
        }
    }
    if (okRecent(a.nav_heading_valid) && static_cast<int>(a.nav_heading) != 0) {
        up.has_nav_heading = true;
        up.nav_heading = static_cast<int32_t>(a.nav_heading);
        SLOG(2, "HEX: %06X, NAV Heading Set: %.2f (%d)", addr, static_cast<double>(a.nav_heading), up.nav_heading);
    }

    // --- accuracy and integrity ---
    if (ok(a.nic_baro_valid) &&
        (intervalPassed(sec, es.nic_baro_time, 180) || static_cast<int>(a.nic_baro) != es.nic_baro || force_send)) {
        es.nic_baro = static_cast<int>(a.nic_baro);
        es.nic_baro_time = sec;
        up.has_nic_baro = true;
        up.nic_baro = a.nic_baro != 0;
        send_item = true;
    }
    if (ok(a.nac_p_valid) &&
        (intervalPassed(sec, es.nac_p_time, 180) || static_cast<int>(a.nac_p) != es.nac_p || force_send)) {
        es.nac_p = static_cast<int>(a.nac_p);
        es.nac_p_time = sec;
        up.has_nac_p = true;
        up.nac_p = a.nac_p;
        send_item = true;
    }
    if (ok(a.nac_v_valid) &&
        (intervalPassed(sec, es.nac_v_time, 180) || static_cast<int>(a.nac_v) != es.nac_v || force_send)) {
        es.nac_v = static_cast<int>(a.nac_v);
        es.nac_v_time = sec;
        up.has_nac_v = true;
        up.nac_v = a.nac_v;
        send_item = true;
    }
    if (ok(a.sil_valid) && (intervalPassed(sec, es.sil_time, 180) || static_cast<int>(a.sil) != es.sil || force_send)) {
        es.sil = static_cast<int>(a.sil);
        es.sil_time = sec;
        up.has_sil = up.has_sil_type = true;
        up.sil = a.sil;
        up.sil_type = a.sil_type;
        send_item = true;
    }

    // --- speeds, angles ---
    if (okRecent(a.tas_valid)) {
        if (select_isUnexpired(a.tas_valid, now)) {
            cv.has_tas = true;
            cv.tas = a.tas;
        }
        if (intervalPassed(sec, es.tas_time, 60) || a.tas != es.tas) {
            es.tas = a.tas;
            es.tas_time = sec;
            up.has_tas = true;
            up.tas = a.tas;
            SLOG(2, "[%06X] Sending TAS...%u", addr, a.tas);
            send_item = true;
        } else {
            SLOG(2,
                 "[%06X] TAS is the same for less than %d seconds, will NOT send anything (b->tas: %u, emitted_tas: "
                 "%u).",
                 addr, 60, a.tas, es.tas);
        }
    }
    resendValue(a.track_valid, a.track, es.track, es.track_time, 60, up.has_track, up.track, "TRACK", "track");
    resendValue(a.true_heading_valid, a.true_heading, es.true_heading, es.true_heading_time, 60,
                up.has_true_heading, up.true_heading, "True Heading", "true_heading");

    // --- meteorological route report ---
    if (okRecent(a.wind_valid)) {
        if (intervalPassed(sec, es.mrar_wind_time, 180) || a.wind_speed != es.mrar_wind_speed) {
            es.mrar_wind_speed = a.wind_speed;
            es.mrar_wind_time = sec;
            up.has_mrar_wind_speed = up.has_mrar_wind_dir = true;
            up.mrar_wind_speed = a.wind_speed;
            up.mrar_wind_dir = a.wind_dir;
            SLOG(2, "[%06X] Sending MRAR Wind...Speed: %.2f, dir: %.2f", addr, static_cast<double>(a.wind_speed),
                 static_cast<double>(a.wind_dir));
            send_item = true;
        } else {
            SLOG(2,
                 "[%06X] MRAR Wind is the same for less than %d seconds, will NOT send anything (b->wind_speed: %.2f, "
                 "emitted_wind_speed: %.2f).",
                 addr, 180, static_cast<double>(a.wind_speed), static_cast<double>(es.mrar_wind_speed));
        }
    }
    resendValue(a.pressure_valid, a.pressure, es.mrar_pressure, es.mrar_pressure_time, 180,
                up.has_mrar_pressure, up.mrar_pressure, "MRAR Pressure", "pressure");
    resendValue(a.temperature_valid, a.temperature, es.mrar_temperature, es.mrar_temperature_time, 180,
                up.has_mrar_temperature, up.mrar_temperature, "MRAR Temperature", "temperature");
    // The tracker keeps humidity under its own validity: judging it by the temperature's
    // would send a humidity of 0 for reports that never carried one.
    resendValue(a.humidity_valid, a.humidity, es.mrar_humidity, es.mrar_humidity_time, 180,
                up.has_mrar_humidity, up.mrar_humidity, "MRAR Humidity", "humidity");
    if (okRecent(a.turbulence_valid)) {
        const int t = static_cast<int>(a.turbulence);
        if (intervalPassed(sec, es.mrar_turbulence_time, 180) || t != es.mrar_turbulence) {
            es.mrar_turbulence = t;
            es.mrar_turbulence_time = sec;
            up.has_mrar_turbulence = true;
            up.mrar_turbulence = t;
            SLOG(2, "[%06X] Sending MRAR Turbulence...%.2f", addr, static_cast<double>(t));
            send_item = true;
        } else {
            SLOG(2,
                 "[%06X] MRAR Turbulence is the same for less than %d seconds, will NOT send anything "
                 "(b->turbulence: %d, emitted_turbulence: %d).",
                 addr, 180, t, es.mrar_turbulence);
        }
    }

    // --- versions (no validity: -1 means none known) ---
    struct VersionRule {
        int value;
        int& kept;
        uint64_t& time;
        bool& has;
        int32_t& out;
        const char* name;
        const char* field;
    };
    VersionRule versions[] = {
        {a.adsb_version, es.adsb_version, es.adsb_version_time, up.has_adsb_version, up.adsb_version, "ADS-B", "adsb"},
        {a.adsr_version, es.adsr_version, es.adsr_version_time, up.has_adsr_version, up.adsr_version, "ADS-R", "adsr"},
        {a.tisb_version, es.tisb_version, es.tisb_version_time, up.has_tisb_version, up.tisb_version, "TIS-B", "tisb"},
    };
    for (VersionRule& v : versions) {
        if (v.value == -1) continue;
        if (intervalPassed(sec, v.time, 180) || v.value != v.kept) {
            v.kept = v.value;
            v.time = sec;
            v.has = true;
            v.out = v.value;
            SLOG(2, "[%06X] Sending %s Version...%d", addr, v.name, v.value);
            send_item = true;
        } else {
            SLOG(2,
                 "[%06X] %s Version is the same for less than %d seconds, will NOT send anything (b->%s_version: %d, "
                 "emitted_%s_version: %d).",
                 addr, v.name, 180, v.field, v.value, v.field, v.kept);
        }
    }

    resendValue(a.roll_valid, a.roll, es.roll, es.roll_time, 60, up.has_roll, up.roll, "Roll", "roll");

    if (cat021) *cat021 = cv;

    if (send_item) {
        SLOG(12,
             "[Lat:%8.05f,Lon:%8.05f]Hex:%06x CLS:%s HDG:%d ALT:%d GSD:%d VR:%d SQW:%04x IAS:%d AIRBRN: %d",
             kx.latitude, kx.longitude, static_cast<unsigned>(kx.addr), kx.callsign, kx.heading * 10, kx.altitude,
             kx.gnd_speed * 10, kx.vert_rate * 10, static_cast<unsigned>(kx.squawk), kx.ias * 10, kx.airborne ? 1 : 0);
        up.kind = kx.kind = 5;
    }
    return send_item;
}

void select_setCat021Output(Cat021Output output) {
    std::lock_guard<std::mutex> l(cat021Hook().mutex);
    cat021Hook().output = std::move(output);
}

size_t velmor_preparePass(const SelectorSettings& settings, const std::function<uint64_t()>& wallMs) {
    Cat021Output cat021Output;
    {
        std::lock_guard<std::mutex> l(cat021Hook().mutex);
        cat021Output = cat021Hook().output;
    }
    std::vector<Cat021Values> cat021;  // of the queued aircraft, newest first
    std::forward_list<FlightItem> ups, kxs;  // newest first, as the walk goes
    auto upTail = ups.before_begin();
    auto kxTail = kxs.before_begin();
    size_t queued = 0;
    // The per-aircraft trace lines wait until the guard is released: writing them under
    // it would hold up the decoder for as long as the console or log file takes.
    LogDeferral deferredLines;
    {
        TrackReadGuard guard;
        const uint64_t now = track_now();
        uint64_t yearSec = 0;
        double year = 0;
        for (const Aircraft* ca = track_head(); ca; ca = ca->next) {
            // emitted_state is this thread's own part of the record; the guard keeps the
            // tracker from freeing it under us.
            Aircraft& a = const_cast<Aircraft&>(*ca);
            SelectClock clock;
            clock.now = now;
            clock.wall_ms = wallMs();
            clock.sec = clock.wall_ms / 1000;
            if (clock.sec != yearSec || year == 0) {
                yearSec = clock.sec;
                year = weather::decimalYear(static_cast<std::time_t>(clock.sec));
            }
            clock.year = year;
            FlightItem up, kx;
            Cat021Values cv;
            if (velmor_selectAircraft(a, clock, settings, up, kx, cat021Output ? &cv : nullptr)) {
                if (cat021Output) cat021.push_back(cv);
                // The walk is newest first; appending keeps that order in the queues.
                upTail = ups.insert_after(upTail, std::move(up));
                kxTail = kxs.insert_after(kxTail, std::move(kx));
                ++queued;
            }
        }
    }
    deferredLines.flush();
    if (queued == 0) return 0;
    {
        // Both lists reach their queues under both locks, so a consumer sees a whole pass
        // or none of it; the lock order is upload_queue, then kxln_queue.
        FlightQueue& uq = upload_queue();
        FlightQueue& kq = kxln_queue();
        std::lock_guard<std::mutex> ul(uq.mutex);
        std::lock_guard<std::mutex> kl(kq.mutex);
        uq.items.splice_after(uq.items.before_begin(), ups);
        kq.items.splice_after(kq.items.before_begin(), kxs);
        // Without a KXLN sender (a build or test without the channel) the copies are
        // freed unsent in the same pass instead of piling up.
        if (!kxln_consumerPresent()) kq.items.clear();
    }
    // The ASTERIX datagrams go out after the locks are released.
    if (cat021Output) cat021Output(cat021);
    return queued;
}

SelectorSettings select_settingsFromConfig() {
    SelectorSettings s;
    s.use_gnss = feeder_config().use_gnss;
    return s;
}

void velmor_prepareData() {
    while (!stop_requested()) {
        velmor_preparePass(select_settingsFromConfig(), systemWallMs);
        stop_sleep(std::chrono::seconds(3));
    }
    log_debug(kTag, 1, "Exited prepareData Successfull!\n");
}
