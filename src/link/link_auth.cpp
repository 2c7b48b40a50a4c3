// Who may make the station act: what arrives before the server has accepted our key on
// the current connection is not obeyed, and what a reply would store is checked first.
// The link is plain TCP, so anyone answering on the feed server's address can send
// frames; only a server that answered our key request or key check is listened to.
#include "link/link_internal.h"
#include "log/log.h"

namespace linkstate {

bool authenticated() {
    LinkState& s = state();
    return s.authGeneration.load() == (int64_t)s.generation.load();
}

void markAuthenticated() {
    LinkState& s = state();
    s.authGeneration.store((int64_t)s.generation.load());
}

void refuseUnauthenticated(Unasked what, int status) {
    LinkState& s = state();
    std::atomic<int64_t>& logged = what == Unasked::Command ? s.unaskedCommandLogged : s.unaskedReplyLogged;
    const int64_t gen = (int64_t)s.generation.load();
    // Once per connection: a server that floods us must not flood the log too.
    if (logged.exchange(gen) == gen) return;
    if (what == Unasked::Command)
        log_info("Control command from the server before it accepted our key; ignored (and any more on this "
                 "connection).\n");
    else
        log_info("Server reply %d that nothing on this connection asked for; ignored (and any more on this "
                 "connection).\n",
                 status);
}

}  // namespace linkstate

// ASCII only, whatever the locale says is a letter.
bool link_isValidSharingKey(const std::string& key) {
    return key.size() == 32 && key.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

bool link_isValidStationSerial(const std::string& sn) {
    return sn.size() > 10 && sn.size() <= kStationSerialMax &&
           sn.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos;
}
