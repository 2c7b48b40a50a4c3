// Shared set-up of the tracker tests: a clean table, clean counters, a known receiver
// configuration, and small builders for messages as the decoder would hand them over.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "modes/decode.h"
#include "modes/mode_ac.h"
#include "modes/stats.h"
#include "modes/track.h"

namespace tracktest {

constexpr uint64_t T0 = 1700000000000ULL;  // an arbitrary wall-clock time, ms

class TrackTest : public ::testing::Test {
protected:
    void SetUp() override {
        modesInit();
        track_clear();
        track_setOutputHandler(nullptr);
        statsReset(&stats_current());
        ModesSettings& s = modesSettings();
        saved_ = s;
        s.dump_quiet = 1;
        s.station_valid = 0;
        s.station_lat = 0;
        s.station_lon = 0;
        s.max_range = 666720;
    }
    void TearDown() override {
        modesSettings() = saved_;
        track_clear();
        track_setOutputHandler(nullptr);
    }

    static ModesMessage base(int df, uint32_t addr, uint64_t now) {
        ModesMessage mm;
        mm.msgtype = df;
        mm.msgbits = df >= 16 ? 112 : 56;
        mm.addr = addr;
        mm.sys_timestamp = now;
        mm.signal_level = 0.01;
        return mm;
    }
    // An intact extended squitter.
    static ModesMessage df17(uint32_t addr, uint64_t now) {
        ModesMessage mm = base(17, addr, now);
        mm.reliable = 1;
        mm.source = DS_ADSB;
        return mm;
    }
    // An all-call reply with interrogator code 0.
    static ModesMessage df11(uint32_t addr, uint64_t now) {
        ModesMessage mm = base(11, addr, now);
        mm.reliable = 1;
        mm.source = DS_MODE_S_CHECKED;
        return mm;
    }
    // A surveillance reply (address from parity, never reliable by itself).
    static ModesMessage df4(uint32_t addr, uint64_t now) {
        ModesMessage mm = base(4, addr, now);
        mm.source = DS_MODE_S;
        return mm;
    }
    static ModesMessage modeAC(unsigned code, uint64_t now) {
        ModesMessage mm;
        modesDecodeModeA(&mm, static_cast<uint16_t>(code));
        mm.sys_timestamp = now;
        return mm;
    }

    // Makes an aircraft known and reliable (three all-call replies, which leave
    // every ADS-B field and version untouched).
    static Aircraft* reliableAircraft(uint32_t addr, uint64_t now) {
        for (int i = 0; i < 2; ++i) {
            ModesMessage mm = df11(addr, now);
            trackApplyMessage(&mm);
        }
        ModesMessage mm = df11(addr, now);
        return trackApplyMessage(&mm);
    }

    static Aircraft* apply(ModesMessage mm) { return trackApplyMessage(&mm); }

    ModesSettings saved_;
};

}  // namespace tracktest
