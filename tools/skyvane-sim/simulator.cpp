/*
 * Simulates a fleet of aircraft and yields the radio messages they send, one at a time and in time
 * order. The constructor builds an airport, then the fleet, then a heap keyed by each aircraft's
 * next due time. Every call to next takes the earliest aircraft, moves it to that time, encodes
 * the message from its state, may damage the bytes, and puts the aircraft back with a new due
 * time. Random numbers come from seeded generators, so a configuration repeats its sequence, and
 * adding or reordering a draw changes it.
 */
#include "simulator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "modes/mode_ac.h"
#include "sim_encode.h"
#include "sim_rng.h"

namespace sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kEarthRadiusM = 6371000.0;
constexpr int64_t kTickUs = 1000000;  // paths advance in whole seconds
// Due time of a kind that is not sent; as the largest value it sorts behind all real times.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// Timestamp reserved for MLAT frames; next moves an ordinary frame off this value if its clock
// happens to hit it.
constexpr uint64_t kMlatTimestamp = 0xFF004D4C4154ULL;
constexpr double kMagneticDeclination = 2.5;

// fmod keeps the sign of its input, so a negative remainder is lifted by a full turn: -30 becomes
// 330.
double wrap360(double d) {
    d = std::fmod(d, 360.0);
    return d < 0 ? d + 360.0 : d;
}
// Signed form for differences between angles: 350 becomes -10, and exactly 180 becomes -180.
double wrap180(double d) {
    d = wrap360(d);
    return d >= 180.0 ? d - 360.0 : d;
}

// Great-circle distance on a sphere by the haversine formula. Rounding can push the root just
// above 1 for opposite points, where asin would give NaN, hence the cap.
double distanceM(double lat1, double lon1, double lat2, double lon2) {
    const double dlat = (lat2 - lat1) * kDeg;
    const double dlon = wrap180(lon2 - lon1) * kDeg;
    const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                     std::cos(lat1 * kDeg) * std::cos(lat2 * kDeg) * std::sin(dlon / 2) * std::sin(dlon / 2);
    return 2 * kEarthRadiusM * std::asin(std::min(1.0, std::sqrt(a)));
}

// Initial great-circle course from the first point to the second, clockwise from north. It changes
// along the way, so integrate works it out again at each step for ground traffic.
double bearingDeg(double lat1, double lon1, double lat2, double lon2) {
    const double p1 = lat1 * kDeg, p2 = lat2 * kDeg, dl = (lon2 - lon1) * kDeg;
    const double y = std::sin(dl) * std::cos(p2);
    const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
    return wrap360(std::atan2(y, x) / kDeg);
}

// Moves a point along a great circle and overwrites it in place. Both results are worked out from
// the old position before either is stored. Longitude is wrapped, so a flight east over the 180
// degree meridian goes on from -180 and not past 180.
void moveBy(double& lat, double& lon, double trackDeg, double meters) {
    const double d = meters / kEarthRadiusM;
    const double p1 = lat * kDeg, l1 = lon * kDeg, t = trackDeg * kDeg;
    const double p2 = std::asin(std::sin(p1) * std::cos(d) + std::cos(p1) * std::sin(d) * std::cos(t));
    const double l2 = l1 + std::atan2(std::sin(t) * std::sin(d) * std::cos(p1), std::cos(d) - std::sin(p1) * std::sin(p2));
    lat = p2 / kDeg;
    lon = wrap180(l2 / kDeg);
}

// Standard atmosphere, enough for plausible airspeeds and weather.
double isaTempC(double altFt) { return std::max(15.0 - 1.98 * altFt / 1000.0, -56.5); }
double isaPressureHpa(double altFt) {
    if (altFt < 36089) return 1013.25 * std::pow(1.0 - 6.8756e-6 * altFt, 5.2559);
    return 226.32 * std::exp(-(altFt - 36089) / 20806.0);
}
double densityRatio(double altFt) {
    if (altFt < 36089) return std::pow(1.0 - 6.8756e-6 * altFt, 4.2559);
    return 0.2971 * std::exp(-(altFt - 36089) / 20806.0);
}
double speedOfSoundKt(double altFt) { return 661.47 * std::sqrt((isaTempC(altFt) + 273.15) / 288.15); }

// Turn rate in degrees per second for a coordinated turn at a bank angle.
double turnRateFor(double gsKt, double bankDeg) {
    // At 450 kt and 20 degrees of bank this is about 0.88 degrees per second. The floor of 60 kt
    // prevents a division by zero and very fast spins; truthOf uses the same constant and floor to
    // turn the rate back into a bank angle.
    return 1092.6 * std::tan(bankDeg * kDeg) / std::max(gsKt, 60.0);
}

// The part of an aircraft that motion changes. Being separate, it lets stateAt copy it and project
// the copy forward without touching the aircraft.
struct Kin {
    double lat = 0, lon = 0;
    double alt = 0;   // feet, barometric
    double gs = 0;    // knots
    double track = 0;
    double vrate = 0;  // fpm
    double turn = 0;   // deg/s
};

// Limits for one class of aircraft: speeds in knots, altitudes in feet, climb rate in feet per
// minute, bank in degrees. initAircraft and decide draw their values inside them.
struct Performance {
    unsigned category;
    double minGs, maxGs, minAlt, maxAlt, vrate, bankMin, bankMax;
};

constexpr Performance kLight{0xA1, 90, 150, 1500, 9000, 600, 20, 30};
constexpr Performance kSmall{0xA2, 180, 280, 8000, 25000, 1500, 15, 25};
constexpr Performance kLarge{0xA3, 380, 480, 24000, 39000, 2000, 15, 25};
constexpr Performance kHeavy{0xA5, 420, 490, 30000, 41000, 1500, 15, 25};
constexpr Performance kRotor{0xA7, 80, 130, 500, 3000, 500, 15, 25};

// A whole thousand of feet inside the performance envelope.
double levelFor(const Performance& p, double alt) {
    // The limits are rounded inwards, so the level never leaves the envelope: for kLight, 1500 to
    // 9000 ft becomes 2000 to 9000, and an altitude of 1400 gives 2000.
    const double lo = std::ceil(p.minAlt / 1000.0) * 1000.0, hi = std::floor(p.maxAlt / 1000.0) * 1000.0;
    return std::clamp(std::round(alt / 1000.0) * 1000.0, lo, hi);
}

// One simulated transmitter: traits drawn at creation, the committed motion state with its
// targets, and the message schedule. decide sets the targets, integrate moves towards them, and
// refreshDue keeps nextDue and nextKind in step with due.
struct Aircraft {
    uint32_t addr = 0;
    Transponder kind = Transponder::AdsB;
    unsigned version = 2;
    char callsign[9] = "        ";
    unsigned squawk = 0;
    unsigned category = 0xA3;
    bool ground = false;
    bool mlat = false;
    bool meteo = false;
    unsigned posTc = 11;
    bool nicA = false, nicB = false;
    unsigned nacp = 9;
    unsigned radarIid = 1;
    int geomDelta = 0;
    double bank = 20;
    double elevation = 0;
    Performance perf = kLarge;

    Kin k;               // committed at tickUs
    int64_t tickUs = 0;
    double targetAlt = 0, targetTrack = 0, targetGs = 0;
    int64_t nextDecisionUs = 0;
    int waypoint = 0;
    bool parked = false;
    // Each aircraft decides with its own generator, so its path does not depend on how often
    // messages are sent or in what order the fleet is served.
    Rng rng;

    // Even/odd state is held per position stream, so that each stream alternates strictly even
    // when their messages interleave.
    bool oddAir = false, oddSurf = false, oddMlat = false;
    unsigned commbStep = 0;
    // Absolute simulated time in microseconds for each message kind, or kNever.
    int64_t due[kMsgKinds];
    int64_t nextDue = kNever;
    int nextKind = 0;  // first kind whose due time is nextDue
};

// Wind grows with height: truthOf adds speedPerKft for each 1000 ft, so a base of 10 kt becomes 85
// kt at 30000 ft, and it turns the direction by one degree per 1000 ft.
struct Weather {
    double baseDir = 270;
    double baseSpeed = 10;
    double speedPerKft = 2.5;
};

}  // namespace

const char* transponderName(Transponder t) {
    switch (t) {
        case Transponder::AdsB: return "adsb";
        case Transponder::ModeS: return "modes";
        case Transponder::ModeAC: return "modeac";
        case Transponder::TisB: return "tisb";
        case Transponder::AdsR: return "adsr";
    }
    return "?";
}

struct Simulator::Impl {
    SimConfig cfg;
    Rng rng;        // fleet creation and scheduling jitter
    Rng errorRng;   // injected errors, separate so errors never change the traffic
    std::vector<Aircraft> fleet;
    // Min-heap of (next due time, aircraft index).
    std::vector<std::pair<int64_t, uint32_t>> heap;
    double natural = 0;
    double factor = 1;  // periods are divided by this
    // Random start of the receiver clock, so timestamps need not begin at zero.
    uint64_t tsOffset = 0;
    double apLat = 0, apLon = 0, apHeading = 0;
    // Corners in driving order, as latitude and longitude; the last one leads back to the first.
    std::vector<std::pair<double, double>> taxiLoop;
    Weather weather;
    SimCounters counters;

    // The airport comes first because ground traffic is placed on its taxi loop. The fleet must be
    // complete before natural can be summed, and factor is needed before any first due time is
    // drawn.
    explicit Impl(const SimConfig& c) : cfg(c), rng(c.seed), errorRng(c.seed ^ 0x5DEECE66DULL) {
        buildAirport();
        buildFleet();
        natural = 0;
        for (auto& a : fleet)
            for (int k = 0; k < kMsgKinds; ++k) {
                const double p = period(a, static_cast<MsgKind>(k));
                // A period of 0.5 s adds 2 messages per second. The sum is taken once, so vehicles
                // that later park or drive off shift the real rate without changing factor.
                if (p > 0) natural += 1.0 / p;
            }
        // With a natural rate of 500 and a wanted rate of 1000 the factor is 2, which halves each
        // period. A rate of zero or less leaves the natural timing.
        factor = (cfg.rate > 0 && natural > 0) ? cfg.rate / natural : 1.0;
        heap.reserve(fleet.size());
        for (uint32_t i = 0; i < fleet.size(); ++i) {
            auto& a = fleet[i];
            for (int k = 0; k < kMsgKinds; ++k) {
                const double p = period(a, static_cast<MsgKind>(k));
                // The first message falls at a random point of its period, otherwise the whole
                // fleet would send together at time zero.
                a.due[k] = p > 0 ? static_cast<int64_t>(rng.uniform() * p / factor * 1e6) : kNever;
            }
            refreshDue(a);
            heap.emplace_back(a.nextDue, i);
        }
        // greater puts the earliest time in front; equal times are ordered by aircraft index,
        // which keeps the sequence repeatable.
        std::make_heap(heap.begin(), heap.end(), std::greater<>());
    }

    void buildAirport() {
        const double brg = rng.uniform(0, 360), dist = rng.uniform(3000, 12000);
        apLat = cfg.lat;
        apLon = cfg.lon;
        moveBy(apLat, apLon, brg, dist);
        apHeading = rng.uniform(0, 180);
        // A taxi loop around the runway: two long sides joined at the ends.
        const double halfLen = 1200, halfWidth = 300;
        // Six points span a loop of 2400 by 600 m; the factors -1, 0 and 1 scale the half sizes
        // along and across apHeading.
        for (auto [along, across] : {std::pair{-1.0, -1.0}, {0.0, -1.0}, {1.0, -1.0}, {1.0, 1.0}, {0.0, 1.0}, {-1.0, 1.0}}) {
            double la = apLat, lo = apLon;
            moveBy(la, lo, apHeading, along * halfLen);
            moveBy(la, lo, apHeading + 90, across * halfWidth);
            taxiLoop.emplace_back(la, lo);
        }
        weather.baseDir = rng.uniform(0, 360);
        weather.baseSpeed = rng.uniform(5, 20);
        tsOffset = rng.next() & 0xFFFFFFFFFFFFULL;
    }

    // Needs ground and category, so it runs after initAircraft. All forms fit in eight characters,
    // for example three letters and at most four digits for an airline flight.
    void makeCallsign(Aircraft& a) {
        static constexpr const char* kAirlines[] = {"SKV", "AEQ", "NRD", "TLX", "BLU", "ORB", "VNT", "KSR", "MRL", "QTA"};
        char buf[16];
        if (a.ground && a.category >= 0xC0) {
            std::snprintf(buf, sizeof buf, "%s%u", a.category == 0xC1 ? "FIRE" : "OPS", 1 + a.rng.below(49));
        } else if (a.category == 0xA1 || a.category == 0xA7) {
            buf[0] = static_cast<char>('D' + a.rng.below(3));
            for (int i = 1; i < 5; ++i) buf[i] = static_cast<char>('A' + a.rng.below(26));
            buf[5] = 0;
        } else {
            std::snprintf(buf, sizeof buf, "%s%u", kAirlines[a.rng.below(10)], 1 + a.rng.below(9899));
        }
        // The encoders take exactly eight characters, padded with spaces; the ninth byte only ends
        // the string.
        std::memset(a.callsign, ' ', 8);
        std::memcpy(a.callsign, buf, std::min<size_t>(8, std::strlen(buf)));
        a.callsign[8] = 0;
    }

    // Each octal digit takes four bits, so the code reads as the squawk in hex. Zero and the three
    // emergency codes 7500, 7600 and 7700 are drawn again, so no aircraft signals distress by
    // chance.
    unsigned randomSquawk(Rng& r) {
        for (;;) {
            unsigned sq = 0;
            for (int i = 0; i < 4; ++i) sq = (sq << 4) | r.below(8);
            if (sq != 0 && sq != 0x7500 && sq != 0x7600 && sq != 0x7700) return sq;
        }
    }

    void buildFleet() {
        const int n = std::max(cfg.aircraft, 1);
        // The share of each transmitter kind; small fleets still get one of each.
        // Aircraft 0 is always an airborne ADS-B aircraft, so even a fleet of one is useful.
        std::vector<Transponder> kinds{Transponder::AdsB};
        // For 100 aircraft with Mode A/C enabled the shares give 12, 5, 3 and 3. From 20 aircraft
        // on, a share that rounds to zero is raised to one. The loop stops one short of n, which
        // leaves room for an ordinary ADS-B aircraft.
        auto quota = [&](Transponder t, double share) {
            int q = static_cast<int>(std::lround(n * share));
            if (n >= 20) q = std::max(q, 1);
            for (int i = 0; i < q && static_cast<int>(kinds.size()) < n - 1; ++i) kinds.push_back(t);
        };
        if (n > 1) {
            quota(Transponder::ModeS, 0.12);
            if (cfg.mode_ac) quota(Transponder::ModeAC, 0.05);
            quota(Transponder::TisB, 0.03);
            quota(Transponder::AdsR, 0.03);
        }
        while (static_cast<int>(kinds.size()) < n) kinds.push_back(Transponder::AdsB);
        const auto adsb = std::count(kinds.begin(), kinds.end(), Transponder::AdsB);
        int groundCount = static_cast<int>(std::lround(static_cast<double>(adsb) * cfg.ground_fraction));
        if (n >= 20 && cfg.ground_fraction > 0) groundCount = std::max(groundCount, 1);
        std::vector<bool> ground(n, false);
        // Ground traffic is ADS-B; put it just after the special kinds, then shuffle all.
        int g = 0;
        // Index 0 is passed over to keep the first aircraft airborne, and the loop simply ends if
        // there are fewer ADS-B aircraft than groundCount.
        for (int i = 0; i < n && g < groundCount; ++i)
            if (kinds[i] == Transponder::AdsB && i > 0) ground[i] = true, ++g;
        std::vector<int> order(n);
        for (int i = 0; i < n; ++i) order[i] = i;
        // A Fisher-Yates shuffle of indexes 1 to n - 1. Index 0 is never moved, so the promise
        // about aircraft 0 still holds afterwards.
        for (int i = n - 1; i > 1; --i) std::swap(order[i], order[1 + rng.below(static_cast<uint32_t>(i))]);

        std::unordered_set<uint32_t> addrs, modeAcCodes;
        fleet.resize(n);
        for (int i = 0; i < n; ++i) {
            Aircraft& a = fleet[i];
            a.rng.reseed(rng.next());
            a.kind = kinds[order[i]];
            a.ground = ground[order[i]];
            // Addresses lie in 0x100000 to 0xEFFFFF and are redrawn until unique, since receivers
            // tell Mode S aircraft apart by address.
            do a.addr = 0x100000 + a.rng.below(0xE00000);
            while (!addrs.insert(a.addr).second);
            const double u = a.rng.uniform();
            // About 20 percent get version 0, 30 percent version 1 and the rest version 2; the
            // other transmitter kinds are set to 2 below. period leaves out the messages that a
            // version lacks.
            a.version = u < 0.2 ? 0 : (u < 0.5 ? 1 : 2);
            if (a.kind != Transponder::AdsB) a.version = 2;
            initAircraft(a);
            makeCallsign(a);
            // Of 4096 octal codes randomSquawk allows 4092, so ending the uniqueness test at 3000
            // keeps the number of redraws small. Other kinds take the first code drawn.
            do a.squawk = randomSquawk(a.rng);
            // Mode A/C-only aircraft are told apart by their code alone, so keep the codes
            // distinct while there are enough of them.
            while (a.kind == Transponder::ModeAC && modeAcCodes.size() < 3000 && !modeAcCodes.insert(a.squawk).second);
        }
    }

    // Draws the traits, start position and first targets. Ground traffic returns early and keeps
    // the default performance and bank, which integrate does not use on the ground.
    void initAircraft(Aircraft& a) {
        Rng& r = a.rng;
        a.radarIid = 1 + r.below(15);
        a.nicA = r.chance(0.5);
        a.nicB = r.chance(0.5);
        a.nacp = 8 + r.below(3);
        // Integer division cuts towards zero to a multiple of 25: -387 becomes -375.
        a.geomDelta = static_cast<int>(r.uniform(-400, 400)) / 25 * 25;
        a.mlat = a.kind == Transponder::ModeS && r.chance(0.5);
        a.meteo = (a.kind == Transponder::AdsB || a.kind == Transponder::ModeS) && r.chance(0.25);
        if (a.ground) {
            a.category = r.chance(0.2) ? (r.chance(0.5) ? 0xC1 : 0xC2) : 0xA3;
            a.elevation = 0;
            a.posTc = a.version == 2 ? 5 : 6;
            const int seg = static_cast<int>(r.below(static_cast<uint32_t>(taxiLoop.size())));
            const auto& p0 = taxiLoop[seg];
            const auto& p1 = taxiLoop[(seg + 1) % taxiLoop.size()];
            const double f = r.uniform();
            // Starts at a random fraction of the way between two corners and drives towards the
            // second. Plain interpolation of the coordinates is close enough over such short
            // distances.
            a.k.lat = p0.first + f * (p1.first - p0.first);
            a.k.lon = p0.second + f * (p1.second - p0.second);
            a.waypoint = (seg + 1) % static_cast<int>(taxiLoop.size());
            a.parked = r.chance(0.4);
            a.targetGs = a.parked ? 0 : r.uniform(8, 20);
            // Ground speed jumps straight to its target, because integrate has no acceleration for
            // ground traffic.
            a.k.gs = a.targetGs;
            a.k.track = bearingDeg(a.k.lat, a.k.lon, taxiLoop[a.waypoint].first, taxiLoop[a.waypoint].second);
            a.k.alt = a.elevation;
            a.targetAlt = a.elevation;
            a.nextDecisionUs = static_cast<int64_t>(r.uniform(10, 60) * 1e6);
            return;
        }
        const double u = r.uniform();
        switch (a.kind) {
            case Transponder::ModeAC:
            case Transponder::AdsR: a.perf = u < 0.8 ? kLight : kRotor; break;
            case Transponder::TisB: a.perf = u < 0.6 ? kLight : kSmall; break;
            default: a.perf = u < 0.45 ? kLarge : u < 0.6 ? kHeavy : u < 0.75 ? kSmall : u < 0.95 ? kLight : kRotor; break;
        }
        a.category = a.perf.category;
        a.bank = r.uniform(a.perf.bankMin, a.perf.bankMax);
        const unsigned tcChoice = r.below(10);
        // Version 2 gets type code 9, 10 or 11 with odds of 4:1:5; lower versions get 11 or 12
        // with odds of 7:3.
        a.posTc = a.version == 2 ? (tcChoice < 4 ? 9 : tcChoice < 5 ? 10 : 11) : (tcChoice < 7 ? 11 : 12);
        // Somewhere within the radius, in a random phase of flight.
        const double dist = cfg.radius_km * 1000.0 * 0.8 * std::sqrt(r.uniform());
        a.k.lat = cfg.lat;
        a.k.lon = cfg.lon;
        // The square root in dist spreads aircraft evenly over the area; a plain uniform distance
        // would crowd them at the centre. The factor 0.8 starts them inside the 0.85 limit at
        // which decide turns traffic back.
        moveBy(a.k.lat, a.k.lon, r.uniform(0, 360), dist);
        a.k.alt = std::round(r.uniform(a.perf.minAlt, a.perf.maxAlt) / 100.0) * 100.0;
        a.targetAlt = levelFor(a.perf, a.k.alt);
        const double phase = r.uniform();
        // About 15 percent aim 4000 to 9000 ft higher and as many lower. levelFor caps the result,
        // so a kLarge aircraft at 37000 ft given 6000 more aims for 39000.
        if (phase < 0.15) a.targetAlt = levelFor(a.perf, a.targetAlt + 4000 + 1000 * r.below(6));
        else if (phase < 0.3) a.targetAlt = levelFor(a.perf, a.targetAlt - 4000 - 1000 * r.below(6));
        a.k.track = r.uniform(0, 360);
        a.targetTrack = a.k.track;
        a.k.gs = r.uniform(a.perf.minGs, a.perf.maxGs);
        a.targetGs = a.k.gs;
        a.nextDecisionUs = static_cast<int64_t>(r.uniform(5, 90) * 1e6);
    }

    // Natural period in seconds of one kind of message for an aircraft now; 0 = never.
    double period(const Aircraft& a, MsgKind k) const {
        const bool v1 = a.version >= 1, v2 = a.version >= 2;
        switch (a.kind) {
            case Transponder::AdsB:
                // Ground traffic is settled entirely in this block; each case returns, so it
                // cannot reach the airborne or Mode S cases.
                if (a.ground) {
                    switch (k) {
                        case MsgKind::Ident: return a.parked ? 10 : 5;
                        case MsgKind::SurfacePos: return a.parked ? 5 : 0.5;
                        case MsgKind::OpStatus: return v1 ? 2.5 : 0;
                        case MsgKind::AllCallSquitter: return 1;
                        case MsgKind::SurvAlt: return 10;
                        case MsgKind::SurvIdent: return 10;
                        case MsgKind::CommBIdent: return 15;
                        default: return 0;
                    }
                }
                switch (k) {
                    case MsgKind::Ident: return 5;
                    case MsgKind::AirbornePos: return 0.5;
                    case MsgKind::Velocity: return 0.5;
                    case MsgKind::OpStatus: return v1 ? 2.5 : 0;
                    case MsgKind::TargetState: return v1 ? 1.25 : 0;
                    case MsgKind::EmergencyStatus: return v2 ? 5 : 0;
                    // Whatever is not an extended squitter falls through to the Mode S case, so an
                    // airborne ADS-B aircraft also sends all-call, surveillance and Comm-B
                    // replies. The MLAT kinds give 0 for it, since initAircraft sets mlat for Mode
                    // S only.
                    default: break;
                }
                [[fallthrough]];
            case Transponder::ModeS:
                switch (k) {
                    case MsgKind::AllCallSquitter: return 1;
                    case MsgKind::AllCallReply: return 6;
                    case MsgKind::SurvAlt: return 2.5;
                    case MsgKind::SurvIdent: return 4;
                    case MsgKind::CommBAlt: return 3;
                    case MsgKind::CommBIdent: return 4;
                    case MsgKind::ModeA:
                    // Aircraft with Mode S send Mode A/C replies only when the configuration asks
                    // for them.
                    case MsgKind::ModeC: return cfg.mode_ac ? 4 : 0;
                    case MsgKind::MlatPos: return a.mlat ? 1 : 0;
                    case MsgKind::MlatVel: return a.mlat ? 2 : 0;
                    default: return 0;
                }
            case Transponder::ModeAC:
                return (k == MsgKind::ModeA || k == MsgKind::ModeC) ? 1 : 0;
            case Transponder::TisB:
                switch (k) {
                    case MsgKind::AirbornePos: return 1;
                    case MsgKind::Velocity: return 2;
                    case MsgKind::Ident: return 10;
                    default: return 0;
                }
            case Transponder::AdsR:
                switch (k) {
                    case MsgKind::AirbornePos: return 0.5;
                    case MsgKind::Velocity: return 0.5;
                    case MsgKind::Ident: return 5;
                    case MsgKind::OpStatus: return 2.5;
                    default: return 0;
                }
        }
        return 0;
    }

    // Must run after each change to due, because the heap key and the next message are both taken
    // from here. On equal times the lowest kind wins. If no kind is due, nextDue is kNever and the
    // aircraft stays behind the others in the heap.
    static void refreshDue(Aircraft& a) {
        int kind = 0;
        for (int k = 1; k < kMsgKinds; ++k)
            if (a.due[k] < a.due[kind]) kind = k;
        a.nextKind = kind;
        a.nextDue = a.due[kind];
    }

    // ---- motion ----

    void integrate(const Aircraft& a, Kin& v, double dt) const {
        // Only v is advanced; waypoint and targets stay as they are, so the same step serves a
        // full tick and a partial projection.
        if (a.ground) {
            if (a.parked) {
                v.gs = 0;
                return;
            }
            const auto& wp = taxiLoop[a.waypoint];
            const double d = distanceM(v.lat, v.lon, wp.first, wp.second);
            v.track = bearingDeg(v.lat, v.lon, wp.first, wp.second);
            // The move is capped at the distance left, so a vehicle stops on the corner and does
            // not overshoot; tick then picks the next corner.
            moveBy(v.lat, v.lon, v.track, std::min(d, v.gs * 1852.0 / 3600.0 * dt));
            return;
        }
        // The signed difference chooses the shorter way round: from 350 to 10 it is 20, a right
        // turn.
        const double diff = wrap180(a.targetTrack - v.track);
        if (std::fabs(diff) > 1e-9) {
            const double rate = turnRateFor(v.gs, a.bank);
            const double step = rate * dt;
            // The last step lands exactly on the target, so the track does not swing around it.
            if (std::fabs(diff) <= step) {
                v.track = wrap360(a.targetTrack);
                v.turn = 0;
            } else {
                v.turn = diff > 0 ? rate : -rate;
                v.track = wrap360(v.track + v.turn * dt);
            }
        } else {
            v.turn = 0;
        }
        const double dAlt = a.targetAlt - v.alt;
        const double climb = a.perf.vrate * dt / 60.0;
        // At 2000 ft per minute a full tick climbs 33.3 ft. Arrival sets vrate to exactly 0, which
        // buildCommB and build test with == to report altitude hold.
        if (std::fabs(dAlt) <= climb) {
            v.alt = a.targetAlt;
            v.vrate = 0;
        } else {
            v.vrate = dAlt > 0 ? a.perf.vrate : -a.perf.vrate;
            v.alt += dAlt > 0 ? climb : -climb;
        }
        const double dGs = a.targetGs - v.gs;
        // Speed changes by at most 1.5 kt per second.
        const double accel = 1.5 * dt;
        v.gs = std::fabs(dGs) <= accel ? a.targetGs : v.gs + (dGs > 0 ? accel : -accel);
        // 1852 m per nautical mile over 3600 s converts knots to metres per second. Track and
        // speed are already the new ones here.
        moveBy(v.lat, v.lon, v.track, v.gs * 1852.0 / 3600.0 * dt);
    }

    // Picks new targets and the time of the next decision. It draws on the aircraft's own
    // generator, and in the air integrate carries the changes out gradually.
    void decide(Aircraft& a) {
        Rng& r = a.rng;
        if (a.ground) {
            if (a.parked) {
                // Parking or driving off also changes what period returns, for example 5 s against
                // 0.5 s for positions. A message already scheduled keeps its time, so the new pace
                // begins after it is sent.
                if (r.chance(0.3)) {
                    a.parked = false;
                    a.targetGs = r.uniform(8, 20);
                    a.k.gs = a.targetGs;
                }
            } else if (r.chance(0.15)) {
                a.parked = true;
                a.targetGs = 0;
                a.k.gs = 0;
            }
            a.nextDecisionUs = a.tickUs + static_cast<int64_t>(r.uniform(20, 90) * 1e6);
            return;
        }
        const double fromCentre = distanceM(cfg.lat, cfg.lon, a.k.lat, a.k.lon);
        const double home = bearingDeg(a.k.lat, a.k.lon, cfg.lat, cfg.lon);
        const double x = r.uniform();
        // Past 85 percent of the radius, an aircraft flying more than 60 degrees off the way to
        // the centre is turned to within 40 degrees of it. One already heading inwards gets the
        // ordinary random choice.
        if (fromCentre > cfg.radius_km * 1000.0 * 0.85 && std::fabs(wrap180(home - a.k.track)) > 60) {
            a.targetTrack = wrap360(home + r.uniform(-40, 40));
        } else if (x < 0.4) {
            const double turn = r.uniform(20, 120);
            a.targetTrack = wrap360(a.k.track + (r.chance(0.5) ? turn : -turn));
        } else if (x < 0.65) {
            const double alt = levelFor(a.perf, r.uniform(a.perf.minAlt, a.perf.maxAlt));
            // A new level less than 2000 ft from the present target is ignored, so this branch can
            // leave things as they were.
            if (std::fabs(alt - a.targetAlt) >= 2000) a.targetAlt = alt;
        } else if (x < 0.8) {
            a.targetGs = r.uniform(a.perf.minGs, a.perf.maxGs);
        }
        // A draw of 0.8 or more changes no target, so about a fifth of ordinary decisions just fly
        // on.
        a.nextDecisionUs = a.tickUs + static_cast<int64_t>(r.uniform(30, 150) * 1e6);
    }

    void tick(Aircraft& a) {
        // The decision comes before the step, so new targets act from the second that starts now.
        if (a.tickUs >= a.nextDecisionUs) decide(a);
        integrate(a, a.k, 1.0);
        a.tickUs += kTickUs;
        // At 20 kt a tick covers about 10.3 m, and integrate stops on the corner, so the 10 m test
        // cannot be jumped over. This is done here and not in integrate, since a projection must
        // not change the waypoint.
        if (a.ground && !a.parked) {
            const auto& wp = taxiLoop[a.waypoint];
            if (distanceM(a.k.lat, a.k.lon, wp.first, wp.second) < 10.0)
                a.waypoint = (a.waypoint + 1) % static_cast<int>(taxiLoop.size());
        }
    }

    // For t = 3.4 s from a fresh start, three ticks are committed and the last 0.4 s is computed
    // on a copy. The path therefore does not depend on how often the state is asked for. Ticks
    // cannot be undone, so t must not lie before a.tickUs.
    Kin stateAt(Aircraft& a, int64_t t) {
        while (a.tickUs + kTickUs <= t) tick(a);
        Kin v = a.k;
        if (t != a.tickUs) integrate(a, v, static_cast<double>(t - a.tickUs) / 1e6);
        return v;
    }

    // Derives the reported values from the kinematic state for both truth and the Comm-B payloads,
    // so the two agree up to the rounding of the encoders.
    AircraftTruth truthOf(const Aircraft& a, const Kin& v) const {
        AircraftTruth t;
        t.addr = a.addr;
        t.kind = a.kind;
        t.version = a.version;
        std::memcpy(t.callsign, a.callsign, 9);
        t.squawk = a.squawk;
        t.category = a.category;
        t.on_ground = a.ground;
        t.mlat = a.mlat;
        t.meteo = a.meteo;
        t.lat = v.lat;
        t.lon = v.lon;
        t.alt_baro = static_cast<int>(std::lround(v.alt));
        t.alt_geom = t.alt_baro + a.geomDelta;
        t.gs = v.gs;
        t.track = v.track;
        t.vert_rate = v.vrate;
        // Wind is reported but does not push the aircraft, so true airspeed equals ground speed.
        // At 450 kt and 35000 ft this gives Mach 0.78 and about 250 kt indicated.
        t.tas = v.gs;
        t.mach = v.gs / speedOfSoundKt(v.alt);
        t.ias = v.gs * std::sqrt(densityRatio(v.alt));
        t.mag_heading = wrap360(v.track - kMagneticDeclination);
        t.track_rate = v.turn;
        // The inverse of turnRateFor: the rate from a 20 degree bank gives 20 again, with the sign
        // of the turn, and straight flight gives 0.
        t.roll = std::atan(v.turn * std::max(v.gs, 60.0) / 1092.6) / kDeg;
        t.selected_alt = static_cast<int>(a.targetAlt);
        t.qnh = v.alt > 6000 ? 1013.2 : 1008.0;
        t.position_type = a.posTc;
        t.wind_speed = weather.baseSpeed + weather.speedPerKft * v.alt / 1000.0;
        t.wind_dir = wrap360(weather.baseDir + v.alt / 1000.0);
        t.temperature = isaTempC(v.alt);
        t.pressure = isaPressureHpa(v.alt);
        return t;
    }

    // ---- frames ----

    uint8_t signalFor(const Kin& v) {
        // The model gives -3 dB at 5 km and loses 6 dB for each doubling of distance. The minimum
        // of 0.5 km keeps the logarithm finite for an aircraft right over the centre.
        const double km = std::max(distanceM(cfg.lat, cfg.lon, v.lat, v.lon) / 1000.0, 0.5);
        double db = -3.0 - 20.0 * std::log10(km / 5.0) + rng.uniform(-1.5, 1.5);
        db = std::clamp(db, -45.0, -0.5);
        // The byte is an amplitude: -9 dB at 10 km gives about 90 of 255, before jitter. Zero is
        // never returned.
        return static_cast<uint8_t>(std::clamp(std::lround(255.0 * std::pow(10.0, db / 20.0)), 1L, 255L));
    }

    // Chooses the downlink format and the three-bit field after it. DF18 carries a control field,
    // 2 for TIS-B and 6 for ADS-R; DF17 carries the capability, 4 on the ground and 5 in the air.
    unsigned esDf(const Aircraft& a, unsigned& caOrCf) const {
        switch (a.kind) {
            case Transponder::TisB: caOrCf = 2; return 18;
            case Transponder::AdsR: caOrCf = 6; return 18;
            default: caOrCf = a.ground ? 4 : 5; return 17;
        }
    }

    // Walks a fixed rotation and keeps its place in commbStep, which altitude and identity replies
    // share. Aircraft without weather data skip Meteo; the loop ends because both tables hold
    // other registers.
    CommB nextCommB(Aircraft& a) {
        static constexpr CommB kAirborne[] = {CommB::Ident,     CommB::Intent,       CommB::TrackTurn, CommB::HeadingSpeed,
                                              CommB::Meteo,     CommB::Intent,       CommB::TrackTurn, CommB::HeadingSpeed,
                                              CommB::GicbCaps,  CommB::DatalinkCaps, CommB::Meteo,     CommB::Empty};
        static constexpr CommB kGround[] = {CommB::Ident, CommB::GicbCaps, CommB::DatalinkCaps, CommB::Empty};
        for (;;) {
            CommB c = a.ground ? kGround[a.commbStep++ % std::size(kGround)] : kAirborne[a.commbStep++ % std::size(kAirborne)];
            if (c != CommB::Meteo || a.meteo) return c;
        }
    }

    void buildCommB(Aircraft& a, const Kin& v, CommB c, uint8_t mb[7]) {
        const AircraftTruth t = truthOf(a, v);
        switch (c) {
            case CommB::Ident: mbIdentification(mb, a.callsign); break;
            case CommB::Intent: mbSelectedIntention(mb, t.selected_alt, t.selected_alt, t.qnh, false, v.vrate == 0, false); break;
            case CommB::TrackTurn: mbTrackTurn(mb, t.roll, t.track, t.gs, t.track_rate, t.tas); break;
            case CommB::HeadingSpeed: mbHeadingSpeed(mb, t.mag_heading, t.ias, t.mach, t.vert_rate, t.vert_rate); break;
            case CommB::Meteo: mbMeteo(mb, t.wind_speed, t.wind_dir, t.temperature, t.pressure, 0, 30.0); break;
            case CommB::DatalinkCaps: mbDatalinkCaps(mb); break;
            case CommB::GicbCaps: mbGicbCaps(mb); break;
            default: mbEmpty(mb); break;
        }
    }

    // Encodes one message into f.data and sets its length. Position messages also flip an even/odd
    // flag and Comm-B messages advance the rotation, so each call must stand for one frame really
    // sent.
    void build(Aircraft& a, MsgKind kind, const Kin& v, SimFrame& f) {
        uint8_t me[7];
        unsigned caOrCf = 0;
        const int alt = static_cast<int>(std::lround(v.alt));
        // Flight status 1 means on the ground and 0 airborne, both without an alert.
        const unsigned fs = a.ground ? 1 : 0;
        f.len = 14;
        f.commb = CommB::None;
        switch (kind) {
            case MsgKind::Ident: {
                meIdentification(me, a.category, a.callsign);
                const unsigned df = esDf(a, caOrCf);
                frameExtendedSquitter(f.data, df, caOrCf, a.addr, me);
                break;
            }
            case MsgKind::AirbornePos:
            case MsgKind::MlatPos: {
                // The reference picks the stream's flag, so it can be used and flipped in one
                // place. Receivers need an even and an odd frame to find a position without a
                // reference, hence the alternation.
                bool& odd = kind == MsgKind::MlatPos ? a.oddMlat : a.oddAir;
                // MLAT positions go out as an airborne DF17 from the aircraft's address; the comma
                // expression sets the capability on the way.
                const unsigned df = kind == MsgKind::MlatPos ? (caOrCf = 5, 17u) : esDf(a, caOrCf);
                // In a DF18 from a ground station bit 8 says whether the address is ICAO.
                const unsigned bit8 = df == 18 ? 0 : (a.version == 2 && a.nicB ? 1 : 0);
                meAirbornePosition(me, kind == MsgKind::MlatPos ? 11 : a.posTc, bit8, alt, odd, cprEncode(v.lat, v.lon, odd, false));
                odd = !odd;
                frameExtendedSquitter(f.data, df, caOrCf, a.addr, me);
                break;
            }
            case MsgKind::SurfacePos: {
                meSurfacePosition(me, a.posTc, v.gs, true, v.track, a.oddSurf, cprEncode(v.lat, v.lon, a.oddSurf, true));
                a.oddSurf = !a.oddSurf;
                frameExtendedSquitter(f.data, 17, 4, a.addr, me);
                break;
            }
            case MsgKind::Velocity:
            case MsgKind::MlatVel: {
                // Track runs clockwise from north, so the sine gives the east part: a track of 90
                // yields all east and no north.
                const double tr = v.track * kDeg;
                meVelocity(me, v.gs * std::sin(tr), v.gs * std::cos(tr), v.vrate, a.geomDelta, 1);
                const unsigned df = kind == MsgKind::MlatVel ? (caOrCf = 5, 17u) : esDf(a, caOrCf);
                frameExtendedSquitter(f.data, df, caOrCf, a.addr, me);
                break;
            }
            case MsgKind::OpStatus: {
                OpStatus s;
                s.version = a.version;
                s.surface = a.ground;
                s.nicA = a.nicA;
                s.nacp = a.nacp;
                s.lengthWidth = a.category == 0xA3 ? 9 : 2;
                meOperationalStatus(me, s);
                const unsigned df = esDf(a, caOrCf);
                frameExtendedSquitter(f.data, df, caOrCf, a.addr, me);
                break;
            }
            case MsgKind::TargetState: {
                TargetState t;
                t.version = a.version;
                t.selectedAltFeet = static_cast<int>(a.targetAlt);
                t.qnh = v.alt > 6000 ? 1013.2 : 1008.0;
                t.headingDeg = a.targetTrack;
                t.nacp = a.nacp;
                // Level flight reports altitude hold and a climb or descent reports vnav, never
                // both.
                t.altHold = v.vrate == 0;
                t.vnav = !t.altHold;
                meTargetState(me, t);
                frameExtendedSquitter(f.data, 17, 5, a.addr, me);
                break;
            }
            case MsgKind::EmergencyStatus:
                meEmergencyStatus(me, 0, a.squawk);
                frameExtendedSquitter(f.data, 17, 5, a.addr, me);
                break;
            case MsgKind::AllCallSquitter:
                frameAllCall(f.data, a.ground ? 4 : 5, a.addr, 0);
                f.len = 7;
                break;
            case MsgKind::AllCallReply:
                frameAllCall(f.data, a.ground ? 4 : 5, a.addr, a.radarIid);
                f.len = 7;
                break;
            case MsgKind::SurvAlt:
                frameSurveillance(f.data, 4, fs, encodeAC13(alt), a.addr);
                f.len = 7;
                break;
            case MsgKind::SurvIdent:
                frameSurveillance(f.data, 5, fs, squawkToId13(a.squawk), a.addr);
                f.len = 7;
                break;
            case MsgKind::CommBAlt:
            case MsgKind::CommBIdent: {
                uint8_t mb[7];
                f.commb = nextCommB(a);
                buildCommB(a, v, f.commb, mb);
                // DF20 and DF21 differ only in the format number and the 13-bit field, altitude or
                // identity; the payload comes from the same rotation.
                const bool alt20 = kind == MsgKind::CommBAlt;
                frameCommB(f.data, alt20 ? 20 : 21, fs, alt20 ? encodeAC13(alt) : squawkToId13(a.squawk), mb, a.addr);
                break;
            }
            case MsgKind::ModeA:
            case MsgKind::ModeC: {
                // Mode C counts in hundreds of feet, so 35049 ft is coded as 350. Both replies are
                // two bytes, high byte first, without parity.
                const unsigned code = kind == MsgKind::ModeA ? a.squawk : modeAFromModeC(static_cast<int>(std::lround(v.alt / 100.0)));
                f.data[0] = static_cast<uint8_t>(code >> 8);
                f.data[1] = static_cast<uint8_t>(code);
                f.len = 2;
                break;
            }
            case MsgKind::Count: break;
        }
    }

    // Runs after next has saved the undamaged bytes in f.clean. Errors come from errorRng, so
    // changing the error settings leaves traffic and timing alone.
    void corrupt(SimFrame& f) {
        f.corruption = Corruption::None;
        f.flipped_bit = -1;
        // Mode A/C replies are two bytes long and are neither damaged nor counted in modes_frames.
        if (f.len < 7) return;
        ++counters.modes_frames;
        if (cfg.noise_fraction <= 0 && cfg.bit_error_fraction <= 0) return;
        // One draw decides between the cases: with fractions 0.01 and 0.02, a value under 0.01
        // gives noise, one from there to 0.03 a bit error, and the rest stay whole.
        const double u = errorRng.uniform();
        if (u < cfg.noise_fraction) {
            for (int i = 0; i < f.len; ++i) f.data[i] = static_cast<uint8_t>(errorRng.next() >> 56);
            f.data[0] |= 0x01;  // never an all-zero frame
            f.corruption = Corruption::Noise;
            ++counters.noise;
        } else if (u < cfg.noise_fraction + cfg.bit_error_fraction) {
            // Bit numbers start at 0 with the top bit of the first byte: bit 10 is mask 0x20 of
            // byte 1.
            const int bit = static_cast<int>(errorRng.below(static_cast<uint32_t>(f.len * 8)));
            f.data[bit >> 3] ^= static_cast<uint8_t>(0x80u >> (bit & 7));
            f.flipped_bit = static_cast<int16_t>(bit);
            f.corruption = Corruption::BitError;
            ++counters.bit_errors;
        }
    }

    void next(SimFrame& f) {
        // pop_heap moves the earliest entry to the back, where it is changed in place and pushed
        // again. t refers to that entry, so heap must not grow or shrink before the push.
        std::pop_heap(heap.begin(), heap.end(), std::greater<>());
        auto& [t, idx] = heap.back();
        Aircraft& a = fleet[idx];
        const int kind = a.nextKind;
        const MsgKind mk = static_cast<MsgKind>(kind);
        const Kin v = stateAt(a, t);

        f.sim_us = t;
        f.aircraft = idx;
        f.kind = mk;
        f.lat = v.lat;
        f.lon = v.lon;
        f.alt = static_cast<int>(std::lround(v.alt));
        build(a, mk, v, f);
        std::memcpy(f.clean, f.data, f.len);
        f.signal = signalFor(v);
        if (mk == MsgKind::MlatPos || mk == MsgKind::MlatVel) {
            f.timestamp = kMlatTimestamp;
        } else {
            // Microseconds times 12 are ticks of a 12 MHz clock, wrapped to the 48 bits that the
            // timestamp holds.
            f.timestamp = (tsOffset + static_cast<uint64_t>(t) * 12) & 0xFFFFFFFFFFFFULL;
            if (f.timestamp == kMlatTimestamp) ++f.timestamp;
        }
        corrupt(f);
        ++counters.frames;
        ++counters.by_kind[kind];

        // Asked again each time, because a vehicle may have parked or driven off since the last
        // message.
        const double p = period(a, mk);
        // The jitter of 15 percent keeps messages from locking together: 0.5 s at factor 2 gives
        // 0.2125 to 0.2875 s. The added microsecond makes the new time later than t even when the
        // product rounds down to 0.
        a.due[kind] = p > 0 ? t + static_cast<int64_t>(p / factor * rng.uniform(0.85, 1.15) * 1e6) + 1 : kNever;
        refreshDue(a);
        // The key must be updated before push_heap, which sorts the entry in by it.
        t = a.nextDue;
        std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
};

Simulator::Simulator(const SimConfig& config) : impl_(std::make_unique<Impl>(config)) {}
Simulator::~Simulator() = default;

const SimConfig& Simulator::config() const { return impl_->cfg; }
void Simulator::next(SimFrame& frame) { impl_->next(frame); }
// The heap is never empty: the fleet has at least one aircraft, and next puts back what it takes.
int64_t Simulator::nextTimeUs() const { return impl_->heap.front().first; }
size_t Simulator::aircraftCount() const { return impl_->fleet.size(); }

// Uses the same stateAt as next, so it can commit ticks of this aircraft; simUs must not lie
// before ticks already committed. An index out of range throws.
AircraftTruth Simulator::truth(size_t i, int64_t simUs) {
    Aircraft& a = impl_->fleet.at(i);
    const Kin v = impl_->stateAt(a, simUs);
    return impl_->truthOf(a, v);
}

double Simulator::naturalRate() const { return impl_->natural; }
double Simulator::rateFactor() const { return impl_->factor; }
double Simulator::airportLat() const { return impl_->apLat; }
double Simulator::airportLon() const { return impl_->apLon; }
const SimCounters& Simulator::counters() const { return impl_->counters; }

}  // namespace sim
