// The address filter and the Mode A/C tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "decoder_test_util.h"
#include "modes/addr_filter.h"
#include "modes/decoder_state.h"
#include "modes/mode_ac.h"

using namespace dtest;

namespace {

class AddressFilter : public ::testing::Test {
protected:
    void SetUp() override { resetDecoder(); }
};

}  // namespace

TEST_F(AddressFilter, FlagBitsMakeDistinctEntries) {
    addressFilterAdd(0x406B90);
    EXPECT_TRUE(addressFilterTest(0x406B90));
    EXPECT_FALSE(addressFilterTest(0x406B90 | ICAO_FILTER_ADSB_NT));
    addressFilterAdd(0x123456 | ICAO_FILTER_ADSB_NT);
    EXPECT_TRUE(addressFilterTest(0x123456 | ICAO_FILTER_ADSB_NT));
    EXPECT_FALSE(addressFilterTest(0x123456));
    EXPECT_FALSE(addressFilterTest(0x123456 | ICAO_FILTER_ADSB_NT | MODES_NON_ICAO_ADDRESS));
}

TEST_F(AddressFilter, LifetimeIsOneToTwoFlips) {
    const uint64_t t0 = 1'000'000;
    addressFilterExpire(t0);  // first call flips at once
    addressFilterAdd(0xAAAAAA);  // just after a flip
    addressFilterExpire(t0 + 59'999);
    EXPECT_TRUE(addressFilterTest(0xAAAAAA));
    addressFilterExpire(t0 + 60'000);  // flip 1
    EXPECT_TRUE(addressFilterTest(0xAAAAAA));
    addressFilterAdd(0xBBBBBB);  // just after flip 1, in the other table
    addressFilterExpire(t0 + 119'999);
    EXPECT_TRUE(addressFilterTest(0xAAAAAA));
    addressFilterExpire(t0 + 120'000);  // flip 2 clears the first table
    EXPECT_FALSE(addressFilterTest(0xAAAAAA));
    EXPECT_TRUE(addressFilterTest(0xBBBBBB));
    addressFilterAdd(0xCCCCCC);  // re-adding refreshes: lands in the active table
    addressFilterExpire(t0 + 180'000);
    EXPECT_FALSE(addressFilterTest(0xBBBBBB));
    EXPECT_TRUE(addressFilterTest(0xCCCCCC));
}

// A flood of distinct addresses fills the active table only to its bound: what is stored
// stays findable, the rest is counted, and standard error gets one line a minute at
// most, from the expiry, with the count since the previous line.
TEST_F(AddressFilter, FullTableIsBoundedCountedAndReportedOnceAMinute) {
    const ModesState& st = modesState();
    auto used = [&] {
        int n = 0;
        for (uint32_t v : st.icao_filter_a)
            if (v != ICAO_FILTER_EMPTY) ++n;
        return n;
    };
    const uint64_t t0 = 5'000'000;
    addressFilterExpire(t0);  // flips: the second table is active
    addressFilterExpire(t0 + ICAO_FILTER_FLIP_MS);  // and the first again
    ASSERT_EQ(st.icao_filter_active, st.icao_filter_a);
    addressFilterAdd(0x010203);
    addressFilterAdd(0x010203);
    EXPECT_EQ(used(), 1);

    testing::internal::CaptureStderr();
    std::vector<uint32_t> stored;
    for (uint32_t a = 1; a <= 3 * ICAO_FILTER_SIZE; ++a) {
        addressFilterAdd(a << 4);
        if (addressFilterTest(a << 4)) stored.push_back(a << 4);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");  // nothing printed per addition
    EXPECT_LE(used(), ICAO_FILTER_MAX_FILL);
    EXPECT_GE(used(), ICAO_FILTER_MAX_FILL - 64);
    EXPECT_EQ(static_cast<int>(stored.size()) + 1, used());
    const uint64_t dropped = addressFilterDropped();
    EXPECT_EQ(dropped, 3u * ICAO_FILTER_SIZE - stored.size());
    for (uint32_t v : stored) ASSERT_TRUE(addressFilterTest(v)) << v;
    EXPECT_TRUE(addressFilterTest(0x010203));
    addressFilterAdd(0x010203);  // already there: not a drop
    EXPECT_EQ(addressFilterDropped(), dropped);

    const struct {
        uint64_t at;
        int more;  // distinct additions just before
        std::string line;
    } steps[] = {
        {t0 + ICAO_FILTER_FLIP_MS + 100, 0,
         "ICAO hash table full, increase ICAO_FILTER_SIZE (" + std::to_string(dropped) + " addresses not stored)\n"},
        {t0 + ICAO_FILTER_FLIP_MS + 200, 5, ""},  // within the minute: held back
        {t0 + ICAO_FILTER_FLIP_MS + 59'000, 5, ""},
        {t0 + ICAO_FILTER_FLIP_MS + 60'100, 0, "ICAO hash table full, increase ICAO_FILTER_SIZE (10 addresses not stored)\n"},
        {t0 + ICAO_FILTER_FLIP_MS + 200'000, 0, ""},  // nothing new: silent
    };
    uint32_t next = 0xF00000;
    for (const auto& s : steps) {
        for (int i = 0; i < s.more; ++i) addressFilterAdd(next++);
        testing::internal::CaptureStderr();
        addressFilterExpire(s.at);  // the first table stays active until the fourth step
        EXPECT_EQ(testing::internal::GetCapturedStderr(), s.line) << s.at;
    }
    // After a flip the emptied table takes additions again.
    addressFilterExpire(t0 + 10 * ICAO_FILTER_FLIP_MS);
    addressFilterAdd(0xABCDE0);
    EXPECT_TRUE(addressFilterTest(0xABCDE0));
}

TEST(ModeAC, TablesAreOneToOneOverTheWholeRange) {
    modeACInit();
    int valid = 0;
    for (int c = -12; c <= 1267; ++c) {
        unsigned a = modeAFromModeC(c);
        ASSERT_NE(a, 0u) << c;
        EXPECT_EQ(modeCFromModeA(a), c);
        ++valid;
    }
    EXPECT_EQ(valid, 1280);
    EXPECT_EQ(modeAFromModeC(-13), 0u);
    EXPECT_EQ(modeAFromModeC(1268), 0u);
    EXPECT_EQ(modeAFromModeC(-14), 0u);
    EXPECT_EQ(modeAFromModeC(5000), 0u);
    EXPECT_EQ(modeCFromModeA(0x0000), MODEC_INVALID);
    EXPECT_EQ(modeCFromModeA(0x0011), MODEC_INVALID);  // D1
    EXPECT_EQ(modeCFromModeA(0x7700), MODEC_INVALID);  // no C bits
    // Gillham codes worked by hand: C4 alone is the lowest step, -1200 ft.
    EXPECT_EQ(modeCFromModeA(0x0040), -12);
    EXPECT_EQ(modeCFromModeA(0x0020), -10);
    EXPECT_EQ(modeCFromModeA(0x0010), -8);

}

TEST(ModeAC, RepliesBecomeMessages) {
    modeACInit();
    struct Case {
        uint16_t reply;
        unsigned squawk, addr;
        int spi;
        bool alt;
        int altFt;
    };
    const Case cases[] = {
        {0x7700, 0x7700, 0x1007700, 0, false, 0},
        {0x0010, 0x0010, 0x1000010, 0, true, -800},
        {0x0090, 0x0010, 0x1000010, 1, false, 0},  // SPI: no altitude, address without it
        {0x1234, 0x1234, 0x1001234, 0, modeCFromModeA(0x1234) != MODEC_INVALID, modeCFromModeA(0x1234) * 100},
    };
    for (const Case& c : cases) {
        ModesMessage mm{};
        modesDecodeModeA(&mm, c.reply);
        EXPECT_EQ(mm.msgbits, 16);
        EXPECT_EQ(mm.msgtype, 32);
        EXPECT_EQ(mm.msg[0], c.reply >> 8);
        EXPECT_EQ(mm.verbatim[1], c.reply & 0xFF);
        EXPECT_EQ(mm.squawk, c.squawk) << std::hex << c.reply;
        EXPECT_TRUE(mm.squawk_valid);
        EXPECT_EQ(mm.addr, c.addr) << std::hex << c.reply;
        EXPECT_EQ(mm.addrtype, modes::ADDR_MODE_A);
        EXPECT_EQ(mm.source, DS_MODE_AC);
        EXPECT_EQ(mm.spi, c.spi);
        EXPECT_EQ(static_cast<bool>(mm.alt_baro_valid), c.alt) << std::hex << c.reply;
        if (c.alt) {
            EXPECT_EQ(mm.alt_baro, c.altFt);
        }
    }
}
