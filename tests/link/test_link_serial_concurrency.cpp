// The station serial is assigned by the link receiver on every accepted authentication
// and read by the main loop for the status file each second: both under the
// configuration lock, so ThreadSanitizer sees no race and no reader sees a torn value.
#include <atomic>
#include <set>
#include <thread>

#include "state/json_state.h"
#include "test_link_util.h"

using namespace linktest;

namespace {

class StationSerial : public LinkTest {};

TEST_F(StationSerial, ReceiverAssignsWhileTheStatusFileReads) {
    std::set<std::string> written{""};
    std::vector<std::vector<uint8_t>> replies;
    for (int i = 0; i < 40; ++i) {
        ServerReply r;
        r.set_status(ServerReply::AUTH_OK);
        char sn[32];
        snprintf(sn, sizeof sn, "SV%010d", 1000 + i * 37);
        r.set_sn(sn);
        written.insert(sn);
        std::string p = packed(r);
        replies.emplace_back(p.begin(), p.end());
    }
    // GLib sets up its internal locks on first use, in code the sanitizer cannot see:
    // do that before the second thread exists.
    json_statusInputs();
    // The first reply answers our key check; the connection is authenticated from then on.
    link_setExpectedReplyForTests(ServerReply::AUTH_OK, 2);
    proccess_ServerReplyPacket(replies.front());

    std::atomic<bool> done{false};
    std::thread receiver([&] {
        for (int round = 0; round < 3; ++round)
            for (const auto& p : replies) proccess_ServerReplyPacket(p);
        done = true;
    });
    size_t reads = 0;
    std::set<std::string> seen;
    while (!done || reads < 10) {
        seen.insert(json_statusInputs().sn);
        ++reads;
    }
    receiver.join();
    for (const std::string& s : seen) EXPECT_EQ(written.count(s), 1u) << "torn serial: " << s;
    EXPECT_EQ(json_statusInputs().sn, "SV0000002443");  // the last one assigned
}

}  // namespace
