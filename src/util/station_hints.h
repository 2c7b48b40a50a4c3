// What to do when the station's feed breaks, in one place: `skyvane --status` prints
// these lines and the station page shows them on its cards, so an owner reads the same
// advice wherever they look. Also the one reading of the link's state both use.
#pragma once

#include <string>

// Why the feed link is where it is, from the status figures: the key accepted, the TCP
// connection open, and the feed server's last reply status (-1 before any).
enum class LinkReason { Up, Authenticating, KeyRefused, VersionRefused, Unreachable };
LinkReason station_linkReason(int keyAccepted, int tcpUp, int lastReply);
// "up", "authenticating", "key_refused", "version_refused", "unreachable".
const char* station_linkReasonName(LinkReason reason);
// Every reason, in the order above (for gauges that list them all).
constexpr LinkReason kLinkReasons[] = {LinkReason::Up, LinkReason::Authenticating, LinkReason::KeyRefused,
                                       LinkReason::VersionRefused, LinkReason::Unreachable};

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
