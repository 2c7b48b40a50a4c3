#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "skyvane_build.h"

namespace {

// The static inside the function is built on the first call, so a loader can be registered even
// from a static initialiser in another source file, whatever order those run in. The map has no
// lock: finish registering before config_load runs on another thread.
std::map<ConfigSection, ConfigSectionLoader>& sectionLoaders() {
    static std::map<ConfigSection, ConfigSectionLoader> loaders;
    return loaders;
}

// A section with no entry, or with an empty function as its entry, is skipped and cfg stays as it
// was. find is used rather than operator[], so asking for a section does not add one.
void runSectionLoader(ConfigSection s, FeederConfig& cfg) {
    auto& l = sectionLoaders();
    auto it = l.find(s);
    if (it != l.end() && it->second) it->second(cfg);
}

// What the command line asked for; applied once the file is known to exist.
struct CommandLine {
    // An unset optional means the option was not given, so the file keeps its own value. The text
    // here has already passed the digit check and is written to the file as typed.
    std::optional<std::string> device;
    std::optional<std::string> setkey;
    // 1 or 0 when given; written to the file as "true" or "false".
    std::optional<int> networkMode;
    std::optional<std::string> networkProto;
    std::optional<std::string> networkHost;
    std::optional<int> networkPort;
    // Acted on after the pending updates are stored. When both flags are given, showkey is tested
    // first and ends the run.
    bool showkey = false;
    bool noStart = false;
};

// With b left null, only the one spelling matches. It also serves to test an option's value
// against two accepted words, as with "beast" and "raw".
bool is(const char* arg, const char* a, const char* b = nullptr) {
    return strcmp(arg, a) == 0 || (b && strcmp(arg, b) == 0);
}

void printHelp() {
    fprintf(stderr, "Starting Skyvane Version %s\n", SKYVANE_BUILD_TEXT);
    fprintf(stderr, "\n");
    fprintf(
        stderr,
        "\t--config [-c]\t <filename>\t\tSpecify configuration file to use. (default: /etc/skyvane.ini)\n");
    fprintf(stderr, "\t--device [-d]\t <number>\t\tSpecify device number to use.\n");
    fprintf(stderr, "\t--showkey [-sw]\t\t\t\tShow current sharing key set in  configuration file.\n");
    fprintf(stderr, "\t--setkey [-sk] <sharing key>\t\tSet sharing key and store in configuration file.\n");
    fprintf(
        stderr,
        "\t--set-network-mode <on / off>\t\tEnable or disable network mode (get data from external host).\n");
    fprintf(stderr, "\t--set-network-protocol <beast/raw>\tSet network protocol for external host.\n");
    fprintf(stderr, "\t--set-network-port <port>\t\tSet network port for external host.\n");
    fprintf(
        stderr,
        "\t--no-start\t\t\t\tDon't start application, just set options and save to configuration file.\n");
    fprintf(stderr, "\t--help [-h]\t\t\t\tDisplay this message.\n");
    fprintf(stderr, "\n");
    // The options added since, after the long-standing lines (scripts read those).
    fprintf(stderr, "\t--debug-level [-dl] <level>\t\tShow trace lines up to this level for this run.\n");
    fprintf(stderr, "\t--debug-filter [-df] <text>\t\tShow only the trace lines that contain the text.\n");
    fprintf(stderr, "\t--set-network-host [-snh] <host>\tSet network host (name or address) for external host.\n");
    fprintf(stderr, "\t--wait-for-config\t\t\tWith settings missing, wait for them and a reload instead of exiting.\n");
    fprintf(stderr, "\t--status [-st] [--json]\t\t\tShow the running station's health step by step and exit.\n");
    fprintf(stderr, "\t--version [-v] / --version2 [-v2] / --version3 [-v3]\tPrint the version and exit.\n");
    fprintf(stderr, "\n");
}

// An option whose value is missing: what is wrong, how to call, status 1.
int usageError(const char* message) {
    log_info("%s", message);
    fprintf(stderr, "Usage: skyvane [--config FILE] [OPTION...]; skyvane --help lists the options.\n");
    return 1;
}

// A port given on the command line: decimal digits only, 1..65535.
bool parsePort(const char* text, int& port) {
    if (!*text) return false;
    long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        // Testing after each digit keeps v small however long the text is: it is at most 65535
        // before a digit is added, so at most 655359 here. "99999999999" is refused at its fifth
        // digit.
        if (v > 65535) return false;
    }
    // Refuses "0" and "000". Leading zeros are otherwise accepted, so "0080" gives 80. The output
    // is written only on success.
    if (v < 1) return false;
    port = static_cast<int>(v);
    return true;
}

// Returns -1 to go on, else the exit status.
int parseOptions(FeederConfig& cfg, CommandLine& cl, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Value of an option that needs one: refused when missing or when it looks like
        // the next option (status 1).
        int missing = 0;
        auto value = [&](const char* message) -> const char* {
            if (i + 1 >= argc || argv[i + 1][0] == '-') {
                missing = usageError(message);
                return nullptr;
            }
            return argv[++i];
        };

        if (is(a, "--version", "-v")) {
            printf("Skyvane v%s (build %" PRIu64 ")\n", cfg.version.c_str(), cfg.build_number);
            return 0;
        } else if (is(a, "--version2", "-v2")) {
            printf("Skyvane v%s (build %" PRIu64 " Arch: %s)\n", cfg.version.c_str(), cfg.build_number, "raspberry");
            return 0;
        } else if (is(a, "--version3", "-v3")) {
            printf("%" PRIu64, cfg.build_number);
            return 0;
        } else if (is(a, "--help", "-h")) {
            printHelp();
            return 0;
        } else if (is(a, "--config", "-c")) {
            const char* v = value("Invalid argument for configuration file (--config).\n");
            if (!v) return missing;
            cfg.config_file = v;
        } else if (is(a, "--device", "-d")) {
            const char* v = value("Invalid argument for device (--device).\n");
            if (!v) return missing;
            // Stored as written: text that is not a number would run this start on
            // device 0 and the next on none.
            if (!*v || strspn(v, "0123456789") != strlen(v) || strlen(v) > 6) {
                log_info("Invalid argument for device (--device).\n");
                return 1;
            }
            cfg.dump_device = atoi(v);
            cfg.device_from_cmdline = 1;
            cl.device = v;
        } else if (is(a, "--debug-filter", "-df")) {
            const char* v = value("Invalid argument for debug filter (--debug-filter).\n");
            if (!v) return missing;
            cfg.debug_filter = v;
            log_setDebugFilter(v);
            log_info("Debug filter set to '%s'\n", v);
        } else if (is(a, "--debug-level", "-dl")) {
            // Any next argument is the level (a negative one too); only a missing one fails.
            if (i + 1 >= argc) return usageError("Invalid argument for debug level (--debug-level).\n");
            cfg.cmdline_debug_level = atoi(argv[++i]);
            cfg.debug_level_from_cmdline = 1;
            cfg.debug_level = cfg.cmdline_debug_level;
            log_setDebugLevel(cfg.debug_level);
            log_info("Debug level set to %d\n", cfg.debug_level);
        } else if (is(a, "--showkey", "-sw")) {
            cl.showkey = true;
        } else if (is(a, "--setkey", "-sk")) {
            const char* v = value("Invalid argument for sharing key.\n");
            if (!v) return missing;
            if (strlen(v) != 32) {
                log_info("Invalid sharing key. Sharing key must have exactly 32 chars.\n");
                return 1;
            }
            // The same form the daemon takes from the file or the server.
            if (!config_isPlainValue(v)) {
                log_info("Invalid sharing key: %s.\n", config_plainValueFault(v).c_str());
                return 1;
            }
            cl.setkey = v;
        } else if (is(a, "--set-network-mode", "-snm")) {
            const char* v = value("Invalid argument for network mode.\n");
            if (!v) return missing;
            if (is(v, "1", "on"))
                cl.networkMode = 1;
            else if (is(v, "0", "off"))
                cl.networkMode = 0;
            else {
                log_info("Invalid argument for network mode.\n");
                return 1;
            }
        } else if (is(a, "--set-network-protocol", "-snp")) {
            const char* v = value("Invalid argument for network protocol.\n");
            if (!v) return missing;
            if (!is(v, "beast", "raw")) {
                log_info("Invalid argument for network protocol.\n");
                return 1;
            }
            cl.networkProto = v;
        } else if (is(a, "--set-network-host", "-snh")) {
            const char* v = value("Invalid argument for network host.\n");
            if (!v) return missing;
            cl.networkHost = v;
        } else if (is(a, "--set-network-port")) {
            const char* v = value("Invalid argument for network port.\n");
            if (!v) return missing;
            int port = 0;
            // A port that is not a number would be stored as 0 and stop the next start.
            if (!parsePort(v, port)) {
                log_info("Invalid argument for network port.\n");
                return 1;
            }
            cl.networkPort = port;
        } else if (is(a, "--no-start")) {
            cl.noStart = true;
        } else if (is(a, "--wait-for-config")) {
            cfg.wait_for_config = 1;
        } else if (!is(a, "--interactive")) {
            // Ignored, as it always was (scripts pass options of other versions), but
            // said, so a mistyped one does not go unnoticed.
            log_info("Unknown option '%s' ignored.\n", a);
        }
        // --interactive is accepted and ignored.
    }
    return -1;
}

void closingLines() {
    log_info("If it's your first time running this program, please check configuration file and setup\n");
    log_info("basic configuration.\n");
}

// The survey upload address: scheme and host of the build setting, fixed path.
std::string defaultSurveyUrl() {
    std::string url = SKYVANE_SURVEY_URL;
    size_t scheme = url.find("://");
    // Starting behind the mark keeps its own two slashes from being taken for the start of the
    // path. Without a scheme the search starts at 0.
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t slash = url.find('/', start);
    if (slash != std::string::npos) url.resize(slash);
    return url + "/upload_rtlpower.php";
}

// Network-mode rules; returns -1 to go on, else the exit status.
int applyNetworkMode(FeederConfig& cfg) {
    const std::string& path = cfg.config_file;
    cfg.network_mode = ini_getBool(path, "client", "network_mode", 0);
    if (!cfg.network_mode) {
        cfg.source_mode = 0;
        cfg.decoder.net_only = 0;
        return -1;
    }
    log_debug("velmor_loadConfig", 3, "Network mode selected from ini\n");
    cfg.decoder.net_only = 1;

    // A piece that is missing leaves the source unconfigured: said here, and the run
    // ends with status 1 at the first one; with --wait-for-config every one is said and
    // the daemon waits for them (cfg.gaps). A host that does not resolve always ends it.
    const bool ends = !cfg.wait_for_config;
    ini_getString(cfg.external_host, path, "network", "external_host", std::nullopt);
    if (!cfg.external_host) {
        log_info("When 'network_mode' is enabled, you must specify one remote host for connection using\n");
        log_info("'external_host' parameter in [network] section of configuration file.\n");
        closingLines();
        if (ends) return 1;
    } else {
        std::string ip;
        if (sys_resolveIPv4(*cfg.external_host, ip) != 0) {
            log_info("Could not resolve host name specified in 'external_host'.\n");
            return 1;
        }
        cfg.external_host_ip = ip.substr(0, 99);
    }

    cfg.external_port = ini_getPort(path, "network", "external_port", 0);
    if (cfg.external_port == 0) {
        log_info("When 'network_mode' is enabled, you must specify one remote port for connection using\n");
        log_info("'external_port' parameter in [network] section of configuration file.\n");
        closingLines();
        if (ends) return 1;
    }

    ini_getString(cfg.network_proto, path, "network", "mode", std::nullopt);
    std::string mode = cfg.network_proto.value_or("");
    // "raw" is tested first, so a text holding both words selects raw.
    if (mode.find("raw") != std::string::npos) {
        cfg.source_mode = 1;
        cfg.decoder.net_input_raw_ports = cfg.intern_port;
    } else if (mode.find("beast") != std::string::npos) {
        cfg.source_mode = 2;
        cfg.decoder.net_input_beast_ports = cfg.beast_input_port;
    } else {
        log_info("Unknow network mode (%s). Only RAW and BEAST are supported at this time.\n", mode.c_str());
        closingLines();
        if (ends) return 1;
    }
    return -1;
}

void printBanner(const FeederConfig& cfg) {
    log_info("Starting Skyvane Version %s (build %" PRIu64 ")\n", cfg.version.c_str(), cfg.build_number);
    log_info("Using configuration file: %s\n", cfg.config_file.c_str());
    if (cfg.gaps.source) {
        log_info("Network-mode enabled.\n");  // its source is said to be incomplete above
    } else if (cfg.source_mode == 0) {
        log_info("Network-mode disabled. Using local dongle.\n");
        if (cfg.dump_device >= 0) log_info("\tDevice selected in configuration file: %d\n", cfg.dump_device);
    } else {
        log_info("Network-mode enabled.\n");
        log_info("\t\tRemote host to fetch data: %s\n", cfg.external_host_ip.c_str());
        log_info("\t\tRemote port: %d\n", cfg.external_port);
        log_info("\t\tRemote protocol: %s\n", cfg.source_mode == 1 ? "RAW" : "BEAST");
    }
}

// Gives a plain string in every case: the default is passed to the reader and used once more if no
// value comes back.
std::string textOr(const std::string& path, const char* section, const char* key, const char* def) {
    return ini_getString(path, section, key, std::string(def)).value_or(def);
}

// [server] tls, tls_ca and tls_pin. A value that does not read as meant stops the start:
// running on in plain TCP, or without the pin, is not what the owner asked for. An
// empty tls is unset, like an absent one.
bool readServerTls(const std::string& path, FeederConfig& cfg) {
    std::optional<std::string> tlsText = ini_getString(path, "server", "tls", std::nullopt);
    int tls = 0;
    if (tlsText && !config_trimmed(*tlsText).empty() && config_parseBool(*tlsText, &tls)) {
        log_info("Invalid value for 'tls' in [server] section (%s): use true or false.\n", tlsText->c_str());
        return false;
    }
    cfg.tls = tls;
    cfg.tls_ca = textOr(path, "server", "tls_ca", "");
    std::string pin = textOr(path, "server", "tls_pin", "");
    pin.erase(0, pin.find_first_not_of(" \t"));
    pin.erase(pin.find_last_not_of(" \t") + 1);
    for (char& c : pin) c = (char)tolower((unsigned char)c);
    if (!pin.empty() && (pin.size() != 64 || pin.find_first_not_of("0123456789abcdef") != std::string::npos)) {
        log_info("Invalid value for 'tls_pin' in [server] section: it must be the 64 hexadecimal digits of a "
                 "SHA-256.\n");
        return false;
    }
    cfg.tls_pin = pin;
    if (!cfg.tls && (!cfg.tls_ca.empty() || !cfg.tls_pin.empty()))
        log_info("Note: tls_ca and tls_pin in [server] are used only with tls=true; the link is plain TCP.\n");
    log_debug("velmor_loadConfig", 2, "Server TLS: %s\n", cfg.tls ? "on" : "off");
    return true;
}

}  // namespace

// A second call for the same section replaces the first loader, and an empty function switches
// that section off. The change shows at the next config_load.
void config_setSectionLoader(ConfigSection section, ConfigSectionLoader loader) {
    sectionLoaders()[section] = std::move(loader);
}

int config_load(FeederConfig& cfg, int argc, char** argv) {
    cfg.build_number = strtoull(SKYVANE_BUILD_TEXT, nullptr, 10);
    cfg.config_file = "/etc/skyvane.ini";
    // Each load says every problem of the file once (the getters alone say each once
    // per version of the file).
    config_forgetWarnings();

    CommandLine cl;
    int rc = parseOptions(cfg, cl, argc, argv);
    if (rc >= 0) return rc;
    const std::string& path = cfg.config_file;

    // Only a file that is really absent "doesn't exist": one in a folder this user may
    // not enter (the package's, for a user without sudo) is said to be unreadable below.
    struct stat pathStat;
    if (stat(path.c_str(), &pathStat) != 0 && errno == ENOENT) {
        log_info("Configuration file (%s) doesn't exist.\n", path.c_str());
        return 1;
    }
    // A file that exists but cannot be read (a rewrite by another user, a folder) is a
    // fault to mend, not a reason to run on defaults: those would hide the key.
    if (!config_readText(path)) {
        log_info("Configuration file (%s) cannot be read: %s.\n", path.c_str(), strerror(errno));
        return 1;
    }
    log_debug("velmor_loadConfig", 5, "Configuration file exist and is valid\n");

    // A requested file update that could not be stored ends the run (the setter has
    // said why) rather than report success; one that was stored is said on standard
    // error, naming the file really written (the package's behind the usual link), so
    // standard output of --showkey and --no-start stays what scripts read.
    bool stored = true;
    auto update = [&](const char* section, const char* key, const std::string& value, const std::string& what) {
        if (ini_setString(path, section, key, value) != 1) {
            stored = false;
            return;
        }
        fprintf(stderr, "%s set in %s\n", what.c_str(), config_realPath(path).c_str());
    };
    if (cl.device) {
        update("client", "dump_device", *cl.device, "device " + *cl.device);
    } else {
        cfg.dump_device = ini_getInt(path, "client", "dump_device", -1);
    }
    if (cfg.dump_device >= 0)
        log_debug("velmor_loadConfig", 5, "Device number: %s\n", std::to_string(cfg.dump_device).c_str());

    cfg.debug_level =
        cfg.debug_level_from_cmdline ? cfg.cmdline_debug_level : ini_getInt(path, "client", "debug_level", 0);
    log_setDebugLevel(cfg.debug_level);
    ini_getString(cfg.log_file, path, "client", "log_file", std::nullopt);
    log_setLogFile(cfg.log_file.value_or(""));

    if (cl.setkey) {
        update("client", "key", *cl.setkey, "key");
        cfg.key = *cl.setkey;
    } else {
        cfg.key = ini_getString(path, "client", "key", std::string()).value_or("");
    }
    log_debug("velmor_loadConfig", 5, "Sharing key loaded from configuration file\n");

    if (cl.networkMode)
        update("client", "network_mode", *cl.networkMode ? "true" : "false",
               std::string("network mode ") + (*cl.networkMode ? "on" : "off"));
    if (cl.networkProto) update("network", "mode", *cl.networkProto, "network protocol " + *cl.networkProto);
    if (cl.networkHost) update("network", "external_host", *cl.networkHost, "network host " + *cl.networkHost);
    if (cl.networkPort)
        update("network", "external_port", std::to_string(*cl.networkPort),
               "network port " + std::to_string(*cl.networkPort));
    fflush(stdout);
    if (!stored) return 1;

    if (cl.showkey) {
        if (cfg.key.size() == 32 && config_isPlainValue(cfg.key)) {
            printf("\nSharing key: %s\n", cfg.key.c_str());
            printf("Link this sharing key to your account at https://%s\n", SKYVANE_WEB_SITE);
        } else {
            printf(
                "\nYour sharing key is not set or is not valid. If is not set, a new sharing key will be "
                "create on first connection.\n");
        }
        printf("Configuration file: %s\n\n", path.c_str());
        return 0;
    }
    if (cl.noStart) return 0;

    // The remaining settings, in reading order.
    cfg.disable_log = ini_getBool(path, "client", "disable_log", 0);
    if (cfg.disable_log == 1) {
        printf("Log disabled in skyvane.ini configuration.\n");
        fflush(stdout);
        log_setDisabled(1);
    }

    cfg.a_host = textOr(path, "server", "a_host", SKYVANE_SERVER_HOST);
    cfg.a_port = ini_getPort(path, "server", "a_port", kConfigDefaultFeedPort);
    log_debug("velmor_loadConfig", 2, "Server address: %s\n", cfg.a_host.c_str());
    log_debug("velmor_loadConfig", 2, "Server port: %d\n", cfg.a_port);
    if (!readServerTls(path, cfg)) return 1;

    // [asterix]: its own loader.
    runSectionLoader(ConfigSection::Asterix, cfg);

    cfg.beast_input_port = ini_getPortList(path, "network", "beast_input_port", "32004");
    cfg.intern_port = ini_getPortList(path, "network", "intern_port", "32008");

    rc = applyNetworkMode(cfg);
    if (rc >= 0) return rc;
    cfg.gaps = config_gapsInText(config_readText(path).value_or(""));
    // Read again and kept: the external port, or in local mode the decoder's port - 100.
    // (Not while the source is incomplete: that port is already said to be missing.)
    if (!cfg.gaps.source) cfg.external_port = ini_getPort(path, "network", "external_port", kConfigDefaultExternalPort);
    // In local mode the decoder listens on this port + 100, which must still be a port.
    if (cfg.source_mode == 0 && cfg.external_port > 65535 - 100) {
        log_info("Invalid port '%d' for 'external_port' in [network] (local mode uses it + 100, at most 65535); "
                 "using %d.\n",
                 cfg.external_port, kConfigDefaultExternalPort);
        cfg.external_port = kConfigDefaultExternalPort;
    }
    printBanner(cfg);

    cfg.dump978_port = ini_getPort(path, "dump978", "dump978_port", 28380);
    cfg.lat = ini_getLatitude(path, "lat", 0);
    cfg.lon = ini_getLongitude(path, "lon", 0);
    cfg.alt = ini_getInt(path, "client", "alt", -999);
    ini_getString(cfg.sn, path, "client", "sn", std::nullopt);
    cfg.dump_gain = ini_getDouble(path, "client", "dump_gain", -10);
    cfg.dump_agc = ini_getBool(path, "client", "dump_agc", 0);
    cfg.dump_fix = ini_getBool(path, "client", "dump_fix", 1);
    cfg.decoder.dump_fix = cfg.dump_fix;
    cfg.dump_mode_ac = ini_getBool(path, "client", "dump_mode_ac", 1);
    cfg.decoder.mode_ac = cfg.dump_mode_ac;
    // Bound of the aircraft table; a value below 1 would leave no room for any aircraft.
    cfg.decoder.max_aircraft = ini_getIntInRange(path, "client", "max_aircraft", 10000, 1, INT_MAX);
    cfg.decoder.fUserLat = ini_getLatitude(path, "lat", 0);
    cfg.decoder.fUserLon = ini_getLongitude(path, "lon", 0);
    cfg.pid_file = textOr(path, "client", "pid", kConfigDefaultPidFile);

    // [vhf]: handled only when the section exists; its loader also writes the streamer's file.
    cfg.vhf_present = ini_hasGroup(path, "vhf");
    if (cfg.vhf_present) runSectionLoader(ConfigSection::Vhf, cfg);
    // [mlat]: its own loader.
    runSectionLoader(ConfigSection::Mlat, cfg);

    ini_getString(cfg.dumpkx_cmd, path, "client", "dumpkx_cmd",
                  config_firstExisting({"/usr/bin/dump1090-kx", "/usr/local/bin/dump1090-kx"}));
    ini_getString(cfg.rtlpower_cmd, path, "rtl_power", "rtlpower_cmd",
                  config_firstExisting({"/usr/bin/rtl_power", "/usr/local/bin/rtl_power"}));
    cfg.rfsurvey_url = textOr(path, "rtl_power", "rfsurvey_url", defaultSurveyUrl().c_str());
    cfg.rfsurvey_file = textOr(path, "rtl_power", "rfsurvey_file", "/tmp/survey.csv");
    cfg.rfsurvey_samplerate = textOr(path, "rtl_power", "rfsurvey_samplerate", "2M");
    cfg.rfsurvey_gain = ini_getDouble(path, "rtl_power", "rfsurvey_gain", 0);
    cfg.rfsurvey_dongle = ini_getInt(path, "rtl_power", "rfsurvey_dongle", 0);

    // [dump978]: its own loader.
    runSectionLoader(ConfigSection::Dump978, cfg);

    ini_getString(cfg.acars_pid, path, "acars", "pid", std::nullopt);
    ini_getString(cfg.acars_cmd, path, "acars", "acars_cmd", std::nullopt);
    cfg.acars_server = textOr(path, "acars", "server", (std::string(SKYVANE_ACARS_HOST) + ":9743").c_str());
    cfg.acars_device = ini_getInt(path, "acars", "device", 1);
    cfg.acars_freqs = textOr(path, "acars", "freqs", "131.550");
    cfg.autostart_acars = ini_getBool(path, "acars", "autostart_acars", 0);

    cfg.kxln_port = ini_getPort(path, "client", "kxln_port", 32088);
    // The channel listens on every address unless kept to this machine; dump_closed is
    // about the decoder services and leaves it alone.
    cfg.kxln_closed = ini_getBool(path, "client", "kxln_closed", 0);
    cfg.xorkey = textOr(path, "client", "xorkey", SKYVANE_XORKEY);
    cfg.dump_quiet = ini_getBool(path, "client", "dump_quiet", 1);
    cfg.decoder.quiet = cfg.dump_quiet;
    cfg.beast_output_port = ini_getPortList(path, "network", "beast_output_port", "32457");
    cfg.raw_output_port = ini_getPortList(path, "network", "raw_output_port", "32458");
    cfg.sbs_output_port = ini_getPortList(path, "network", "sbs_output_port", "32459");
    cfg.json_dir = textOr(path, "client", "json_dir", SKYVANE_JSON_DIR);
    cfg.decoder.json_dir = cfg.json_dir;

    cfg.dump_closed = ini_getBool(path, "client", "dump_closed", 0);
    cfg.decoder.net = 1;
    cfg.decoder.mlat_raw_timestamp = 1;
    if (cfg.dump_closed) cfg.decoder.net_bind_address = "127.0.0.1";
    cfg.decoder.net_input_beast_ports = cfg.beast_input_port;
    cfg.decoder.net_output_beast_ports = cfg.beast_output_port;
    cfg.decoder.net_output_raw_ports = cfg.raw_output_port;
    cfg.decoder.net_output_sbs_ports = cfg.sbs_output_port;
    cfg.decoder.net_input_raw_ports = cfg.intern_port;

    ini_getString(cfg.dump978_soapy_params, path, "dump978", "dump978_soapy_params",
                  std::string("--sdr driver=rtlsdr --sdr-auto-gain"));
    cfg.led_active = ini_getInt(path, "led", "active", 0);
    log_debug("velmor_loadConfig", 2, "Use leds: %d\n", cfg.led_active);
    cfg.use_gnss = ini_getBool(path, "client", "use_gnss", 1);
    if (cfg.use_gnss) {
        cfg.decoder.use_gnss = 1;
        log_info("Using GNSS (when available)\n");
    }
    cfg.send_beast_config = ini_getBool(path, "client", "send_beast_config", 1);
    // A source that says nothing for this long is replaced (0: never; at most a day).
    cfg.source_silence_limit = ini_getIntInRange(path, "network", "source_silence_limit", 300, 0, 86400);
    cfg.max_clients = ini_getIntInRange(path, "network", "max_clients", 64, 1, 1024);
    cfg.max_clients_per_address = ini_getIntInRange(path, "network", "max_clients_per_address", 16, 1, 1024);

    ini_getString(cfg.serial_device, path, "serial", "serial_device", std::nullopt);
    // "serial_device=" names no device: the feeder keeps its network source.
    if (cfg.serial_device && cfg.serial_device->empty()) cfg.serial_device.reset();
    cfg.old_firmware = ini_getBool(path, "serial", "old_firmware", 0);
    cfg.serial_speed = ini_getInt(path, "serial", "serial_speed", 921600);
    cfg.attenuator = ini_getBool(path, "serial", "attenuator", 0);
    cfg.biast = ini_getBool(path, "serial", "biast", 0);
    if (cfg.serial_device)
        log_info("Using local serial device at '%s', baud rate '%d'\n", cfg.serial_device->c_str(), cfg.serial_speed);
    // [serial]: the dongle module's own loader, if any.
    runSectionLoader(ConfigSection::Serial, cfg);
    return -1;
}

// Returns only when feeder_config() is completely loaded; any other outcome ends the process here.
// The load takes no lock on the shared configuration, so call it before starting threads that read
// it.
void velmor_loadConfig(int argc, char** argv) {
    int rc = config_load(feeder_config(), argc, argv);
    if (rc >= 0) {
        fflush(stdout);
        fflush(stderr);
        exit(rc);
    }
}
