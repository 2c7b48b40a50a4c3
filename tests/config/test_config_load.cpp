// Reading the command line and the configuration file into the settings record.
#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "config/config_text.h"
#include "log/log.h"
#include "skyvane_build.h"
#include "test_support.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Exactly 32 characters, the one length that --setkey accepts.
const std::string kKey32 = "0123456789abcdef0123456789abcdef";

// Every load goes through config_load() with an ini file in a temporary directory. Its result is
// -1 to carry on and run, 0 when the work is done and nothing is to be started, and 1 when the
// start is refused. Loads share the member cfg, so tests that load repeatedly mostly reset it
// first, to keep values from an earlier load out of the checks.
class LoadTest : public ::testing::Test {
protected:
    // Log level, switch and file belong to the process and a load can change them, so each test
    // starts from the same state.
    void SetUp() override {
        log_setDebugLevel(0);
        log_setDisabled(0);
        log_setLogFile("");
        path = dir.file("skyvane.ini");
    }
    void TearDown() override {
        // Section loaders are also held for the whole process. Those set by a test may refer to
        // its local variables, so they must be gone before another test calls load().
        for (auto s : {ConfigSection::Asterix, ConfigSection::Vhf, ConfigSection::Mlat,
                       ConfigSection::Dump978, ConfigSection::Serial})
            config_setSectionLoader(s, nullptr);
        log_setDebugLevel(0);
        log_setDisabled(0);
    }
    int load(std::vector<std::string> args) {
        // The strings are all in place before any pointer is taken. An insert after that could
        // move them and leave argv pointing at old memory.
        args.insert(args.begin(), {"skyvane", "--config", path});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        // argv ends in a null pointer as it does for main(), but the count passed on leaves it
        // out. load({}) therefore passes three arguments: program name, --config and path.
        argv.push_back(nullptr);
        return config_load(cfg, static_cast<int>(args.size()), argv.data());
    }
    // Network-mode configuration: host and port set, mode as given ("" = no mode key).
    void writeNetwork(const std::string& mode, const std::string& host = "127.0.0.1",
                      const std::string& port = "30005") {
        // An empty argument leaves the key out altogether, which is not the same as a key with an
        // empty value.
        std::string t = "[client]\nnetwork_mode=true\n[network]\n";
        if (!host.empty()) t += "external_host=" + host + "\n";
        if (!port.empty()) t += "external_port=" + port + "\n";
        if (!mode.empty()) t += "mode=" + mode + "\n";
        // Both ports differ from the defaults 32008 and 32004, so a check for 41008 and 41004
        // shows that the file was read.
        t += "intern_port=41008\nbeast_input_port=41004\n";
        writeFile(path, t);
    }
    TempDir dir;
    std::string path;
    FeederConfig cfg;
};

// The mode is matched by substring: "xbeastx" counts as beast, and "beast_raw" contains both words
// but gives source 1. The listener ports don't depend on the mode. The host is a numeric address,
// so it comes back unchanged as the resolved one.
TEST_F(LoadTest, NetworkProtocolSelection) {
    struct Case {
        const char* mode;
        int source;
        const char* rawPorts;
        const char* beastPorts;
    };
    const Case cases[] = {
        {"beast", 2, "41008", "41004"},
        {"raw", 1, "41008", "41004"},
        {"beast_raw", 1, "41008", "41004"},  // "raw" is tested first
        {"xbeastx", 2, "41008", "41004"},
    };
    for (const auto& c : cases) {
        writeNetwork(c.mode);
        cfg = FeederConfig{};
        ASSERT_EQ(load({}), -1) << c.mode;
        EXPECT_EQ(cfg.source_mode, c.source) << c.mode;
        EXPECT_EQ(cfg.decoder.net_only, 1);
        EXPECT_EQ(cfg.external_host_ip, "127.0.0.1");
        EXPECT_EQ(cfg.external_port, 30005);
        EXPECT_EQ(cfg.decoder.net_input_raw_ports, c.rawPorts);
        EXPECT_EQ(cfg.decoder.net_input_beast_ports, c.beastPorts);
    }
}

// A plain run with an incomplete network source ends with status 1 at the first missing
// piece, after its lines, as scripts expect; with --wait-for-config every piece is said
// and the load goes on with the gap noted (the daemon then waits). A host that does not
// resolve ends both.
TEST_F(LoadTest, IncompleteNetworkSourceEndsAPlainRunAndIsAGapWhenWaiting) {
    struct Case {
        const char* name;
        std::string mode, host, port;
        const char* message;
        const char* missing;  // the gap named when waiting; null: fatal either way
    };
    const Case cases[] = {
        {"no host", "beast", "", "30005", "you must specify one remote host", "external_host"},
        {"no port", "beast", "127.0.0.1", "", "you must specify one remote port", "external_port"},
        {"port not a number", "beast", "127.0.0.1", "abc", "you must specify one remote port", "external_port"},
        {"port zero", "beast", "127.0.0.1", "0", "you must specify one remote port", "external_port"},
        {"unknown protocol", "sbs", "127.0.0.1", "30005", "Unknow network mode (sbs). Only RAW and BEAST", "mode"},
        {"no protocol", "", "127.0.0.1", "30005", "Unknow network mode (). Only RAW and BEAST", "mode"},
        {"nothing", "", "", "", "you must specify one remote host", "external_host, external_port, mode"},
        {"unresolvable", "beast", "no-such-host.invalid", "30005",
         "Could not resolve host name specified in 'external_host'.", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeNetwork(c.mode, c.host, c.port);
        cfg = FeederConfig{};
        testing::internal::CaptureStderr();
        int rc = load({});
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 1);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // The first missing piece ends it: nothing after its closing lines.
        if (c.missing) {
            EXPECT_EQ(err.substr(err.size() - 21), "basic configuration.\n") << err;
        }
        EXPECT_EQ(err.find("Starting Skyvane Version"), std::string::npos) << err;

        cfg = FeederConfig{};
        testing::internal::CaptureStderr();
        rc = load({"--wait-for-config"});
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        if (!c.missing) {
            EXPECT_EQ(rc, 1);
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(cfg.gaps.source);
        EXPECT_TRUE(cfg.gaps.holdsStart());
        EXPECT_FALSE(cfg.gaps.decoder_program);
        EXPECT_EQ(cfg.gaps.source_missing, c.missing);
    }
}

TEST_F(LoadTest, GapsAndTheCommandsThatFillThem) {
    struct Case {
        const char* name;
        std::string text;
        bool decoder, source, position;
        std::vector<std::string> advice;  // pieces of the advice lines, in order
    };
    const bool decoderInstalled =
        testsupport::fileExists("/usr/bin/dump1090-kx") || testsupport::fileExists("/usr/local/bin/dump1090-kx");
    const std::string file = config_realPath(dir.path()) + "/skyvane.ini";
    const std::string cmd = "sudo skyvane --config " + path;
    const Case cases[] = {
        {"fresh install", "[client]\nlat=0\nlon=0\n#dumpkx_cmd=/usr/bin/dump1090-kx\n", !decoderInstalled, false, true,
         {decoderInstalled ? "" : "no decoder program: set dumpkx_cmd in [client] of " + file,
          decoderInstalled ? "" : cmd + " --set-network-mode on --set-network-host HOST",
          "no station position: set lat and lon (decimal degrees) in [client] of " + file}},
        {"decoder set, position refused", "[client]\ndumpkx_cmd=/bin/true\nlat=52,52\nlon=0\n", false, false,
         true, {"no station position"}},
        {"network without host", "[client]\nnetwork_mode=true\nlat=1\nlon=2\n[network]\nexternal_port=30005\nmode=raw\n",
         false, true, false,
         {"no source: network mode is on but [network] external_host in " + file + " is missing or invalid: " + cmd +
          " --set-network-host HOST --no-start"}},
        {"serial dongle", "[client]\nlat=1\nlon=2\n[serial]\nserial_device=/dev/ttyUSB0\n", false, false, false, {}},
    };
    for (const Case& c : cases) {
        writeFile(path, c.text);
        ConfigGaps g = config_gapsInText(c.text);
        EXPECT_EQ(g.decoder_program, c.decoder) << c.name;
        EXPECT_EQ(g.source, c.source) << c.name;
        EXPECT_EQ(g.position, c.position) << c.name;
        std::string all;
        for (const std::string& l : config_gapAdvice(g, path)) all += l + "\n";
        size_t at = 0;
        for (const std::string& piece : c.advice) {
            if (piece.empty()) continue;
            size_t found = all.find(piece, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": " << piece << "\n" << all;
            if (found != std::string::npos) at = found + piece.size();
        }
        // The load finds the same gaps (waiting for them, as the unit asks).
        cfg = FeederConfig{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(load({"--wait-for-config"}), -1) << c.name;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(cfg.gaps.decoder_program, g.decoder_program) << c.name;
        EXPECT_EQ(cfg.gaps.source, g.source) << c.name;
        EXPECT_EQ(cfg.gaps.position, g.position) << c.name;
    }
}

// Both keys in the file are there to be read, but the empty key must give the same result as no
// key. The rest of the record shows the defaults, with no network mode and so source 0.
TEST_F(LoadTest, DefaultsAndLocalMode) {
    writeFile(path, "[client]\ndump_closed=true\nkey=\n");
    ASSERT_EQ(load({}), -1);
    EXPECT_EQ(cfg.source_mode, 0);
    EXPECT_EQ(cfg.decoder.net_only, 0);
    EXPECT_EQ(cfg.external_port, 30005);  // the decoder's port is this + 100
    // Compared with the build's own constant, so the check holds for a build configured with
    // another server.
    EXPECT_EQ(cfg.a_host, SKYVANE_SERVER_HOST);
    EXPECT_EQ(cfg.a_port, 33755);
    EXPECT_EQ(cfg.xorkey, SKYVANE_XORKEY);
    EXPECT_EQ(cfg.key, "");
    EXPECT_EQ(cfg.dump_device, -1);
    EXPECT_EQ(cfg.alt, -999);
    EXPECT_DOUBLE_EQ(cfg.dump_gain, -10);
    EXPECT_EQ(cfg.pid_file, "/var/run/skyvane/skyvane.pid");
    // Checks only the last 20 characters, the length of "/upload_rtlpower.php", so the host may
    // differ between builds. For a shorter value the subtraction would wrap around and substr()
    // would throw.
    EXPECT_EQ(cfg.rfsurvey_url.substr(cfg.rfsurvey_url.size() - 20), "/upload_rtlpower.php");
    EXPECT_EQ(cfg.acars_server, std::string(SKYVANE_ACARS_HOST) + ":9743");
    EXPECT_EQ(cfg.decoder.net_bind_address, "127.0.0.1");
    EXPECT_EQ(cfg.decoder.net, 1);
    EXPECT_EQ(cfg.decoder.mlat_raw_timestamp, 1);
    EXPECT_EQ(cfg.decoder.net_input_beast_ports, "32004");
    EXPECT_EQ(cfg.decoder.net_output_beast_ports, "32457");
    EXPECT_EQ(cfg.decoder.net_output_raw_ports, "32458");
    EXPECT_EQ(cfg.decoder.net_output_sbs_ports, "32459");
    EXPECT_EQ(cfg.decoder.net_input_raw_ports, "32008");
    EXPECT_EQ(cfg.decoder.use_gnss, 1);
    EXPECT_EQ(cfg.send_beast_config, 1);
}

TEST_F(LoadTest, BrokenFileRunsOnDefaults) {
    struct Case {
        const char* text;
        std::string fault;  // the line naming the fault, as an error
    } cases[] = {
        {"[client\nnetwork_mode=true\n", ":1: '[client' is not a [section] line"},
        {"[client]\nnetwork_mode=true\nthis line has no equals sign\n",
         ":3: 'this line has no equals sign' is not a key=value line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(path, c.text);
        log_setConsoleStyle(LogConsoleStyle::Journal);  // the lines with their priority
        testing::internal::CaptureStderr();
        int rc = load({});
        std::string err = testing::internal::GetCapturedStderr();
        log_setConsoleStyle(LogConsoleStyle::Auto);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(cfg.source_mode, 0);
        EXPECT_EQ(cfg.a_port, 33755);
        // Said once for the file, not once for every setting the load reads; the faulty
        // line is named as an error.
        auto count = [&](const std::string& what) {
            size_t n = 0;
            for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(count("Error loading ini file.\n") + count("Error loading ini file (" + path + ").\n"), 1u) << err;
        EXPECT_NE(err.find("<3>" + path + c.fault), std::string::npos) << err;
    }
}

TEST_F(LoadTest, MissingFileIsFatal) {
    testing::internal::CaptureStderr();
    // The key has a valid length, so the missing file is the only reason to refuse. Storing the
    // key must not create the file either.
    EXPECT_EQ(load({"--setkey", std::string(32, 'a')}), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Configuration file (" + path + ") doesn't exist.\n"), std::string::npos);
    EXPECT_FALSE(testsupport::fileExists(path));
}

// A file that is there but cannot be read would otherwise run the station on defaults:
// no key, no source. (A folder stands for it: root reads any file.)
TEST_F(LoadTest, UnreadableFileIsFatal) {
    mkdir(path.c_str(), 0700);
    testing::internal::CaptureStderr();
    EXPECT_EQ(load({}), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Configuration file (" + path + ") cannot be read: Is a directory.\n"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("Starting Skyvane Version"), std::string::npos);
    rmdir(path.c_str());
}

// What `--status` and a reload list must be what a start says: every typed key the
// load reads, each with a value it refuses, gives the same lines both ways.
TEST_F(LoadTest, WholeFileCheckAgreesWithTheLoad) {
    const std::string text =
        "[client]\ndump_device=one\ndebug_level=2x\ndisable_log=no\nlat=52,52\nlon=1e999\nalt=high\n"
        "dump_gain=loud\ndump_agc=on\ndump_fix=2\ndump_mode_ac=\nmax_aircraft=0\nkxln_port=0\ndump_quiet=yes\n"
        "dump_closed=t\nuse_gnss=Y\nsend_beast_config=False\nnetwork_mode=maybe\n"
        "[server]\na_port=33755x\n"
        "[network]\nbeast_input_port=a\nintern_port=70000\nexternal_port=3o005\nbeast_output_port=-1\n"
        "raw_output_port=1.5\nsbs_output_port=x y\nsource_silence_limit=86401\nmax_clients=0\n"
        "max_clients_per_address=many\n"
        "[dump978]\ndump978_port=65536\n"
        "[rtl_power]\nrfsurvey_gain=nan\nrfsurvey_dongle=0.5\n"
        "[acars]\ndevice=first\nautostart_acars=yes\n"
        "[led]\nactive=on\n"
        "[serial]\nold_firmware=yes\nserial_speed=fast\nattenuator=no\nbiast=2\n";
    writeFile(path, text);
    testing::internal::CaptureStderr();
    ASSERT_EQ(load({}), -1);
    std::string err = testing::internal::GetCapturedStderr();
    std::set<std::string> said;
    for (size_t p = err.find(path + ":"); p != std::string::npos; p = err.find(path + ":", p + 1))
        said.insert(err.substr(p, err.find('\n', p) - p));
    std::vector<std::string> checked = config_checkText(path, text);
    EXPECT_EQ(said, std::set<std::string>(checked.begin(), checked.end()));
    EXPECT_EQ(checked.size(), 37u);  // one per bad line above
    // And each once, however many times the load reads the key.
    for (const std::string& line : checked) {
        size_t first = err.find(line);
        EXPECT_EQ(err.find(line, first + 1), std::string::npos) << "said twice: " << line;
    }
}

// `--status` reads a running daemon's file with ConfigText: every setting whose default
// or bounds the loader applies reads there as the load reads it, good, refused or missing.
TEST_F(LoadTest, StatusReaderAgreesWithTheLoad) {
    const std::string network = "network_mode=true\n[network]\nexternal_host=127.0.0.1\nmode=beast\n";
    const std::vector<std::string> texts = {
        "[client]\n",
        "[client]\nlat=52.5\nlon=359.5\npid=" + dir.file("run.pid") + "\njson_dir=" + dir.path() +
            "/state/\n[server]\na_port=40000\n[network]\nexternal_port=31000\n",
        "[client]\nlat=90.5\nlon=-180.5\npid=\njson_dir=\n[server]\na_port=70000\n[network]\nexternal_port=0\n",
        "[client]\nlat=-90\nlon=360\n[server]\na_port=x\n[network]\nexternal_port=3o005\n",
        "[client]\nlat=1e999\nlon=nan\n[server]\na_port=\n[network]\nexternal_port= 30123 \n",
        "[client]\nlat=12.25\nlon=-0.5\n" + network + "external_port=41234\n",
        "[client\nlat=12.25\n",  // does not parse: the daemon runs on its defaults
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        writeFile(path, text);
        cfg = FeederConfig{};
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const int rc = load({});
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, -1);
        const ConfigText status(text);
        EXPECT_EQ(status.latitude(), cfg.lat);
        EXPECT_EQ(status.longitude(), cfg.lon);
        EXPECT_EQ(status.feedPort(), cfg.a_port);
        EXPECT_EQ(status.externalPort(), cfg.external_port);
        EXPECT_EQ(status.pidFile(), cfg.pid_file);
        EXPECT_EQ(status.jsonDir(), cfg.json_dir);
        EXPECT_EQ(status.parses(), text[7] == ']');
    }
}

TEST_F(LoadTest, RefusedOptionsLeaveFileUntouched) {
    const std::string content = "# keep me\n[client]\nkey=0123456789abcdef0123456789abcdef\n";
    const char* usage = "Usage: skyvane [--config FILE] [OPTION...]; skyvane --help lists the options.\n";
    struct Case {
        std::vector<std::string> args;
        const char* message;
        bool missing;  // a value that is missing (the usage line follows); status 1 either way
    };
    const Case cases[] = {
        {{"--setkey", std::string(31, 'k')}, "Invalid sharing key. Sharing key must have exactly 32 chars.\n", false},
        {{"--setkey", std::string(33, 'k')}, "Invalid sharing key. Sharing key must have exactly 32 chars.\n", false},
        // The form every key must have, from the file or the server too.
        {{"--setkey", std::string(31, 'k') + " "}, "Invalid sharing key: it ends with a blank.\n", false},
        {{"--setkey", " " + std::string(31, 'k')}, "Invalid sharing key: it starts with a blank.\n", false},
        {{"--setkey", std::string(31, 'k') + "\\"}, "Invalid sharing key: it holds a backslash.\n", false},
        {{"--setkey", std::string(31, 'k') + "\t"}, "Invalid sharing key: it holds a control character", false},
        {{"--setkey"}, "Invalid argument for sharing key.\n", true},
        {{"-sk", "-x"}, "Invalid argument for sharing key.\n", true},
        {{"--set-network-mode", "yes"}, "Invalid argument for network mode.\n", false},
        {{"-snm"}, "Invalid argument for network mode.\n", true},
        {{"--set-network-protocol", "sbs"}, "Invalid argument for network protocol.\n", false},
        {{"--set-network-host", "--no-start"}, "Invalid argument for network host.\n", true},
        {{"--set-network-port", "abc"}, "Invalid argument for network port.\n", false},
        {{"--set-network-port", "70000"}, "Invalid argument for network port.\n", false},
        {{"--set-network-port", "-1"}, "Invalid argument for network port.\n", true},
        {{"--device"}, "Invalid argument for device (--device).\n", true},
        {{"--device", "one"}, "Invalid argument for device (--device).\n", false},
        {{"--debug-filter", "-x"}, "Invalid argument for debug filter (--debug-filter).\n", true},
        {{"--debug-level"}, "Invalid argument for debug level (--debug-level).\n", true},
        // A refused value later on the line stops the earlier updates too.
        {{"--set-network-mode", "on", "--set-network-protocol", "beast2"},
         "Invalid argument for network protocol.\n", false},
    };
    for (const auto& c : cases) {
        writeFile(path, content);
        cfg = FeederConfig{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(load(c.args), 1) << c.args[0];
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args[0] << ": " << err;
        EXPECT_EQ(err.find(usage) != std::string::npos, c.missing) << c.args[0] << ": " << err;
        EXPECT_EQ(readFile(path), content) << c.args[0];
    }
    // --config itself without a value.
    std::vector<std::string> args{"skyvane", "--config"};
    std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_load(cfg, 2, argv.data()), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Invalid argument for configuration file (--config).\n"), std::string::npos);
    EXPECT_NE(err.find(usage), std::string::npos);
    // --interactive is still accepted and ignored, without a word.
    writeFile(path, content);
    testing::internal::CaptureStderr();
    EXPECT_EQ(load({"--interactive", "--no-start"}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Anything else not listed is ignored too, each word with one warning naming it; the
// options around it work as they would without it.
TEST_F(LoadTest, UnknownOptionsAreIgnoredWithAWarning) {
    writeFile(path, "[client]\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(load({"-x", "--set-network-mode", "on", "--no-strat", "no-start", "--no-start"}), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* word : {"-x", "--no-strat", "no-start"})
        EXPECT_NE(err.find(std::string("Unknown option '") + word + "' ignored.\n"), std::string::npos) << err;
    EXPECT_EQ(ini_getBool(path, "client", "network_mode", 0), 1);
}

TEST_F(LoadTest, FileUpdatesFromOptions) {
    writeFile(path, "# comment stays\n[client]\nlat=1.5\n");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(load({"--set-network-mode", "on", "-snp", "raw", "-snh", "127.0.0.1", "--set-network-port",
                    "30123", "-d", "3", "--no-start"}),
              0);
    // Each stored update is said on standard error, naming the file really written;
    // standard output of --no-start stays empty.
    const std::string real = config_realPath(path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "device 3 set in " + real + "\nnetwork mode on set in " + real + "\nnetwork protocol raw set in " +
                  real + "\nnetwork host 127.0.0.1 set in " + real + "\nnetwork port 30123 set in " + real + "\n");
    EXPECT_EQ(ini_getBool(path, "client", "network_mode", 0), 1);
    EXPECT_EQ(ini_getString(path, "network", "mode", std::nullopt), std::optional<std::string>("raw"));
    EXPECT_EQ(ini_getString(path, "network", "external_host", std::nullopt),
              std::optional<std::string>("127.0.0.1"));
    EXPECT_EQ(ini_getString(path, "network", "external_port", std::nullopt),
              std::optional<std::string>("30123"));
    EXPECT_EQ(ini_getInt(path, "client", "dump_device", -1), 3);
    EXPECT_NE(readFile(path).find("# comment stays"), std::string::npos);

    // Later option wins; "off" and "0" disable.
    EXPECT_EQ(load({"-snm", "1", "-snm", "0", "--no-start"}), 0);
    EXPECT_EQ(readFile(path).find("network_mode=false") != std::string::npos, true);
}

// A broken file can be read past by falling back to defaults, but an update can't be stored in it.
// The same kind of damage therefore gives 1 here, and the file must keep its bytes so that the
// user can still repair it.
TEST_F(LoadTest, UpdateThatCannotBeStoredFails) {
    const std::string broken = "[client\nkey=\n";
    writeFile(path, broken);
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--setkey", kKey32, "--no-start"},
          std::vector<std::string>{"-snm", "on", "--no-start"}, std::vector<std::string>{"-d", "1", "-sw"}}) {
        cfg = FeederConfig{};
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(load(args), 1) << args[0];
        testing::internal::GetCapturedStdout();
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Error loading ini file for save.\n"),
                  std::string::npos);
        EXPECT_EQ(readFile(path), broken);
    }
}

// An option given on the command line holds for that run only. The second load has no -dl, and
// level 3 from the file applies again.
TEST_F(LoadTest, DebugLevelFromCommandLineBeatsFile) {
    writeFile(path, "[client]\ndebug_level=3\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(load({"-dl", "-2"}), -1);  // a leading "-" is a value here
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(cfg.debug_level, -2);
    // Records where the level came from, since the number alone doesn't tell.
    EXPECT_EQ(cfg.debug_level_from_cmdline, 1);
    cfg = FeederConfig{};
    ASSERT_EQ(load({}), -1);
    EXPECT_EQ(cfg.debug_level, 3);
    // The level must also reach the logger, which keeps its own copy outside the record.
    EXPECT_EQ(log_debugLevel(), 3);
}

TEST_F(LoadTest, SourceSilenceLimitIsRangeChecked) {
    struct Case {
        const char* line;  // nullptr: key absent
        int expected;
        bool refused;
    };
    const Case cases[] = {
        {nullptr, 300, false}, {"0", 0, false},      {"2", 2, false},      {" 60 ", 60, false},
        {"86400", 86400, false}, {"86401", 300, true}, {"-5", 300, true},  {"abc", 300, true},
        {"", 300, true},         {"99999999999999999999", 300, true},
    };
    for (const Case& c : cases) {
        std::string t = "[client]\n[network]\n";
        if (c.line) t += std::string("source_silence_limit=") + c.line + "\n";
        writeFile(path, t);
        cfg = FeederConfig{};
        testing::internal::CaptureStderr();
        ASSERT_EQ(load({}), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(cfg.source_silence_limit, c.expected) << (c.line ? c.line : "(absent)");
        const std::string msg = path + ":3: [network] source_silence_limit = '" + (c.line ? c.line : "") + "' is ";
        EXPECT_EQ(err.find(msg) != std::string::npos, c.refused) << err;
    }
}

TEST_F(LoadTest, SerialDongleSettings) {
    struct Case {
        const char* section;
        std::optional<std::string> device;
        int speed, oldFirmware, attenuator, biast;
        bool announced;
    };
    // An empty serial_device counts as no device and gives an empty optional, not an empty string.
    // The other settings then keep their defaults and nothing is announced. In the last row "true"
    // and "1" both read as 1.
    const Case cases[] = {
        {"", std::nullopt, 921600, 0, 0, 0, false},
        {"[serial]\nserial_device=\n", std::nullopt, 921600, 0, 0, 0, false},
        {"[serial]\nserial_device=/dev/ttyTEST0\nserial_speed=115200\nold_firmware=true\nattenuator=1\n"
         "biast=true\n",
         "/dev/ttyTEST0", 115200, 1, 1, 1, true},
    };
    for (const auto& c : cases) {
        writeFile(path, std::string("[client]\n") + c.section);
        cfg = FeederConfig{};
        testing::internal::CaptureStderr();
        ASSERT_EQ(load({}), -1) << c.section;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(cfg.serial_device, c.device) << c.section;
        EXPECT_EQ(cfg.serial_speed, c.speed) << c.section;
        EXPECT_EQ(cfg.old_firmware, c.oldFirmware) << c.section;
        EXPECT_EQ(cfg.attenuator, c.attenuator) << c.section;
        EXPECT_EQ(cfg.biast, c.biast) << c.section;
        EXPECT_EQ(err.find("Using local serial device at '/dev/ttyTEST0', baud rate '115200'\n") != std::string::npos,
                  c.announced)
            << err;
    }
}

// The [vhf] loader runs only when the file has that section. The other four run even for a file
// with nothing but [client], so their loaders must cope with a missing section.
TEST_F(LoadTest, SectionLoadersRunInReadingOrder) {
    std::vector<std::string> order;
    // The returned function keeps a reference to order and a copy of the name pointer. It is
    // therefore valid only while this test runs, and TearDown() unsets it.
    auto rec = [&](const char* n) { return [&order, n](FeederConfig&) { order.push_back(n); }; };
    config_setSectionLoader(ConfigSection::Asterix, rec("asterix"));
    config_setSectionLoader(ConfigSection::Vhf, rec("vhf"));
    config_setSectionLoader(ConfigSection::Mlat, rec("mlat"));
    config_setSectionLoader(ConfigSection::Dump978, rec("dump978"));
    config_setSectionLoader(ConfigSection::Serial, rec("serial"));
    writeFile(path, "[client]\n");
    ASSERT_EQ(load({}), -1);
    EXPECT_EQ(order, (std::vector<std::string>{"asterix", "mlat", "dump978", "serial"}));  // no [vhf] section
    // The loaders stay registered between the two loads, so without this the second list would be
    // added to the first.
    order.clear();
    writeFile(path, "[client]\n[vhf]\n");
    ASSERT_EQ(load({}), -1);
    EXPECT_EQ(order, (std::vector<std::string>{"asterix", "vhf", "mlat", "dump978", "serial"}));
}

TEST_F(LoadTest, KeyIsNeverLogged) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    writeFile(path, "[client]\nxorkey=5555512345\n");
    std::string logFile = dir.file("log.txt");
    writeFile(path, "[client]\nxorkey=5555512345\nlog_file=" + logFile + "\n");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Level 9 brings out detailed messages, where a key would be most likely to appear. Without
    // --no-start the result is -1, and the key given here is in the record after the same call.
    ASSERT_EQ(load({"-dl", "9", "--setkey", key}), -1);
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(cfg.key, key);
    EXPECT_EQ(cfg.xorkey, "5555512345");
    std::string file = readFile(logFile);
    EXPECT_NE(file.find("Server port: 33755"), std::string::npos);  // the log did work
    // The new key and the xorkey are searched for in the console output and in the log file, since
    // a message may go to either.
    for (const std::string& s : {out, file}) {
        EXPECT_EQ(s.find(key), std::string::npos);
        EXPECT_EQ(s.find("5555512345"), std::string::npos);
    }
}

}  // namespace

namespace {

// The sample shipped in the repository must parse and must say what the defaults are.
TEST_F(LoadTest, SampleConfigurationStatesTheDefaults) {
    const std::string sample = std::string(SKYVANE_SOURCE_DIR) + "/skyvane.ini";
    ASSERT_TRUE(testsupport::fileExists(sample));
    writeFile(path, readFile(sample));
    ASSERT_EQ(ini_hasGroup(path, "client"), 1) << "sample does not parse";
    testing::internal::CaptureStderr();
    ASSERT_EQ(load({}), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Error loading ini file"), std::string::npos);
    FeederConfig fromSample = cfg;

    writeFile(path, "\n");
    cfg = FeederConfig{};
    ASSERT_EQ(load({}), -1);
    const FeederConfig& d = cfg;
    const FeederConfig& s = fromSample;
    EXPECT_EQ(s.source_mode, d.source_mode);
    EXPECT_EQ(s.key, d.key);
    EXPECT_EQ(s.a_host, d.a_host);
    EXPECT_EQ(s.a_port, d.a_port);
    EXPECT_EQ(s.tls, d.tls);
    EXPECT_EQ(s.tls_ca, d.tls_ca);
    EXPECT_EQ(s.tls_pin, d.tls_pin);
    EXPECT_EQ(s.dump_device, d.dump_device);
    EXPECT_EQ(s.debug_level, d.debug_level);
    EXPECT_EQ(s.disable_log, d.disable_log);
    EXPECT_EQ(s.external_port, d.external_port);
    EXPECT_EQ(s.lat, d.lat);
    EXPECT_EQ(s.lon, d.lon);
    EXPECT_EQ(s.alt, d.alt);
    EXPECT_EQ(s.dump_gain, d.dump_gain);
    EXPECT_EQ(s.dump_agc, d.dump_agc);
    EXPECT_EQ(s.dump_fix, d.dump_fix);
    EXPECT_EQ(s.dump_mode_ac, d.dump_mode_ac);
    EXPECT_EQ(s.dump_quiet, d.dump_quiet);
    EXPECT_EQ(s.dump_closed, d.dump_closed);
    EXPECT_EQ(s.use_gnss, d.use_gnss);
    EXPECT_EQ(s.send_beast_config, d.send_beast_config);
    EXPECT_EQ(s.source_silence_limit, d.source_silence_limit);
    EXPECT_EQ(s.pid_file, d.pid_file);
    EXPECT_EQ(s.json_dir, d.json_dir);
    EXPECT_EQ(s.kxln_port, d.kxln_port);
    EXPECT_EQ(s.xorkey, d.xorkey);
    EXPECT_EQ(s.beast_input_port, d.beast_input_port);
    EXPECT_EQ(s.intern_port, d.intern_port);
    EXPECT_EQ(s.beast_output_port, d.beast_output_port);
    EXPECT_EQ(s.raw_output_port, d.raw_output_port);
    EXPECT_EQ(s.sbs_output_port, d.sbs_output_port);
    EXPECT_EQ(s.rfsurvey_url, d.rfsurvey_url);
    EXPECT_EQ(s.rfsurvey_file, d.rfsurvey_file);
    EXPECT_EQ(s.rfsurvey_samplerate, d.rfsurvey_samplerate);
    EXPECT_EQ(s.rfsurvey_gain, d.rfsurvey_gain);
    EXPECT_EQ(s.rfsurvey_dongle, d.rfsurvey_dongle);
    EXPECT_EQ(s.acars_server, d.acars_server);
    EXPECT_EQ(s.acars_device, d.acars_device);
    EXPECT_EQ(s.acars_freqs, d.acars_freqs);
    EXPECT_EQ(s.autostart_acars, d.autostart_acars);
    EXPECT_EQ(s.dump978_port, d.dump978_port);
    EXPECT_EQ(s.dump978_soapy_params, d.dump978_soapy_params);
    EXPECT_EQ(s.led_active, d.led_active);
    EXPECT_EQ(s.decoder.max_aircraft, d.decoder.max_aircraft);
}

TEST_F(LoadTest, ServerTlsSettings) {
    const std::string pin = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    std::string upper = pin;
    for (char& c : upper) c = (char)toupper((unsigned char)c);
    struct Case {
        std::string server;  // the [server] lines
        int rc;              // -1: starts
        int tls;
        const char* ca;
        std::string pin;
        const char* message;  // printed at the start
        bool listed = false;  // among the values `--status` and a reload name
    } cases[] = {
        {"", -1, 0, "", "", nullptr},
        {"tls=true\ntls_ca=/etc/skyvane/ca.pem\n", -1, 1, "/etc/skyvane/ca.pem", "", nullptr},
        {"tls=1\ntls_pin=" + pin + "\n", -1, 1, "", pin, nullptr},
        {"tls=false\n", -1, 0, "", "", nullptr},
        // Read but unused: the start says so, since the owner may have meant TLS.
        {"tls=false\ntls_pin=" + pin + "\n", -1, 0, "", pin,
         "Note: tls_ca and tls_pin in [server] are used only with tls=true; the link is plain TCP.\n"},
        // As a hex dump program prints it, or pasted with blanks around it.
        {"tls=true\ntls_pin= " + upper + " \n", -1, 1, "", pin, nullptr},
        // A value meant to turn TLS on must not leave the link in plain TCP.
        {"tls=yes\n", 1, 0, "", "", "Invalid value for 'tls' in [server] section (yes): use true or false.\n", true},
        {"tls=TRUE\n", 1, 0, "", "", "Invalid value for 'tls' in [server] section (TRUE): use true or false.\n", true},
        {"tls=\n", -1, 0, "", "", nullptr},
        {"tls= \n", -1, 0, "", "", nullptr},
        // Nor may a pin that can never match be taken as none.
        {"tls=true\ntls_pin=" + pin.substr(1) + "\n", 1, 1, "", "",
         "Invalid value for 'tls_pin' in [server] section: it must be the 64 hexadecimal digits of a SHA-256.\n"},
        {"tls=true\ntls_pin=" + pin.substr(1) + "g\n", 1, 1, "", "",
         "Invalid value for 'tls_pin' in [server] section: it must be the 64 hexadecimal digits of a SHA-256.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        const std::string text = "[server]\na_host=127.0.0.1\n" + c.server;
        writeFile(path, text);
        cfg = FeederConfig{};
        testing::internal::CaptureStderr();
        int rc = load({});
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc);
        if (c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
        // What stops the start must be among what the whole-file check names, with its line.
        std::vector<std::string> listed;
        if (c.listed)
            listed.push_back(path + ":3: [server] tls = '" + c.server.substr(4, c.server.size() - 5) +
                             "' is not a boolean (true, false, 1 or 0); the daemon does not start until it is fixed");
        EXPECT_EQ(config_checkText(path, text), listed);
        if (rc != -1) continue;
        EXPECT_EQ(cfg.tls, c.tls);
        EXPECT_EQ(cfg.tls_ca, c.ca);
        EXPECT_EQ(cfg.tls_pin, c.pin);
    }
}

TEST_F(LoadTest, MaxAircraftIsReadAndRangeChecked) {
    const struct {
        const char* line;
        int value;
        bool refused;
    } cases[] = {
        {"", 10000, false},
        {"max_aircraft=250\n", 250, false},
        {"max_aircraft=0\n", 10000, true},
        {"max_aircraft=-5\n", 10000, true},
        {"max_aircraft=lots\n", 10000, true},
    };
    for (const auto& c : cases) {
        writeFile(path, std::string("[client]\n") + c.line);
        cfg = FeederConfig{};
        testing::internal::CaptureStderr();
        ASSERT_EQ(load({}), -1) << c.line;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(cfg.decoder.max_aircraft, c.value) << c.line;
        EXPECT_EQ(err.find(path + ":2: [client] max_aircraft = ") != std::string::npos, c.refused) << err;
    }
}

}  // namespace

namespace {

// Every port setting refuses a value outside 1..65535 or not a number with one line
// naming the key, and runs on its default instead (113721 used to wrap to 48185).
TEST_F(LoadTest, PortSettingsOutOfRangeFallBackToTheirDefault) {
    struct Key {
        const char* section;
        const char* key;
        std::string (*value)(const FeederConfig&);
        const char* def;
        bool list;  // a listener list: empty means no listener and is kept
    };
    const Key keys[] = {
        {"server", "a_port", [](const FeederConfig& c) { return std::to_string(c.a_port); }, "33755", false},
        {"network", "external_port", [](const FeederConfig& c) { return std::to_string(c.external_port); }, "30005",
         false},
        {"dump978", "dump978_port", [](const FeederConfig& c) { return std::to_string(c.dump978_port); }, "28380",
         false},
        {"client", "kxln_port", [](const FeederConfig& c) { return std::to_string(c.kxln_port); }, "32088", false},
        {"network", "beast_input_port", [](const FeederConfig& c) { return c.decoder.net_input_beast_ports; },
         "32004", true},
        {"network", "intern_port", [](const FeederConfig& c) { return c.decoder.net_input_raw_ports; }, "32008", true},
        {"network", "beast_output_port", [](const FeederConfig& c) { return c.decoder.net_output_beast_ports; },
         "32457", true},
        {"network", "raw_output_port", [](const FeederConfig& c) { return c.decoder.net_output_raw_ports; }, "32458",
         true},
        {"network", "sbs_output_port", [](const FeederConfig& c) { return c.decoder.net_output_sbs_ports; }, "32459",
         true},
    };
    // Bad as a single port; in a list, each is also refused as one entry among good ones.
    const char* bad[] = {"113721", "0", "-1", "abc", "80x", "", "65536", "1.5"};
    std::string logFile = dir.file("log.txt");
    for (const Key& k : keys) {
        for (const char* v : bad) {
            std::vector<std::string> values{v};
            if (k.list) {
                const std::string sv = v;
                if (sv.empty() || sv == "0") values.clear();  // alone, these mean no listener
                if (!sv.empty()) {
                    values.push_back("41001," + sv);
                    values.push_back(sv + " 41002");
                }
            }
            for (const std::string& value : values) {
                SCOPED_TRACE(std::string(k.key) + "=" + value);
                std::string text = "[client]\nlog_file=" + logFile + "\n";
                if (std::string(k.section) != "client") text += std::string("[") + k.section + "]\n";
                writeFile(path, text + k.key + "=" + value + "\n");
                writeFile(logFile, "");
                cfg = FeederConfig{};
                testing::internal::CaptureStderr();
                ASSERT_EQ(load({}), -1);
                testing::internal::GetCapturedStderr();
                EXPECT_EQ(k.value(cfg), k.def);
                std::string log = readFile(logFile);
                size_t lines = 0;
                for (size_t p = log.find("is not a "); p != std::string::npos; p = log.find("is not a ", p + 1))
                    ++lines;
                EXPECT_EQ(lines, 1u) << log;
                EXPECT_NE(log.find(std::string("[") + k.section + "] " + k.key + " = '" + value + "' is not a"),
                          std::string::npos)
                    << log;
                EXPECT_NE(log.find(std::string("; using ") + k.def + "\n"), std::string::npos) << log;
            }
        }
    }
}

TEST_F(LoadTest, PortSettingsInRangeAreKept) {
    writeFile(path,
              "[server]\na_port=1\n[network]\nexternal_port=65435\nbeast_input_port=0\nintern_port=\n"
              "beast_output_port=41001, 41002\nraw_output_port= 65535 \nsbs_output_port=41003,,41004\n"
              "[dump978]\ndump978_port=65535\n[client]\nkxln_port=41005\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(load({}), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("is not a"), std::string::npos) << err;
    EXPECT_EQ(cfg.a_port, 1);
    EXPECT_EQ(cfg.external_port, 65435);
    EXPECT_EQ(cfg.dump978_port, 65535);
    EXPECT_EQ(cfg.kxln_port, 41005);
    EXPECT_EQ(cfg.decoder.net_input_beast_ports, "0");
    EXPECT_EQ(cfg.decoder.net_input_raw_ports, "");
    EXPECT_EQ(cfg.decoder.net_output_beast_ports, "41001, 41002");
    EXPECT_EQ(cfg.decoder.net_output_raw_ports, "65535 ");  // the key file drops leading blanks
    EXPECT_EQ(cfg.decoder.net_output_sbs_ports, "41003,,41004");
}

TEST_F(LoadTest, LocalDecoderPortMustStayBelowTheTop) {
    // The local decoder serves on external_port + 100.
    writeFile(path, "[network]\nexternal_port=65436\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(load({}), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // 65436 is a valid port by itself, but 65436 + 100 = 65536 is one past the top. The setting is
    // therefore refused as a whole and goes back to 30005.
    EXPECT_EQ(cfg.external_port, 30005);
    EXPECT_NE(err.find("'external_port' in [network]"), std::string::npos) << err;
}

TEST_F(LoadTest, NetworkModeWithABadPortIsAGapLikeAMissingOne) {
    writeNetwork("beast", "127.0.0.1", "113721");
    testing::internal::CaptureStderr();
    EXPECT_EQ(load({"--wait-for-config"}), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(path + ":5: [network] external_port = '113721' is not a port (a whole number from 1 to "
                              "65535); using 0\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("'external_port' parameter in [network] section of configuration file.\n"), std::string::npos);
    EXPECT_EQ(err.find("using 30005"), std::string::npos) << err;
    EXPECT_TRUE(cfg.gaps.source);
    EXPECT_EQ(cfg.gaps.source_missing, "external_port");
}

}  // namespace
