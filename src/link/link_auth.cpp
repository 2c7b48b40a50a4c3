// Who may make the station act: what arrives before the server has accepted our key on
// the current connection is not obeyed, and what a reply would store is checked first.
// The link is plain TCP, so anyone answering on the feed server's address can send
// frames; only a server that answered our key request or key check is listened to.
#include "config/config.h"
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

// A key or serial the server hands out is stored in whatever form it has, as long as it
// stays one value in the file and wherever it is copied from there.
bool link_isValidSharingKey(const std::string& key) { return config_isPlainValue(key); }

bool link_isValidStationSerial(const std::string& sn) { return link_stationSerialFault(sn).empty(); }

std::string link_stationSerialFault(const std::string& sn) {
    std::string fault = config_plainValueFault(sn);
    // The serial is the MLAT client's --user value: one starting with '-' would be read
    // as an option there.
    if (fault.empty() && !sn.empty() && sn[0] == '-') fault = "it starts with '-'";
    return fault;
}
