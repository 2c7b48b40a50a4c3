/*
 * Turns the CPR coordinates of a position message into latitude and longitude and decides whether
 * the aircraft's track may move there. positionUpdate tries globalDecode when the aircraft holds a
 * matching odd and even half, and falls back to relativeDecode, which needs one half and a known
 * reference point. Candidates pass range and speed checks, then acceptFieldUpdate, and only then
 * reach the message and the aircraft through storePosition. The pair is read from the aircraft
 * record, so the message's own half, nic and rc must be stored there before the call. Outcomes are
 * counted in the shared receiver statistics, and distances to the receiver use a per-thread cached
 * station point.
 */
#include "modes/position.h"

#include <algorithm>
#include <cmath>

#include "modes/aircraft.h"
#include "modes/cpr.h"
#include "modes/decode.h"
#include "modes/stats.h"
#include "modes/validity.h"

namespace {

constexpr double kMaxRangeLimit = 666720;  // 360 NM: beyond this CPR becomes ambiguous
constexpr double kHalfRange = 333360;      // 180 NM

// Whether a new integrity (nic, rc) is no better than the aircraft's current one; only
// then must the new position be reachable from the old.
bool noBetterThanCurrent(const Aircraft* a, unsigned nic, unsigned rc) {
    if (nic > a->pos_nic) return false;
    // A radius of 0 means unknown and ranks as worst. With equal nic and a current radius of 186,
    // a new 75 is better and returns false, while 371 or 0 returns true.
    if (a->pos_rc == 0) return rc == 0;
    return rc == 0 || rc >= a->pos_rc;
}

// Only the sources are cleared: the old coordinates, nic and rc stay in the record, so readers
// must consult the validity before using them.
void invalidatePositions(Aircraft* a) {
    a->cpr_odd_valid.source = DS_INVALID;
    a->cpr_even_valid.source = DS_INVALID;
    a->position_valid.source = DS_INVALID;
}

// Call only after acceptFieldUpdate has let the position through; the message and the aircraft
// then carry the same values.
void storePosition(ModesMessage* mm, Aircraft* a, double lat, double lon, unsigned nic, unsigned rc) {
    mm->cpr_decoded = 1;
    mm->decoded_lat = lat;
    mm->decoded_lon = lon;
    mm->decoded_nic = nic;
    mm->decoded_rc = rc;
    a->lat = lat;
    a->lon = lon;
    a->pos_nic = nic;
    a->pos_rc = rc;
}

// Done is final even when the position was rejected; TryRelative means the pair gave no verdict
// and a single half may still do.
enum class Global { Done, TryRelative };

// A result judged wrong (inconsistent pair, out of range, too fast) drops both halves and the
// current position, so tracking restarts from new data. A pair that merely yields nothing leaves
// them alone.
Global globalDecode(ModesMessage* mm, Aircraft* a, bool surface, uint64_t now) {
    ReceiverStats& s = stats_current();
    const ModesSettings& set = modesSettings();

    // The fix is only as good as its weaker half: nic 8 and 7 give 7, radii 186 and 371 give 371.
    // An unknown radius (0) must be handled apart, since max would hide it.
    const unsigned nic = std::min(a->cpr_odd_nic, a->cpr_even_nic);
    const unsigned rc = (a->cpr_odd_rc == 0 || a->cpr_even_rc == 0) ? 0 : std::max(a->cpr_odd_rc, a->cpr_even_rc);
    const bool have_pos = trackDataValid(a->position_valid, now);

    double lat = 0, lon = 0;
    int res;
    if (surface) {
        double reflat, reflon;
        // Surface CPR repeats every 90 degrees, so a nearby reference has to pick the right
        // solution. The aircraft's own last position is preferred to the station. With neither,
        // relativeDecode skips the surface message as well.
        if (have_pos) {
            reflat = a->lat;
            reflon = a->lon;
        } else if (set.station_valid) {
            reflat = set.station_lat;
            reflon = set.station_lon;
        } else {
            s.cpr_global_skipped++;
            return Global::TryRelative;
        }
        res = cprDecodeSurface(reflat, reflon, static_cast<int>(a->cpr_even_lat), static_cast<int>(a->cpr_even_lon),
                               static_cast<int>(a->cpr_odd_lat), static_cast<int>(a->cpr_odd_lon), mm->cpr_odd,
                               &lat, &lon);
    } else {
        res = cprDecodeAirborne(static_cast<int>(a->cpr_even_lat), static_cast<int>(a->cpr_even_lon),
                                static_cast<int>(a->cpr_odd_lat), static_cast<int>(a->cpr_odd_lon), mm->cpr_odd,
                                &lat, &lon);
    }

    if (res == -2) {
        s.cpr_global_bad++;
        invalidatePositions(a);
        return Global::Done;
    }
    if (res < 0) {
        s.cpr_global_skipped++;
        return Global::TryRelative;
    }

    // A max_range of 0 or less turns this check off, as does an unset station position.
    if (set.max_range > 0 && set.station_valid &&
        beyondStationRange(lat, lon, set.max_range)) {
        s.cpr_global_range++;
        s.cpr_global_bad++;
        invalidatePositions(a);
        return Global::Done;
    }

    // A report with better integrity may jump, because the old position may be the one in error.
    // Multilateration results are exempt here, though not in relativeDecode.
    if (mm->source != DS_MLAT && have_pos && noBetterThanCurrent(a, nic, rc) &&
        !positionSpeedCheck(a, surface, lat, lon, now)) {
        s.cpr_global_speed++;
        s.cpr_global_bad++;
        invalidatePositions(a);
        return Global::Done;
    }

    // Comes after the speed check, which still needs the time of the previous position. A refusal
    // keeps that position and does not lead to a relative attempt.
    if (!acceptFieldUpdate(&a->position_valid, mm->source, now)) {
        s.cpr_global_skipped++;
        return Global::Done;
    }
    s.cpr_global_ok++;
    storePosition(mm, a, lat, lon, nic, rc);
    return Global::Done;
}

// Takes the coordinates from the message but their nic and rc from the aircraft's matching half.
// Failures here only count and return; unlike globalDecode they never invalidate the track.
void relativeDecode(ModesMessage* mm, Aircraft* a, bool surface, uint64_t now) {
    ReceiverStats& s = stats_current();
    const ModesSettings& set = modesSettings();

    unsigned nic = mm->cpr_odd ? a->cpr_odd_nic : a->cpr_even_nic;
    unsigned rc = mm->cpr_odd ? a->cpr_odd_rc : a->cpr_even_rc;
    const bool have_pos = trackDataValid(a->position_valid, now);

    double reflat, reflon, range_limit;
    bool fromStation = false;
    if (have_pos) {
        reflat = a->lat;
        reflon = a->lon;
        // A position derived from the old one cannot be more certain than it: a new radius of 75
        // against a current 371 becomes 371, and an unknown on either side stays unknown. The nic
        // is capped likewise below.
        if (a->pos_rc == 0)
            rc = 0;
        else if (rc != 0)
            rc = std::max(rc, a->pos_rc);
        range_limit = 50000;
    } else if (!surface && set.station_valid) {
        // Against the receiver the decode is unambiguous only within half the zone
        // spacing of what it can hear.
        if (set.max_range <= 0 || set.max_range >= kMaxRangeLimit) {
            // With no limit, or one of 360 NM or more, no distance from the station would single
            // out one solution.
            s.cpr_local_skipped++;
            return;
        }
        // Solutions repeat about 360 NM apart. With a 300 NM range (555600 m) only 111120 m, or 60
        // NM, is left: a position farther out could equally be an audible aircraft on the opposite
        // side.
        range_limit = set.max_range <= kHalfRange ? set.max_range : kMaxRangeLimit - set.max_range;
        reflat = set.station_lat;
        reflon = set.station_lon;
        fromStation = true;
    } else {
        s.cpr_local_skipped++;
        return;
    }

    double lat = 0, lon = 0;
    if (cprDecodeRelative(reflat, reflon, static_cast<int>(mm->cpr_lat), static_cast<int>(mm->cpr_lon), mm->cpr_odd,
                          surface, &lat, &lon) != 0) {
        s.cpr_local_skipped++;
        return;
    }
    if (have_pos) nic = std::min(nic, a->pos_nic);

    if (fromStation ? beyondStationRange(lat, lon, range_limit)
                    : greatCircleMeters(reflat, reflon, lat, lon) > range_limit) {
        s.cpr_local_range++;
        s.cpr_local_skipped++;
        return;
    }
    // The capping of nic and rc above makes noBetterThanCurrent true whenever there is a position,
    // so any fix relative to the old one is speed-checked.
    if (have_pos && noBetterThanCurrent(a, nic, rc) && !positionSpeedCheck(a, surface, lat, lon, now)) {
        s.cpr_local_speed++;
        s.cpr_local_skipped++;
        return;
    }
    if (!acceptFieldUpdate(&a->position_valid, mm->source, now)) {
        s.cpr_local_skipped++;
        return;
    }
    s.cpr_local_ok++;
    mm->cpr_relative = 1;
    storePosition(mm, a, lat, lon, nic, rc);
}

}  // namespace

void positionUpdate(ModesMessage* mm, Aircraft* a) {
    ReceiverStats& s = stats_current();
    const uint64_t now = mm->sys_timestamp;
    const bool surface = mm->cpr_type == CPRTYPE_SURFACE;

    // Largest age difference between the halves, in milliseconds. A surface report without a valid
    // speed gets the shorter surface limit.
    uint64_t max_elapsed;
    if (surface) {
        s.cpr_surface++;
        // Slow taxiing aircraft move little, so an older pair still decodes correctly.
        max_elapsed = (mm->gs_valid && mm->gs_selected <= 25) ? 50000 : 25000;
    } else {
        s.cpr_airborne++;
        max_elapsed = 10000;
    }

    const DataValidity& odd = a->cpr_odd_valid;
    const DataValidity& even = a->cpr_even_valid;
    // The times are unsigned, so the smaller is taken from the larger; a plain difference would
    // wrap when the even half is newer.
    const uint64_t gap = odd.updated > even.updated ? odd.updated - even.updated : even.updated - odd.updated;
    // Halves from different sources, or one surface and one airborne, must not be combined:
    // surface and airborne CPR use different scales.
    if (trackDataValid(odd, now) && trackDataValid(even, now) && odd.source == even.source &&
        a->cpr_odd_type == a->cpr_even_type && gap <= max_elapsed) {
        if (globalDecode(mm, a, surface, now) == Global::Done) return;
    }
    relativeDecode(mm, a, surface, now);
}

// Maps the type code, the ADS-B version and the supplement bits to a nic and a containment radius
// in metres. Unlisted type codes give 0 and 0, the radius then meaning unknown.
void positionIntegrity(const ModesMessage* mm, const Aircraft* a, unsigned* nic, unsigned* rc) {
    const uint64_t now = mm->sys_timestamp;
    // The values first: they share the record's first line, their validities do not.
    const bool nic_a = a->nic_a && trackDataValid(a->nic_a_valid, now);
    const bool nic_c = a->nic_c && trackDataValid(a->nic_c_valid, now);
    // Supplement B travels in the airborne position message itself, while A and C arrive in other
    // messages and are therefore read from the aircraft, if still valid.
    const bool nic_b = mm->accuracy.nic_b_valid && mm->accuracy.nic_b;
    const int version = a->adsb_version;

    unsigned n = 0, r = 0;
    switch (mm->metype) {
    case 5: case 9: case 20:
        n = 11; r = 8;
        break;
    case 6: case 10: case 21:
        n = 10; r = 25;
        break;
    case 7:
        // Version 2 with A set and C clear gives 9 and 75 m; any other combination gives 8 and 186
        // m.
        if (version == 2) {
            const bool better = nic_a && !nic_c;
            n = better ? 9 : 8; r = better ? 75 : 186;
        } else if (version == 1) {
            n = nic_a ? 9 : 8; r = nic_a ? 75 : 186;
        } else {
            n = 8; r = 186;
        }
        break;
    case 8:
        // Other versions, and version 2 with neither bit set, keep 0 and 0.
        if (version == 2) {
            if (nic_a && nic_c) { n = 7; r = 371; }
            else if (nic_a) { n = 6; r = 556; }
            else if (nic_c) { n = 6; r = 1111; }
        }
        break;
    case 11:
        if (version == 2) {
            const bool better = nic_a && nic_b;
            n = better ? 9 : 8; r = better ? 75 : 186;
        } else if (version == 1) {
            n = nic_a ? 9 : 8; r = nic_a ? 75 : 186;
        } else {
            n = 8; r = 186;
        }
        break;
    case 12:
        n = 7; r = 371;
        break;
    case 13:
        n = 6;
        if (version == 2) {
            // The nic is 6 throughout and only the radius tells the cases apart; A without B
            // leaves it unknown.
            if (nic_b && !nic_a) r = 556;
            else if (!nic_b && !nic_a) r = 926;
            else if (nic_b && nic_a) r = 1112;
            else r = 0;
        } else if (version == 1) {
            r = nic_a ? 1112 : 926;
        } else {
            r = 926;
        }
        break;
    case 14:
        n = 5; r = 1852;
        break;
    case 15:
        n = 4; r = 3704;
        break;
    case 16:
        n = (nic_a && nic_b) ? 3 : 2;
        if (version == 2) r = (nic_a && nic_b) ? 7408 : 14816;
        else if (version == 1) r = nic_a ? 7408 : 14816;
        else r = 18520;
        break;
    case 17:
        n = 1; r = 37040;
        break;
    default:
        break;
    }
    *nic = n;
    *rc = r;
}

// Tells whether the aircraft could have flown or taxied from its stored position to the new one in
// the time since. Without a valid stored position there is nothing to contradict, so it returns
// true.
bool positionSpeedCheck(const Aircraft* a, int surface, double lat, double lon, uint64_t now) {
    if (!trackDataValid(a->position_valid, now)) return true;

    // Speed in knots, -1 when none is valid. Airspeeds are scaled up because wind can raise the
    // ground speed above them, and indicated airspeed falls well below true airspeed at altitude.
    int speed = -1;
    if (trackDataValid(a->gs_valid, now))
        speed = static_cast<int>(a->gs);
    else if (trackDataValid(a->tas_valid, now))
        speed = static_cast<int>(a->tas * 4 / 3);
    else if (trackDataValid(a->ias_valid, now))
        speed = static_cast<int>(a->ias * 2);

    double metres_per_second, base;
    if (speed >= 0) {
        // A further third of margin. A ground speed of 450 becomes 600 knots, or 308.67 m/s; 5 s
        // after the last position the airborne allowance is 6 s times that plus 500 m, 2352 m.
        int v = speed * 4 / 3;
        if (surface) {
            // The floor lets an aircraft last reported as stopped start moving; the cap keeps a
            // wrong speed from widening the surface check.
            v = std::clamp(v, 20, 150);
            base = 100;
        } else {
            v = std::max(v, 200);
            base = 500;
        }
        metres_per_second = v * 1852.0 / 3600.0;
    } else if (surface) {
        // 133 knots on the surface, and 800 knots in the air below.
        metres_per_second = 68.42111111111112;
        base = 100;
    } else {
        metres_per_second = 411.55555555555554;
        base = 500;
    }

    const uint64_t updated = a->position_valid.updated;
    // One second is added for timing slack. The comparison also keeps the unsigned subtraction
    // from wrapping when the stored time is not older than now.
    const double elapsed = updated < now ? (now - updated + 1000) / 1000.0 : 1.0;
    const double range = elapsed * metres_per_second + base;
    return greatCircleMeters(a->lat, a->lon, lat, lon) <= range;
}

namespace {

// One end of a distance, in radians with its sine and cosine.
struct GreatCirclePoint {
    double lat, lon, sinLat, cosLat;
};

GreatCirclePoint greatCirclePoint(double lat, double lon) {
    lat *= M_PI / 180.0;
    lon *= M_PI / 180.0;
    return {lat, lon, std::sin(lat), std::cos(lat)};
}

// greatCircleMeters with p1's sine and cosine given: the same operations in the same
// order, so the same distance to the last bit.
double greatCircleFrom(const GreatCirclePoint& p1, double lat2, double lon2) {
    lat2 *= M_PI / 180.0;
    lon2 *= M_PI / 180.0;
    const double dlat = std::fabs(lat2 - p1.lat);
    const double dlon = std::fabs(lon2 - p1.lon);
    // 0.001 radian is about 6.4 km on the ground along a meridian.
    if (dlat < 0.001 && dlon < 0.001) {
        const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                         p1.cosLat * std::cos(lat2) * std::sin(dlon / 2) * std::sin(dlon / 2);
        // Twice the Earth radius of 6371000 m used in the cosine form.
        return 12742000 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a));
    }
    // Longitudes are not wrapped first: across the 180 degree meridian dlon comes near a full
    // turn, and its cosine still gives the short way round.
    const double c = p1.sinLat * std::sin(lat2) + p1.cosLat * std::cos(lat2) * std::cos(dlon);
    return 6371000 * std::acos(std::clamp(c, -1.0, 1.0));
}

}  // namespace

// Takes degrees. A change to the formula, the threshold or the radius must be made in
// greatCircleFrom too, or distances from the station would no longer agree with these.
double greatCircleMeters(double lat1, double lon1, double lat2, double lon2) {
    lat1 *= M_PI / 180.0;
    lon1 *= M_PI / 180.0;
    lat2 *= M_PI / 180.0;
    lon2 *= M_PI / 180.0;
    const double dlat = std::fabs(lat2 - lat1);
    const double dlon = std::fabs(lon2 - lon1);
    if (dlat < 0.001 && dlon < 0.001) {
        // The cosine form loses its precision over short distances.
        const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                         std::cos(lat1) * std::cos(lat2) * std::sin(dlon / 2) * std::sin(dlon / 2);
        return 12742000 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a));
    }
    // Rounding can push the cosine a hair past 1; acos would then give NaN, and a NaN
    // distance would pass every range check.
    const double c = std::sin(lat1) * std::sin(lat2) + std::cos(lat1) * std::cos(lat2) * std::cos(dlon);
    return 6371000 * std::acos(std::clamp(c, -1.0, 1.0));
}

namespace {

// The receiver's position in radians with its sine and cosine. Per thread: the serial
// reader decodes on its own thread. Keyed by the position itself, so a station set or
// reported later is picked up at once.
const GreatCirclePoint& stationPoint() {
    // NaN compares unequal to everything, so the first call on a thread always computes the point.
    thread_local double keptLat = NAN, keptLon = NAN;
    thread_local GreatCirclePoint kept{};
    const ModesSettings& set = modesSettings();
    if (set.station_lat != keptLat || set.station_lon != keptLon) {
        keptLat = set.station_lat;
        keptLon = set.station_lon;
        kept = greatCirclePoint(keptLat, keptLon);
    }
    return kept;
}

}  // namespace

// Neither this nor beyondStationRange looks at station_valid: callers must, or distances are
// measured from whatever the settings hold, by default 0, 0.
double greatCircleFromStation(double lat, double lon) { return greatCircleFrom(stationPoint(), lat, lon); }

// Avoids trigonometry for most nearby positions. From a station at 52 N 0 E to 53 N 1 E the path
// is about 111.2 + 68.5 = 179.7 km, so a 300 km limit is settled at once. A distance equal to the
// limit is not beyond it.
bool beyondStationRange(double lat, double lon, double limit) {
    const GreatCirclePoint& st = stationPoint();
    // Along the receiver's parallel, then along the meridian: a path no shorter than the
    // great circle. When even that is well within the limit (the margin is far more than
    // the distance's rounding, a few micrometres), the exact distance is too.
    const double dlat = std::fabs(lat * (M_PI / 180.0) - st.lat);
    // Across the 180 degree meridian this difference is far too large, which only overstates the
    // path and leads to the exact calculation.
    const double dlon = std::fabs(lon * (M_PI / 180.0) - st.lon);
    const double path = 6371000 * (dlat + std::fabs(st.cosLat) * dlon);
    if (path + 1.0 < limit * (1 - 1e-9)) return false;
    return greatCircleFrom(st, lat, lon) > limit;
}
