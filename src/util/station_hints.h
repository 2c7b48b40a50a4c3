// What to do when the station's feed breaks, in one place: `skyvane --status` prints
// these lines and the station page shows them on its cards, so an owner reads the same
// advice wherever they look. Also the one reading of the link's state both use.
#pragma once

#include <string>

// Why the feed link is where it is, from the status figures: the key accepted, the TCP
// connection open, and the feed server's last reply status (-1 before any).
// NoAnswer: down since an open connection got no answer within the dead-path time-out.
enum class LinkReason { Up, Authenticating, KeyRefused, VersionRefused, Unreachable, NoAnswer };
LinkReason station_linkReason(int keyAccepted, int tcpUp, int lastReply);
// The same, and noAnswer 1 while the link is down since a dead path ended it (until the
// next connection): what would read as Unreachable is NoAnswer then.
LinkReason station_linkReason(int keyAccepted, int tcpUp, int lastReply, int noAnswer);
// "up", "authenticating", "key_refused", "version_refused", "unreachable", "no_answer".
const char* station_linkReasonName(LinkReason reason);
// Every reason, in the order above (for gauges that list them all).
constexpr LinkReason kLinkReasons[] = {LinkReason::Up,          LinkReason::Authenticating,
                                       LinkReason::KeyRefused,  LinkReason::VersionRefused,
                                       LinkReason::Unreachable, LinkReason::NoAnswer};

// The one-line hint for a link that is not up ("" for Up). configPath names the file
// that holds the key.
std::string station_linkHint(LinkReason reason, const std::string& configPath);
// Aircraft are tracked but none has a position.
extern const char* const kHintNoAircraftPosition;
