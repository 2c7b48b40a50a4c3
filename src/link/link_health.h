// How the link to the feed server is doing below the frames: a dead path noticed within
// a bound, the bytes the server has not acknowledged yet, and when it last did.
#pragma once

#include <cstdint>
#include <vector>

// A link whose oldest unacknowledged byte has waited this long is dead: the kernel gives
// up on it (TCP_USER_TIMEOUT) instead of retransmitting for a quarter of an hour. Uplinks
// with seconds of latency and a few percent of loss recover a segment in a few seconds
// of backed-off retransmissions. The kernel also ends a connection whose peer has kept
// its window closed this long (a frozen server), so it must outlast kLinkStallMs below
// for "not taking data" to be seen first: 45 s, which still notices a dead path within
// a minute of its first unacknowledged byte.
constexpr int kLinkUserTimeoutMs = 45000;
// Unacknowledged bytes that grow for this long while the link is up: the server is not
// taking data.
constexpr int64_t kLinkStallMs = 30000;

// Sets TCP_USER_TIMEOUT on a link socket (next to its keep-alive options); 0 on success.
int link_setDeadPathTimeout(int fd);
// The words the "Feed link to ... lost (...)" line gives for a connection that ended
// with error err (0: the server closed it).
const char* link_lossReason(int err);

// The figures of the link socket one sample gives.
struct LinkSocketFigures {
    int64_t unacked = 0;      // written but not acknowledged (SIOCOUTQ)
    uint64_t bytesAcked = 0;  // acknowledged since the connection began
    int64_t sinceAckMs = 0;   // since the last acknowledgement arrived
};
// Reads them from fd; false when the socket gives none.
bool link_readSocketFigures(int fd, LinkSocketFigures& out);

// What the samples of one connection say.
struct LinkHealthState {
    uint64_t generation = 0;  // the connection they belong to
    uint64_t bytesAcked = 0;
    int64_t lastAckWallMs = 0;  // 0: nothing acknowledged yet
    struct Point {
        int64_t monoMs;
        int64_t unacked;
    };
    std::vector<Point> window;  // the last kLinkStallMs of samples, oldest first
};
struct LinkHealth {
    int64_t unacked = 0;
    int64_t lastAckWallMs = 0;
    bool notTakingData = false;
};
// One sample: up is whether the server accepted the key on this connection. The server
// is not taking data when, over a whole kLinkStallMs while up, the unacknowledged bytes
// never fell to zero and ended above where they began (a healthy link drains between
// uploads). A new generation starts the record afresh.
LinkHealth link_healthStep(LinkHealthState& st, uint64_t generation, bool up, const LinkSocketFigures& f,
                           int64_t monoMs, int64_t wallMs);

// Records how the last connection ended (err as link_lossReason takes it); a new
// connection clears it. link_lostForNoAnswer() is 1 while the link is down since a dead
// path (no answer within the time-out) ended it.
void link_noteLoss(int err);
int link_lostForNoAnswer();

// Samples the current connection (the monitor thread does, once a second) and publishes
// what link_health() returns.
void link_healthPass(int64_t monoMs, int64_t wallMs);
// The last published figures (zeros without a connection).
LinkHealth link_health();
