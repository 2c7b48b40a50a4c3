// Whole simulated skies through the daemon's decoder and tracker: what comes out must
// be the fleet that was simulated, and the injected errors must be what was asked.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "modes/addr_filter.h"
#include "modes/decode.h"
#include "modes/mode_ac.h"
#include "modes/position.h"
#include "modes/track.h"
#include "simulator.h"

namespace {

// Each test builds a seeded simulator, draws frames in simulated-time order and holds the
// decoder's or tracker's results, or the frames themselves, against what the simulator reports as
// true for the same moment. Where frames are decoded, decodeFrame turns a simulated frame into a
// filled ModesMessage, and the position test passes that on to the tracker. The decoder settings,
// the address filter and the tracker's aircraft are global, so the fixture resets them before each
// test. Frame order matters too, because replies are accepted only from addresses the decoder
// already knows.
constexpr int64_t kStartMs = 1700000000000;

// Fields not set here keep SimConfig's own values, so a test changes only what it is about. Two
// configs built with the same arguments describe the same traffic, which the comparisons between
// simulators rely on.
sim::SimConfig baseConfig(int aircraft, uint64_t seed) {
    sim::SimConfig c;
    c.aircraft = aircraft;
    c.seed = seed;
    c.start_ms = kStartMs;
    c.lat = 47.5;
    c.lon = 8.5;
    return c;
}

// Returns 0 when the decoder accepts the frame, which for a two-byte Mode A/C reply is always the
// case. The message is wiped first, so no valid flag from the previous frame can satisfy a check
// on this one.
int decodeFrame(const sim::SimFrame& f, ModesMessage& mm) {
    mm = ModesMessage{};
    mm.timestamp = f.timestamp;
    mm.sys_timestamp = static_cast<uint64_t>(f.unixMs(kStartMs));
    mm.remote = 1;
    // The signal byte is an amplitude and the decoder's level is a power, hence the square: 255
    // gives 1.0 and 128 gives about 0.25.
    mm.signal_level = (f.signal / 255.0) * (f.signal / 255.0);
    if (f.len == 2) {
        modesDecodeModeA(&mm, static_cast<uint16_t>(f.data[0] << 8 | f.data[1]));
        return 0;
    }
    // The decoder gets a zero-padded copy of full length, so a short frame never exposes bytes
    // beyond its own and the simulator's frame stays untouched for later comparisons.
    uint8_t buf[14] = {};
    std::memcpy(buf, f.data, f.len);
    return modesDecodeMessage(&mm, buf);
}

// Shortest way round the circle, so that headings on both sides of north compare as close: 359 and
// 1 differ by 358, which becomes 2. The result lies between 0 and 180.
double angleDiff(double a, double b) {
    double d = std::fmod(std::fabs(a - b), 360.0);
    return d > 180 ? 360 - d : d;
}

// Keeps one test's global decoder and tracker state from reaching the next. The station position
// starts out invalid; the test that needs it switches it on after SetUp, and TearDown switches it
// off again.
class SimTraffic : public ::testing::Test {
protected:
    void SetUp() override {
        modesInit();
        addressFilterInit();
        track_clear();
        auto& s = modesSettings();
        s.dump_fix = 1;
        s.fix_errors = 1;
        s.station_valid = 0;
    }
    void TearDown() override {
        track_clear();
        modesSettings().station_valid = 0;
    }
};

// Everything the decoder says about every simulated aircraft, checked against the
// truth at the moment each frame was sent.
TEST_F(SimTraffic, FleetDecodesToTheSimulatedAircraft) {
    sim::Simulator s(baseConfig(300, 7));
    struct Seen {
        std::set<int> kinds;
        bool callsign = false, squawk = false, category = false, version = false;
    };
    std::map<uint32_t, Seen> seen;
    std::map<int, std::pair<int, int>> commb;  // register -> (sent, inferred as sent)
    int rejectedCheckable = 0, modeC = 0, mlat = 0, tisb = 0, adsr = 0;
    sim::SimFrame f;
    ModesMessage mm;
    while (s.nextTimeUs() < 60'000'000) {
        s.next(f);
        // The truth is taken at the frame's own send time, because aircraft move and turn between
        // frames and the tolerances below leave no room for that.
        const sim::AircraftTruth t = s.truth(f.aircraft, f.sim_us);
        const int rc = decodeFrame(f, mm);
        // Squitters carry their own parity and are accepted from anyone; a DF11 to a
        // radar with its own code, like every Address/Parity reply, needs a known address.
        const int df = f.data[0] >> 3;
        // The format is the top five bits of the first byte: 0x8D >> 3 is 17. For a two-byte reply
        // these bits mean nothing, but decodeFrame returns 0 for it, so it cannot be counted as
        // rejected.
        const bool checkable = df == 17 || df == 18 || f.kind == sim::MsgKind::AllCallSquitter;
        if (checkable && rc != 0) ++rejectedCheckable;
        if (rc != 0) continue;  // replies from addresses not heard yet
        SCOPED_TRACE(std::string(t.callsign) + " kind " + std::to_string(static_cast<int>(f.kind)));

        if (f.len == 2) {
            // Mode A/C replies carry no address; match them by code.
            if (f.kind == sim::MsgKind::ModeA) {
                EXPECT_EQ(mm.squawk, t.squawk);
            } else {
                ASSERT_TRUE(mm.alt_baro_valid);
                // Mode C reports altitude in steps of 100 ft, so a correct value is off by at most
                // half a step.
                EXPECT_NEAR(mm.alt_baro, t.alt_baro, 50);
                ++modeC;
            }
            continue;
        }
        // Only the low 24 bits are the address; the mask drops any marker bits above them.
        ASSERT_EQ(mm.addr & 0xFFFFFF, t.addr);
        Seen& a = seen[t.addr];
        a.kinds.insert(static_cast<int>(f.kind));
        if (mm.alt_baro_valid) {
            // Half of a 25 ft step is 12.5, rounded up to 13.
            EXPECT_NEAR(mm.alt_baro, t.alt_baro, 13) << "df " << mm.msgtype;
        }
        if (mm.squawk_valid) {
            EXPECT_EQ(mm.squawk, t.squawk);
            a.squawk = true;
        }
        if (mm.callsign_valid) {
            EXPECT_STREQ(mm.callsign, t.callsign);
            a.callsign = true;
        }
        if (mm.category_valid) {
            EXPECT_EQ(mm.category, t.category);
            a.category = true;
        }
        if (mm.opstatus.valid) {
            EXPECT_EQ(mm.opstatus.version, t.version);
            a.version = true;
        }
        if (f.kind == sim::MsgKind::Velocity || f.kind == sim::MsgKind::MlatVel) {
            ASSERT_TRUE(mm.gs_valid);
            EXPECT_NEAR(mm.gs_selected, t.gs, 1.0);
            EXPECT_LT(angleDiff(mm.heading, t.track), 1.0);
            // The rate is sent in steps of 64 ft/min, so half a step is allowed.
            EXPECT_NEAR(mm.baro_rate, t.vert_rate, 32);
            ASSERT_TRUE(mm.geom_delta_valid);
            // Compared exactly, so the simulated gap between the two altitudes must be one that
            // the message can carry without rounding.
            EXPECT_EQ(mm.geom_delta, t.alt_geom - t.alt_baro);
        }
        if (f.kind == sim::MsgKind::TargetState) {
            // The tolerance follows the ADS-B version, as the older message form carries the
            // selected altitude more coarsely.
            const int step = t.version >= 2 ? 32 : 100;
            const bool mcp = mm.nav.mcp_altitude_valid;
            ASSERT_TRUE(mcp);
            EXPECT_NEAR(mm.nav.nav_altitude_mcp, t.selected_alt, step);
        }
        if (mm.source == DS_MLAT) ++mlat;
        if (mm.addrtype == modes::ADDR_TISB_ICAO) {
            EXPECT_EQ(t.kind, sim::Transponder::TisB);
            ++tisb;
        }
        if (mm.addrtype == modes::ADDR_ADSR_ICAO) {
            EXPECT_EQ(t.kind, sim::Transponder::AdsR);
            ++adsr;
        }
        if (f.commb != sim::CommB::None) {
            auto& [sent, ok] = commb[static_cast<int>(f.commb)];
            ++sent;
            // A reply taken for another register counts as sent but not as recognised. Its values
            // are not compared, because they were read from the wrong fields.
            if (mm.commb_format != static_cast<int>(f.commb)) continue;
            ++ok;
            switch (f.commb) {
                case sim::CommB::TrackTurn:
                    EXPECT_NEAR(mm.roll, t.roll, 0.2);
                    EXPECT_LT(angleDiff(mm.heading, t.track), 0.2);
                    // Speeds come in steps of 2 kt here, so half a step plus a little for floating
                    // point is allowed.
                    EXPECT_NEAR(mm.gs_selected, t.gs, 1.01);
                    EXPECT_NEAR(mm.tas, t.tas, 1.01);
                    break;
                case sim::CommB::HeadingSpeed:
                    EXPECT_LT(angleDiff(mm.heading, t.mag_heading), 0.2);
                    EXPECT_NEAR(mm.ias, t.ias, 0.51);
                    EXPECT_NEAR(mm.mach, t.mach, 0.0021);
                    break;
                case sim::CommB::Intent: EXPECT_NEAR(mm.nav.nav_altitude_mcp, t.selected_alt, 8); break;
                case sim::CommB::Meteo:
                    EXPECT_NEAR(mm.mrar.temperature, t.temperature, 0.126);
                    EXPECT_NEAR(mm.mrar.wind_speed, t.wind_speed, 0.51);
                    break;
                default: break;
            }
        }
    }
    EXPECT_EQ(rejectedCheckable, 0);
    // Every aircraft with a Mode S address was heard, with its identity.
    for (size_t i = 0; i < s.aircraftCount(); ++i) {
        const auto t = s.truth(i, 60'000'000);
        if (t.kind == sim::Transponder::ModeAC) continue;
        SCOPED_TRACE(std::string(t.callsign) + " " + sim::transponderName(t.kind));
        // This has to stop the test before the lookup below, since operator[] would quietly add an
        // empty entry for a missing address.
        ASSERT_TRUE(seen.count(t.addr));
        const Seen& a = seen[t.addr];
        const bool squitters = t.kind != sim::Transponder::ModeS;
        const bool replies = t.kind == sim::Transponder::AdsB || t.kind == sim::Transponder::ModeS;
        EXPECT_TRUE(a.callsign);
        // The equality checks work both ways: an identity field must be present where the
        // transponder sends it and absent where it does not. A TIS-B target that shows a squawk
        // fails just as an ADS-B aircraft without one does, and an ADS-B aircraft of version 0
        // must show no version.
        EXPECT_EQ(a.squawk, replies);
        EXPECT_EQ(a.category, squitters);
        EXPECT_EQ(a.version, t.kind == sim::Transponder::AdsR || (t.kind == sim::Transponder::AdsB && t.version >= 1));
    }
    EXPECT_GT(modeC, 0);
    EXPECT_GT(mlat, 0);
    EXPECT_GT(tisb, 0);
    EXPECT_GT(adsr, 0);
    // Comm-B inference works on likelihood; the simulator's payloads must nearly always
    // be taken for what they are.
    for (auto [reg, counts] : commb) {
        SCOPED_TRACE("register format " + std::to_string(reg));
        RecordProperty("commb_" + std::to_string(reg), std::to_string(counts.second) + "/" + std::to_string(counts.first));
        // Enough samples are needed for the share below to mean something: with 21 sent, 0.95 of
        // them is 19.95, so at least 20 must be recognised.
        EXPECT_GT(counts.first, 20);
        EXPECT_GE(counts.second, counts.first * 0.95);
    }
}

TEST_F(SimTraffic, TrackedPositionsLieWithinTheirContainmentRadius) {
    sim::SimConfig cfg = baseConfig(200, 11);
    cfg.ground_fraction = 0.15;
    sim::Simulator s(cfg);
    auto& settings = modesSettings();
    // Surface positions are ambiguous between quadrants of the globe and need a reference point
    // nearby, so the station must be set before the first frame is tracked.
    settings.station_lat = cfg.lat;
    settings.station_lon = cfg.lon;
    settings.station_valid = 1;
    std::set<uint32_t> airborne, surface;
    int decoded = 0;
    double worst = 0;
    sim::SimFrame f;
    ModesMessage mm;
    while (s.nextTimeUs() < 40'000'000) {
        s.next(f);
        if (decodeFrame(f, mm) != 0 || f.len == 2) continue;
        trackApplyMessage(&mm);
        // Not every message yields a position; the decoded coordinates count only when the tracker
        // has set this flag.
        if (!mm.cpr_decoded) continue;
        ++decoded;
        // The frame carries the true position at the moment it was sent, so the distance is pure
        // encoding and decoding error, without movement.
        const double d = greatCircleMeters(mm.decoded_lat, mm.decoded_lon, f.lat, f.lon);
        worst = std::max(worst, d);
        // Rc 0 means unknown; the encoding itself is good to a few metres.
        const double limit = mm.decoded_rc ? mm.decoded_rc : 10.0;
        ASSERT_LE(d, limit) << std::hex << mm.addr << std::dec << " rc " << mm.decoded_rc << " type " << mm.metype;
        (mm.cpr_type == CPRTYPE_SURFACE ? surface : airborne).insert(mm.addr);
    }
    // The expected counts leave out aircraft that give no position: Mode A/C, and Mode S without
    // multilateration. An aircraft that changed between ground and air during the run would be in
    // both sets but expected in one, and the sizes would disagree.
    size_t expectAir = 0, expectGround = 0;
    for (size_t i = 0; i < s.aircraftCount(); ++i) {
        const auto t = s.truth(i, 40'000'000);
        if (t.kind == sim::Transponder::ModeAC || (t.kind == sim::Transponder::ModeS && !t.mlat)) continue;
        (t.on_ground ? expectGround : expectAir)++;
    }
    EXPECT_EQ(airborne.size(), expectAir);
    EXPECT_EQ(surface.size(), expectGround);
    EXPECT_GT(decoded, 1000);
    RecordProperty("worst_position_error_m", std::to_string(worst));
}

TEST_F(SimTraffic, InjectedErrorsHaveTheAskedFractionAndAreRepairable) {
    struct Case {
        double bitErrors, noise;
    };
    const Case cases[] = {{0.1, 0.0}, {0.0, 0.05}, {0.02, 0.03}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bitErrors) + " / " + std::to_string(c.noise));
        // Forgets the addresses learnt in the previous case, which would otherwise let more
        // damaged frames pass as replies from known aircraft.
        addressFilterInit();
        sim::SimConfig cfg = baseConfig(500, 5);
        cfg.bit_error_fraction = c.bitErrors;
        cfg.noise_fraction = c.noise;
        sim::Simulator s(cfg);
        // An error-free twin with the same seed, stepped in lockstep, shows what the traffic would
        // be without damage.
        sim::Simulator clean(baseConfig(500, 5));
        uint64_t modes = 0, flipped = 0, noisy = 0;
        int repairedDf17 = 0, damagedDf17 = 0, noiseAccepted = 0;
        sim::SimFrame f, g;
        ModesMessage mm;
        for (int i = 0; i < 100000; ++i) {
            s.next(f);
            clean.next(g);
            // The errors never change the traffic itself.
            ASSERT_EQ(f.sim_us, g.sim_us);
            ASSERT_EQ(0, std::memcmp(f.clean, g.data, g.len));
            if (f.len == 2) continue;
            // Only frames with Mode S content are counted, as Mode A/C replies were skipped above;
            // the asked fractions are measured against this number.
            ++modes;
            int differing = 0;
            // Counts differing bits, most significant first: bit 10 is in byte 1 and is shifted
            // down by 5.
            for (int b = 0; b < f.len * 8; ++b) differing += ((f.data[b / 8] ^ f.clean[b / 8]) >> (7 - b % 8)) & 1;
            if (f.corruption == sim::Corruption::BitError) {
                ++flipped;
                ASSERT_EQ(differing, 1);
                // The format is read from the undamaged copy, since the flipped bit may lie in the
                // format field itself.
                if ((f.clean[0] >> 3) == 17) {
                    ++damagedDf17;
                    if (decodeFrame(f, mm) == 0 && mm.correctedbits == 1 && std::memcmp(mm.msg, f.clean, 14) == 0)
                        ++repairedDf17;
                }
            } else if (f.corruption == sim::Corruption::Noise) {
                ++noisy;
                // Noise can match by chance, so the final check tolerates one accepted frame per
                // thousand plus one: 5000 noisy frames may give up to 6.
                noiseAccepted += decodeFrame(f, mm) == 0;
            } else {
                ASSERT_EQ(differing, 0);
            }
        }
        // Accepts a count within four standard deviations of a binomial draw, plus one. With 90000
        // frames and p of 0.1, sigma is 90, so 9000 give or take 361 passes. For p of 0 sigma is 0
        // and only the extra one remains.
        auto within = [&](uint64_t count, double p) {
            const double sigma = std::sqrt(modes * p * (1 - p));
            return std::fabs(static_cast<double>(count) - modes * p) <= 4 * sigma + 1;
        };
        EXPECT_TRUE(within(flipped, c.bitErrors)) << flipped << " of " << modes;
        EXPECT_TRUE(within(noisy, c.noise)) << noisy << " of " << modes;
        EXPECT_EQ(s.counters().bit_errors, flipped);
        EXPECT_EQ(s.counters().noise, noisy);
        // Any single flipped bit of an extended squitter is put right by the decoder.
        EXPECT_EQ(repairedDf17, damagedDf17);
        // Noise is what the decoder must turn away.
        EXPECT_LE(noiseAccepted, static_cast<int>(noisy / 1000) + 1);
    }
}

TEST_F(SimTraffic, SameSeedSameTrafficAndTheRateOnlyScalesIt) {
    sim::Simulator a(baseConfig(400, 21)), b(baseConfig(400, 21)), other(baseConfig(400, 22));
    sim::SimFrame fa, fb, fo;
    int differ = 0;
    for (int i = 0; i < 50000; ++i) {
        a.next(fa);
        b.next(fb);
        other.next(fo);
        ASSERT_EQ(fa.sim_us, fb.sim_us);
        ASSERT_EQ(fa.timestamp, fb.timestamp);
        ASSERT_EQ(fa.signal, fb.signal);
        ASSERT_EQ(fa.len, fb.len);
        ASSERT_EQ(0, std::memcmp(fa.data, fb.data, fa.len));
        // The lengths are compared first, so memcmp runs only on frames of equal length. Different
        // seeds may still match now and then, hence a threshold of 90 percent below and not all
        // frames.
        differ += fa.len != fo.len || std::memcmp(fa.data, fo.data, fa.len) != 0;
    }
    EXPECT_GT(differ, 45000);

    // Asking for a rate changes how often aircraft transmit, not where they fly.
    sim::SimConfig fast = baseConfig(400, 21);
    fast.rate = 20000;
    sim::Simulator c(fast);
    EXPECT_NEAR(c.naturalRate() * c.rateFactor(), 20000, 1e-6);
    int n = 0;
    sim::SimFrame fc;
    while (c.nextTimeUs() < 10'000'000) c.next(fc), ++n;
    // 20000 frames a second over 10 simulated seconds, with 3 percent or 6000 frames of slack for
    // random timing.
    EXPECT_NEAR(n, 200000, 200000 * 0.03);
    for (size_t i = 0; i < a.aircraftCount(); ++i) {
        // The two simulators have been stepped by different amounts, so equal results also show
        // that truth depends on the time asked for and not on how far the traffic has run.
        const auto ta = a.truth(i, 30'000'000), tc = c.truth(i, 30'000'000);
        ASSERT_EQ(ta.addr, tc.addr);
        ASSERT_DOUBLE_EQ(ta.lat, tc.lat);
        ASSERT_DOUBLE_EQ(ta.lon, tc.lon);
        ASSERT_EQ(ta.alt_baro, tc.alt_baro);
    }
}

TEST_F(SimTraffic, FleetMixAndPathsStayPlausible) {
    sim::SimConfig cfg = baseConfig(1000, 3);
    sim::Simulator s(cfg);
    std::map<sim::Transponder, int> kinds;
    std::set<unsigned> versions;
    int ground = 0;
    for (size_t i = 0; i < s.aircraftCount(); ++i) {
        const auto t = s.truth(i, 0);
        kinds[t.kind]++;
        if (t.kind == sim::Transponder::AdsB) versions.insert(t.version);
        ground += t.on_ground;
    }
    EXPECT_EQ(kinds.size(), 5u);
    EXPECT_EQ(versions, (std::set<unsigned>{0, 1, 2}));
    // The ground share is measured against the ADS-B aircraft alone: 500 of them would mean 40 on
    // the ground, give or take 10.
    EXPECT_NEAR(ground, 0.08 * kinds[sim::Transponder::AdsB], 10);
    // Half an hour later every aircraft is still near the receiver, within its
    // performance envelope, and the ground traffic is still at the airport.
    for (size_t i = 0; i < s.aircraftCount(); ++i) {
        // Truth is asked for directly at 1800 seconds; no frames need to be drawn to get there.
        const auto t = s.truth(i, 1800'000'000LL);
        SCOPED_TRACE(t.callsign);
        if (t.on_ground) {
            EXPECT_LT(greatCircleMeters(t.lat, t.lon, s.airportLat(), s.airportLon()), 2000);
            EXPECT_LE(t.gs, 25);
        } else {
            // Paths may stray 15 percent beyond the configured radius: 115 km for a radius of 100
            // km.
            EXPECT_LT(greatCircleMeters(t.lat, t.lon, cfg.lat, cfg.lon), cfg.radius_km * 1000 * 1.15);
            EXPECT_GE(t.alt_baro, 400);
            EXPECT_LE(t.alt_baro, 41000);
            EXPECT_GE(t.gs, 79);
            EXPECT_LE(t.gs, 491);
            EXPECT_LT(std::fabs(t.roll), 35);
            EXPECT_LT(t.mach, 0.9);
        }
    }
}

}  // namespace
