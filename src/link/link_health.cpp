// Dead-path bound and health figures of the link socket.
#include "link/link_health.h"

#include <linux/sockios.h>
#include <linux/tcp.h>  // the kernel's tcp_info, with tcpi_bytes_acked
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "link/link_internal.h"

int link_setDeadPathTimeout(int fd) {
    unsigned int ms = kLinkUserTimeoutMs;
    return setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) < 0 ? -1 : 0;
}

static_assert(kLinkUserTimeoutMs == 45000, "the loss line below names the time-out");

const char* link_lossReason(int err) {
    switch (err) {
        case ETIMEDOUT:
            return "no answer from the server for 45 s";
        case EHOSTUNREACH:
        case ENETUNREACH:
            return "no route to the server";
        case ECONNRESET:
            return "reset by the server";
        default:
            return "closed by the server";
    }
}

bool link_readSocketFigures(int fd, LinkSocketFigures& out) {
    int outq = 0;
    if (ioctl(fd, SIOCOUTQ, &outq) != 0) return false;
    struct tcp_info ti {};
    socklen_t len = sizeof ti;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return false;
    out.unacked = outq;
    out.bytesAcked = ti.tcpi_bytes_acked;
    out.sinceAckMs = ti.tcpi_last_ack_recv;
    return true;
}

LinkHealth link_healthStep(LinkHealthState& st, uint64_t generation, bool up, const LinkSocketFigures& f,
                           int64_t monoMs, int64_t wallMs) {
    if (st.generation != generation) {
        st = LinkHealthState{};
        st.generation = generation;
        st.bytesAcked = f.bytesAcked;
    }
    if (f.bytesAcked != st.bytesAcked) {
        st.bytesAcked = f.bytesAcked;
        st.lastAckWallMs = wallMs - f.sinceAckMs;
    }
    LinkHealth h;
    h.unacked = f.unacked;
    h.lastAckWallMs = st.lastAckWallMs;
    // A link that is not up, or that drained, starts the watch again; so does a clock
    // that went back.
    if (!up || f.unacked == 0 || (!st.window.empty() && monoMs < st.window.back().monoMs)) {
        st.window.clear();
        return h;
    }
    st.window.push_back({monoMs, f.unacked});
    while (st.window.size() > 1 && monoMs - st.window[1].monoMs >= kLinkStallMs)
        st.window.erase(st.window.begin());
    const LinkHealthState::Point& first = st.window.front();
    h.notTakingData = monoMs - first.monoMs >= kLinkStallMs && f.unacked > first.unacked;
    return h;
}

namespace {

std::atomic<int> g_lastLossErr{0};

struct Published {
    std::atomic<int64_t> unacked{0};
    std::atomic<int64_t> lastAckWallMs{0};
    std::atomic<int> notTakingData{0};
    std::mutex mu;  // the sampler's state
    LinkHealthState st;
};
Published& published() {
    static Published p;
    return p;
}

}  // namespace

void link_healthPass(int64_t monoMs, int64_t wallMs) {
    linkstate::LinkState& s = linkstate::state();
    LinkSocketFigures f;
    bool have = false;
    uint64_t gen = 0;
    bool up = false;
    {
        // The connection is replaced only with recvMutex held: fd stays ours meanwhile.
        std::lock_guard<std::mutex> rl(s.recvMutex);
        int fd = s.sock.load();
        if (fd >= 0) {
            have = link_readSocketFigures(fd, f);
            gen = s.generation.load();
            up = s.connected.load() == 1;
        }
    }
    Published& p = published();
    std::lock_guard<std::mutex> l(p.mu);
    if (!have) {
        p.unacked.store(0);
        p.notTakingData.store(0);
        return;  // the last acknowledgement stays known while the link is down
    }
    LinkHealth h = link_healthStep(p.st, gen, up, f, monoMs, wallMs);
    p.unacked.store(h.unacked);
    if (h.lastAckWallMs > 0) p.lastAckWallMs.store(h.lastAckWallMs);
    p.notTakingData.store(h.notTakingData ? 1 : 0);
}

void link_noteLoss(int err) { g_lastLossErr.store(err); }

int link_lostForNoAnswer() {
    return g_lastLossErr.load() == ETIMEDOUT && linkstate::state().sock.load() < 0 ? 1 : 0;
}

LinkHealth link_health() {
    Published& p = published();
    LinkHealth h;
    h.unacked = p.unacked.load();
    h.lastAckWallMs = p.lastAckWallMs.load();
    h.notTakingData = p.notTakingData.load() == 1;
    return h;
}
