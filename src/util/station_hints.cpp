/*
 * Turns the link's status figures into one LinkReason, and each reason into a stable name and a
 * line of advice. The figures go through station_linkReason first; its noAnswer form and
 * station_linkReasonWithTls then refine the result, and both replace nothing but Unreachable, so a
 * more specific reason survives them. Nothing here keeps state: the same inputs give the same
 * answer, and the caller holds the figures between calls.
 */
#include "util/station_hints.h"

namespace {

// Reply statuses of the feed server (ServerReply.Status on the wire).
constexpr int kAuthError = 5;
constexpr int kAuthMinVersionError = 9;

}  // namespace

// The extern declaration in the header gives this constant external linkage; without it, a const
// at namespace scope would be private to this file and other users would not link.
const char* const kHintNoAircraftPosition =
    "no aircraft has a position: positions need ADS-B aircraft in range and the station position "
    "(lat, lon in [client])";

const char* const kHintSourceSilent =
    "the source is connected but sends nothing: check the antenna and the radio (or the decoder on the other end)";

// Any mode other than "serial" and "network" gets the local decoder's advice, so an unexpected
// value still yields a hint. For "network" with host "pi", port 30005 and proto "beast" the text
// starts "check that pi:30005 is reachable and serves beast".
std::string station_sourceHint(const std::string& mode, const std::string& host, int port, const std::string& proto,
                               const std::string& serialDevice) {
    if (mode == "serial")
        return "check that the dongle is plugged in at " + serialDevice + " and serial_speed in [serial]";
    if (mode == "network")
        return "check that " + host + ":" + std::to_string(port) + " is reachable and serves " + proto +
               " ([network] external_host, external_port, mode)";
    return "the local decoder does not run or does not serve: check dumpkx_cmd in [client], that the radio is "
           "plugged in, and the log";
}

// The order of the tests is the rule: an accepted key beats an old refusal still in lastReply, and
// a refusal beats an open connection. With keyAccepted 0, tcpUp 1 and lastReply 5 the answer is
// KeyRefused, not Authenticating. Flags count just when they equal 1, so an unknown -1 reads like
// 0.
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
    // A refused key stays the reason even with noAnswer 1, since the advice about the key is what
    // helps then.
    return r == LinkReason::Unreachable && noAnswer == 1 ? LinkReason::NoAnswer : r;
}

// These names are also parsed back by station_linkReasonFromName, which takes the first match, so
// each must stay distinct. The switch has no default, which lets a compiler warn when a new reason
// has no case; the return after it covers a value outside the enum.
const char* station_linkReasonName(LinkReason r) {
    switch (r) {
        case LinkReason::Up: return "up";
        case LinkReason::Authenticating: return "authenticating";
        case LinkReason::KeyRefused: return "key_refused";
        case LinkReason::VersionRefused: return "version_refused";
        case LinkReason::Unreachable: return "unreachable";
        case LinkReason::TlsName: return "tls_name";
        case LinkReason::TlsCa: return "tls_ca";
        case LinkReason::TlsPin: return "tls_pin";
        case LinkReason::NotTls: return "not_tls";
        case LinkReason::TlsTimeout: return "tls_timeout";
        case LinkReason::TlsRefused: return "tls_refused";
        case LinkReason::NoAnswer: return "no_answer";
    }
    return "unreachable";
}

LinkReason station_linkReasonWithTls(LinkReason reason, TlsRefusal refusal) {
    // NoAnswer passes through here as well, so a link that is down for a dead path keeps that
    // reason whatever TLS refusal is on record.
    if (reason != LinkReason::Unreachable) return reason;
    switch (refusal) {
        case TlsRefusal::None: return reason;
        case TlsRefusal::Name: return LinkReason::TlsName;
        case TlsRefusal::Ca: return LinkReason::TlsCa;
        case TlsRefusal::Pin: return LinkReason::TlsPin;
        case TlsRefusal::NotTls: return LinkReason::NotTls;
        case TlsRefusal::Timeout: return LinkReason::TlsTimeout;
        case TlsRefusal::Other: return LinkReason::TlsRefused;
    }
    return reason;
}

LinkReason station_linkReasonFromName(const std::string& name, bool* known) {
    // Searches by way of station_linkReasonName instead of a second table, so the two directions
    // cannot disagree. A new reason must be added to kLinkReasons too, or its name would not be
    // recognised. The match is exact, case included.
    for (LinkReason r : kLinkReasons) {
        if (name == station_linkReasonName(r)) {
            // known may be null. Without it the text "unreachable" and an unknown text give the
            // same result; the flag is what tells them apart.
            if (known) *known = true;
            return r;
        }
    }
    if (known) *known = false;
    return LinkReason::Unreachable;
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
            // The one hint about the server settings that does not name the config file.
            return "check the station's internet connection and [server] a_host/a_port; the daemon retries every "
                   "minute";
        case LinkReason::TlsName:
            return "the feed server's certificate is not for the name in [server] a_host of " + configPath +
                   ": check a_host (the name on the certificate); the daemon retries every minute";
        case LinkReason::TlsCa:
            return "the feed server's certificate is not signed by a CA trusted here: check [server] tls_ca of " +
                   configPath + " (empty: the system's CAs, package ca-certificates); the daemon retries every minute";
        case LinkReason::TlsPin:
            return "the feed server's public key is not the one in [server] tls_pin of " + configPath +
                   " (the log names the server's pin): check tls_pin; the daemon retries every minute";
        case LinkReason::NotTls:
            return "the feed server does not speak TLS on that port: check [server] tls and a_port of " + configPath +
                   "; the daemon retries every minute";
        case LinkReason::TlsTimeout:
            return "the feed server did not finish a TLS handshake: check [server] tls and a_port of " + configPath +
                   " (a plain server waits for us to speak first); the daemon retries every minute";
        case LinkReason::TlsRefused:
            return "the feed server refused the TLS session (the log names why): check [server] tls_ca and tls_pin "
                   "of " + configPath + "; the daemon retries every minute";
        case LinkReason::NoAnswer:
            return "the feed server stopped answering on an open connection, or took it and never answered our "
                   "key: the path to it went dead (the router's NAT table, a route, the modem) or the server is "
                   "stalled; the daemon reconnects every minute";
    }
    // Reached just for a value outside the enum, which then reads like Up: no hint.
    return "";
}
