// The fixed set of local services, wired to their formatters and read handlers.
#include <csignal>

#include "config/config.h"
#include "modes/track.h"
#include "net/net_input.h"
#include "net/net_io.h"
#include "net/net_output.h"
#include "util/admit.h"

namespace {

// net_services() gives out a read-only view, and the cast lets the start-up code fill it. Writing
// through it is valid only while the object behind that view is not itself const.
NetServiceSet& mutableSet() { return const_cast<NetServiceSet&>(net_services()); }

}  // namespace

NetService* net_createBeastInputService() {
    // An idle service is recognised by its read handler and used again, so repeated calls need not
    // add a service each time.
    if (NetService* idle = net_findIdleService(net_handleBeastFrame)) return idle;
    return net_createService("Beast TCP input", nullptr, nullptr, READ_BEAST, nullptr, net_handleBeastFrame);
}

NetService* net_createRawInputService() {
    if (NetService* idle = net_findIdleService(net_handleExternalLine)) return idle;
    return net_createService("Raw TCP input", nullptr, nullptr, READ_LINES, "\n", net_handleExternalLine);
}

void net_initServices(const NetSettings& settings) {
    signal(SIGPIPE, SIG_IGN);
    net_setSettings(settings);
    std::lock_guard<std::recursive_mutex> lk(net_lock());
    NetServiceSet& set = mutableSet();
    const char* bind = settings.bind_address.c_str();

    set.raw_out = net_createService("Raw TCP output", net_rawWriter(), net_rawHeartbeat, READ_IGNORE, nullptr, nullptr);
    net_listenService(set.raw_out, bind, settings.raw_output_ports.c_str());

    set.beast_out = net_createService("Beast TCP output (cooked mode)", net_beastCookedWriter(), net_beastHeartbeat,
                                      READ_BEAST_COMMAND, nullptr, net_handleBeastCommand);
    net_listenService(set.beast_out, bind, settings.beast_output_ports.c_str());

    set.beast_verbatim_out = net_createService("Beast TCP output (verbatim mode)", net_beastVerbatimWriter(),
                                               net_beastHeartbeat, READ_BEAST_COMMAND, nullptr, net_handleBeastCommand);

    set.sbs_out = net_createService("Basestation TCP output", net_sbsWriter(), net_sbsHeartbeat, READ_IGNORE,
                                    nullptr, nullptr);
    net_listenService(set.sbs_out, bind, settings.sbs_output_ports.c_str());

    set.raw_in = net_createService("Raw TCP input", nullptr, nullptr, READ_LINES, "\n", net_handleRawLine);
    net_listenService(set.raw_in, bind, settings.raw_input_ports.c_str());

    set.beast_in = net_createService("Beast TCP input", nullptr, nullptr, READ_BEAST, nullptr, net_handleBeastFrame);
    net_listenService(set.beast_in, bind, settings.beast_input_ports.c_str());

    set.raw_out->key = "raw_out";
    set.beast_out->key = "beast_out";
    set.beast_verbatim_out->key = "beast_verbatim_out";
    set.sbs_out->key = "sbs_out";
    set.raw_in->key = "raw_in";
    set.beast_in->key = "beast_in";
    for (NetService* svc : {set.raw_out, set.beast_out, set.beast_verbatim_out, set.sbs_out, set.raw_in, set.beast_in})
        admit_registerService(svc->key);

    track_setOutputHandler(net_queueOutput);
}

NetSettings net_settingsFromConfig(const FeederConfig& cfg) {
    NetSettings s;
    s.bind_address = cfg.dump_closed ? "127.0.0.1" : "";
    s.raw_output_ports = cfg.raw_output_port;
    s.beast_output_ports = cfg.beast_output_port;
    s.sbs_output_ports = cfg.sbs_output_port;
    s.raw_input_ports = cfg.intern_port;
    s.beast_input_ports = cfg.beast_input_port;
    s.use_gnss = cfg.use_gnss;
    s.limits.max_clients = unsigned(cfg.max_clients);
    s.limits.max_per_address = unsigned(cfg.max_clients_per_address);
    return s;
}

void net_initServices() { net_initServices(net_settingsFromConfig(feeder_config())); }
