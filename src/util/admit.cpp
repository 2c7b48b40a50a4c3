/*
 * Judges whether a freshly accepted socket may stay, and keeps the tally and the log of those
 * turned away. admit_check works only from its arguments and the process's descriptor limit, so
 * the caller does the counting of clients and reports a refusal itself through admit_countRefusal.
 * That updates one process-wide record under its mutex, which the query functions read under the
 * same lock. Refusals that fall within a minute of the last log line wait for a later refusal or
 * for admit_flushLog, so without regular flushes the tail of a burst stays unlogged.
 */
#include "util/admit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "log/log.h"

namespace {

struct AdmitState {
    std::mutex mu;
    // Running totals: logging zeroes unlogged but leaves these alone.
    std::map<std::string, uint64_t> refused;
    // What the next log line reports.
    unsigned unlogged = 0;
    std::string lastText;
    uint64_t lastLogMs = 0;
    // Keeps "no line yet" apart from a line logged at time 0, so the first refusal is logged
    // whatever the clock reads.
    bool logged = false;
};

AdmitState& as() {
    static AdmitState s;
    return s;
}

std::string reasonText(AdmitResult why, const ClientLimits& limits) {
    switch (why) {
    case AdmitResult::ServiceFull: return "it has " + std::to_string(limits.max_clients) + " clients";
    case AdmitResult::AddressFull:
        return std::to_string(limits.max_per_address) + " clients from that address already";
    case AdmitResult::NoDescriptors: return "few file descriptors left";
    case AdmitResult::Admitted: break;
    }
    return "";
}

// Caller holds the lock.
void logLocked(AdmitState& s, uint64_t nowMs) {
    if (s.unlogged == 1)
        log_info("Refused a local client: %s\n", s.lastText.c_str());
    else
        log_info("Refused %u local clients, the last: %s\n", s.unlogged, s.lastText.c_str());
    s.unlogged = 0;
    s.lastLogMs = nowMs;
    s.logged = true;
}

}  // namespace

long admit_raiseFdLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
        else log_info("Cannot raise the open-file limit to %llu: %s\n", (unsigned long long)rl.rlim_max,
                      strerror(errno));
    }
    // -1 stands both for an unlimited setting and for a limit that could not be read.
    return rl.rlim_cur == RLIM_INFINITY ? -1 : long(rl.rlim_cur);
}

bool admit_descriptorsLow(int fd, int reserve) {
    rlimit rl{};
    // With no limit, or none that can be read, the reserve counts as intact and only the client
    // counts decide.
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
    // With a limit of 1024 and a reserve of 64, fd 959 passes (1023) and fd 960 is low (1024).
    return static_cast<rlim_t>(fd) + static_cast<rlim_t>(reserve) >= rl.rlim_cur;
}

AdmitResult admit_check(int fd, unsigned serviceClients, unsigned addressClients, const ClientLimits& limits,
                        int reserve) {
    if (admit_descriptorsLow(fd, reserve)) return AdmitResult::NoDescriptors;
    // The counts leave the new client out, hence >=: with max_clients 64, a client arriving at 63
    // is admitted and one arriving at 64 is refused.
    if (serviceClients >= limits.max_clients) return AdmitResult::ServiceFull;
    if (addressClients >= limits.max_per_address) return AdmitResult::AddressFull;
    return AdmitResult::Admitted;
}

void admit_countRefusal(const char* service, AdmitResult why, const std::string& peer, const ClientLimits& limits,
                        uint64_t nowMs) {
    AdmitState& s = as();
    std::lock_guard<std::mutex> lk(s.mu);
    s.refused[service]++;
    s.unlogged++;
    s.lastText = std::string(service) + " from " + (peer.empty() ? "?" : peer) + ", " + reasonText(why, limits);
    // Refusals at 0, 10 and 60 s give a line at once, then nothing, then "Refused 2 local clients"
    // with the text of the one at 60 s.
    if (!s.logged || nowMs - s.lastLogMs >= 60000) logLocked(s, nowMs);
}

void admit_flushLog(uint64_t nowMs) {
    AdmitState& s = as();
    std::lock_guard<std::mutex> lk(s.mu);
    // No test of logged is needed: the first refusal logs at once, so a count still waiting here
    // implies an earlier line and a valid lastLogMs.
    if (s.unlogged > 0 && nowMs - s.lastLogMs >= 60000) logLocked(s, nowMs);
}

void admit_registerService(const char* service) {
    std::lock_guard<std::mutex> lk(as().mu);
    // try_emplace leaves an existing entry alone, so a service registering again keeps its count.
    as().refused.try_emplace(service, 0);
}

std::map<std::string, uint64_t> admit_refusedByService() {
    std::lock_guard<std::mutex> lk(as().mu);
    return as().refused;
}

uint64_t admit_refusedTotal() {
    std::lock_guard<std::mutex> lk(as().mu);
    uint64_t n = 0;
    for (const auto& [k, v] : as().refused) n += v;
    return n;
}

std::string admit_peerAddress(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    char text[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
    else if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
    // Still "" for a socket of another family, the same answer as when getpeername fails.
    return text;
}

void admit_resetForTests() {
    std::lock_guard<std::mutex> lk(as().mu);
    as().refused.clear();
    as().unlogged = 0;
    // This alone makes the old lastLogMs irrelevant, so the next refusal logs at once.
    as().logged = false;
}
