// The history ring holds its slots deflated: every text must come back byte for byte,
// an empty text must stay apart from an empty slot, and a real aircraft list must take
// a small part of its size.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "modes/decode.h"
#include "modes/mode_ac.h"
#include "modes/track.h"
#include "sim_track.h"
#include "simulator.h"
#include "state/json_state.h"

namespace {

// The aircraft list of a simulated sky after a minute of its traffic.
std::string skyList(int aircraft) {
    std::string text = json_aircraftTextAt(sim::fillTrackerForAMinute(aircraft, 7));
    track_clear();
    return text;
}

}  // namespace

TEST(JsonHistorySlot, GivesBackExactlyWhatWasStored) {
    std::string binary;
    for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 2654435761u) >> 13));
    std::string zeros(5000, '\0');
    const std::string cases[] = {
        "",
        "x",
        "{ \"now\" : 1.0,\n  \"aircraft\" : [\n  ]\n}\n",
        zeros,
        binary,                         // does not shrink: kept as it is
        std::string(1 << 20, 'a') + "b",  // shrinks a thousandfold
    };
    for (const std::string& text : cases) {
        JsonHistorySlot slot;
        slot = text;
        ASSERT_TRUE(slot.has_value()) << text.size();
        EXPECT_EQ(slot.textBytes(), text.size());
        EXPECT_EQ(*slot, text) << text.size();
        JsonHistorySlot copy = slot;  // a copy holds its own bytes
        slot = std::nullopt;
        EXPECT_FALSE(slot.has_value());
        EXPECT_EQ(*slot, "");
        EXPECT_EQ(copy.text(), text);
    }
    JsonHistorySlot shrunk;
    shrunk = std::string(1 << 20, 'a');
    EXPECT_LT(shrunk.storedBytes(), 4096u);
}

TEST(JsonHistorySlot, EmptyTextIsAStoredSlot) {
    JsonHistoryRing ring;
    ring[119] = "";
    EXPECT_TRUE(ring[119].has_value());
    EXPECT_EQ(json_historyCount(ring, 0), 120);
    EXPECT_EQ(json_historyText("/data/skyvane_history_119.json", ring), "");
    ring[3] = "three";
    ring[3] = "again";  // a slot refilled holds only its last text
    EXPECT_EQ(json_historyText("/data/skyvane_history_3.json", ring), "again");
}

// A slot of a busy sky costs a small part of its text, and gives the very text back.
TEST(JsonHistorySlot, ARealAircraftListIsHeldInASmallPartOfItsSize) {
    const std::string text = skyList(500);
    ASSERT_GT(text.size(), 100000u);
    JsonHistoryRing ring;
    ring[7] = text;
    EXPECT_EQ(json_historyText("/data/skyvane_history_7.json", ring), text);
    EXPECT_LT(ring[7].storedBytes() * 5, text.size()) << ring[7].storedBytes() << " of " << text.size();
}
