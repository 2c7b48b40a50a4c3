#include "util/station_hints.h"

namespace {

// Reply statuses of the feed server (ServerReply.Status on the wire).
constexpr int kAuthError = 5;
constexpr int kAuthMinVersionError = 9;

}  // namespace

const char* const kHintNoAircraftPosition =
    "no aircraft has a position: positions need ADS-B aircraft in range and the station position "
    "(lat, lon in [client])";

LinkReason station_linkReason(int keyAccepted, int tcpUp, int lastReply) {
    if (keyAccepted == 1) return LinkReason::Up;
    // A refusal outlives the connection the server closed after it: it stays the reason
    // until a connection gets further.
    if (lastReply == kAuthError) return LinkReason::KeyRefused;
    if (lastReply == kAuthMinVersionError) return LinkReason::VersionRefused;
    if (tcpUp == 1) return LinkReason::Authenticating;
    return LinkReason::Unreachable;
}

LinkReason station_linkReason(int keyAccepted, int tcpUp, int lastReply, int noAnswer) {
    LinkReason r = station_linkReason(keyAccepted, tcpUp, lastReply);
    return r == LinkReason::Unreachable && noAnswer == 1 ? LinkReason::NoAnswer : r;
}

const char* station_linkReasonName(LinkReason r) {
    switch (r) {
        case LinkReason::Up: return "up";
        case LinkReason::Authenticating: return "authenticating";
        case LinkReason::KeyRefused: return "key_refused";
        case LinkReason::VersionRefused: return "version_refused";
        case LinkReason::Unreachable: return "unreachable";
        case LinkReason::NoAnswer: return "no_answer";
    }
    return "unreachable";
}

std::string station_linkHint(LinkReason r, const std::string& configPath) {
    switch (r) {
        case LinkReason::Up: return "";
        case LinkReason::KeyRefused:
            return "check key= in [client] of " + configPath +
                   " (the 32 characters of your station), or remove it to have a new key created; then restart "
                   "the daemon";
        case LinkReason::VersionRefused: return "update skyvane";
        case LinkReason::Authenticating:
            return "the daemon is authenticating; if this stays, see the log for the server's answer";
        case LinkReason::Unreachable:
            return "check the station's internet connection and [server] a_host/a_port; the daemon retries every "
                   "minute";
        case LinkReason::NoAnswer:
            return "the feed server stopped answering on an open connection: the path to it went dead (the "
                   "router's NAT table, a route, the modem); the daemon reconnects every minute";
    }
    return "";
}
