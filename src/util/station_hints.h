// What to do when the station's feed breaks, in one place: `skyvane --status` prints
// these lines and the station page shows them on its cards, so an owner reads the same
// advice wherever they look. Also the one reading of the link's state both use.
#pragma once

#include <string>

// Why the feed link is where it is, from the status figures: the key accepted, the TCP
// connection open, and the feed server's last reply status (-1 before any).
// The Tls* reasons: the server answered but the TLS session was refused (see
// TlsRefusal below), which no internet connection would mend. NoAnswer: down since an
// open connection got no answer within the dead-path time-out.
enum class LinkReason {
    Up,
    Authenticating,
    KeyRefused,
    VersionRefused,
    Unreachable,
    TlsName,
    TlsCa,
    TlsPin,
    NotTls,
    TlsTimeout,
    TlsRefused,
    NoAnswer
};
LinkReason station_linkReason(int keyAccepted, int tcpUp, int lastReply);
// The same, and noAnswer 1 while the link is down since a dead path ended it (until the
// next connection): what would read as Unreachable is NoAnswer then.
LinkReason station_linkReason(int keyAccepted, int tcpUp, int lastReply, int noAnswer);
// "up", "authenticating", "key_refused", "version_refused", "unreachable", "tls_name",
// "tls_ca", "tls_pin", "not_tls", "tls_timeout", "tls_refused", "no_answer".
const char* station_linkReasonName(LinkReason reason);
// Every reason, in the order above (for gauges that list them all).
constexpr LinkReason kLinkReasons[] = {
    LinkReason::Up,
    LinkReason::Authenticating,
    LinkReason::KeyRefused,
    LinkReason::VersionRefused,
    LinkReason::Unreachable,
    LinkReason::TlsName,
    LinkReason::TlsCa,
    LinkReason::TlsPin,
    LinkReason::NotTls,
    LinkReason::TlsTimeout,
    LinkReason::TlsRefused,
    LinkReason::NoAnswer,
};

// Why the last TLS handshake of the link was refused (None: it was not, or no TLS).
// Other: a TLS server that refused the session for another reason (an alert, an
// expired certificate); the log names it.
enum class TlsRefusal : int { None = 0, Name = 1, Ca = 2, Pin = 3, NotTls = 4, Timeout = 5, Other = 6 };
// The reason with the link's last TLS refusal: a link that would read as unreachable
// reads as that refusal instead.
LinkReason station_linkReasonWithTls(LinkReason reason, TlsRefusal refusal);
// The reason station_linkReasonName names by text; for any other text, Unreachable
// with *known set to false.
LinkReason station_linkReasonFromName(const std::string& name, bool* known);

// The one-line hint for a link that is not up ("" for Up). configPath names the file
// that holds the key.
std::string station_linkHint(LinkReason reason, const std::string& configPath);
// Aircraft are tracked but none has a position.
extern const char* const kHintNoAircraftPosition;

// What to check when the source is not connected: mode is "serial", "network" or
// "local"; the rest are the settings that mode reads (host, port and proto "beast" or
// "raw" for network, the device for serial).
std::string station_sourceHint(const std::string& mode, const std::string& host, int port, const std::string& proto,
                               const std::string& serialDevice);
// The source is connected but sends nothing.
extern const char* const kHintSourceSilent;
