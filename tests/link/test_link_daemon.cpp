// The daemon's link to a feed-server stand-in, as a station owner runs it. Every host is
// 127.0.0.1 on ports picked here; every file lives in the test's folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "test_support.h"
#include "tls_certs.h"

using testsupport::binPath;
using testsupport::freePort;
using testsupport::Process;
using testsupport::TempDir;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

class DaemonLink : public ::testing::Test {
protected:
    void start(const std::string& key, std::vector<std::string> serverOpts) {
        int port = freePort();
        std::vector<std::string> argv = {binPath("skyvane-feedserver"), "--port", std::to_string(port), "--commands",
                                         "-"};
        argv.insert(argv.end(), serverOpts.begin(), serverOpts.end());
        server = std::make_unique<Process>(argv);
        ASSERT_TRUE(serverSays("listening 127.0.0.1:")) << server->err();
        ini = dir.file("skyvane.ini");
        testsupport::StationConfig station;
        station.folder = dir.path();
        station.serverPort = port;
        station.key = key;
        station.debugLevel = 3;
        testsupport::writeFile(ini, testsupport::StationIni(station).merge(serverLines, "server").text());
        daemon = std::make_unique<Process>(std::vector<std::string>{binPath("skyvane"), "--config", ini});
    }
    bool serverSays(const std::string& s, int ms = 8000) {
        return testsupport::waitFor([&] { return server->out().find(s) != std::string::npos; },
                                    std::chrono::milliseconds(ms));
    }
    bool daemonSays(const std::string& s, int ms = 8000) {
        return testsupport::waitFor(
            [&] { return (daemon->out() + daemon->err()).find(s) != std::string::npos; }, std::chrono::milliseconds(ms));
    }
    void skipWithoutSerial() {
        if ((daemon->out() + daemon->err()).find("Could not get any type of serial") != std::string::npos)
            GTEST_SKIP() << "this machine has neither a CPU serial nor a MAC address";
    }
    // SIGTERM ends the daemon promptly and cleanly, whatever the link is doing.
    void stopDaemon() {
        daemon->signal(SIGTERM);
        auto status = daemon->wait(std::chrono::seconds(8));
        ASSERT_TRUE(status.has_value()) << "the daemon did not stop";
        EXPECT_EQ(*status, 0) << daemon->err();
        EXPECT_NE(daemon->out().find("Exited WaitCmds Successfull!"), std::string::npos);
    }

    TempDir dir;
    std::string ini;
    std::string serverLines;  // more [server] settings
    std::unique_ptr<Process> server;
    std::unique_ptr<Process> daemon;
};

}  // namespace

TEST_F(DaemonLink, AuthenticatesWithTheConfiguredKeyAndTakesCommands) {
    start(kKey, {"--sn", "SV0000000555"});
    bool authed = serverSays("type=1 AuthFeeder");
    skipWithoutSerial();
    ASSERT_TRUE(authed) << daemon->err();
    const std::string out = server->out();
    const std::string head = "type=1 AuthFeeder sk: \"" + kKey + "\" client_type: RPI client_version: 20231120150000 serial: \"";
    size_t at = out.find(head);
    ASSERT_NE(at, std::string::npos) << out;
    std::string serial = out.substr(at + head.size());
    serial = serial.substr(0, serial.find('"'));
    EXPECT_TRUE(serial.size() == 12 || serial.size() == 16) << serial;
    EXPECT_EQ(serial.find_first_not_of("0123456789abcdef"), std::string::npos) << serial;
    ASSERT_TRUE(serverSays("type=5 SysInformation sysname: \"Linux\""));
    ASSERT_TRUE(daemonSays("Connection with Kestrix server OK! Key accepted by server.\n"));
    EXPECT_TRUE(daemonSays("This is your station serial number: SV0000000555\n"));
    EXPECT_EQ(daemon->err().find(kKey), std::string::npos) << "the key is never logged";

    server->writeStdin("raw 00 7e\ncontrol type: START_MLAT\n");
    EXPECT_TRUE(daemonSays("Control type: 5 (START_MLAT)"));
    stopDaemon();
}

TEST_F(DaemonLink, EmptyKeyIsCreatedAndStored) {
    const std::string created = "ffeeddccbbaa99887766554433221100";
    start("", {"--new-key", created, "--new-sn", "SV0000009999"});
    bool asked = serverSays("type=7 RequestSK client_type: RPI");
    ASSERT_TRUE(asked) << daemon->err();
    ASSERT_TRUE(daemonSays("Your new key is ****************************1100."));
    EXPECT_TRUE(serverSays("closed 1")) << "the connection that obtained the key is closed";
    std::string file = testsupport::readFile(ini);
    EXPECT_NE(file.find("key=" + created), std::string::npos) << file;
    EXPECT_NE(file.find("sn=SV0000009999"), std::string::npos) << file;
    EXPECT_NE(file.find("a_host=127.0.0.1"), std::string::npos) << "other settings are kept";
    EXPECT_EQ(daemon->err().find(created), std::string::npos) << "the key is never logged";
    stopDaemon();
}

TEST_F(DaemonLink, StopsPromptlyWhileWaitingForASilentServer) {
    start(kKey, {"--auth", "silent"});
    bool authed = serverSays("type=1 AuthFeeder");
    skipWithoutSerial();
    ASSERT_TRUE(authed);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto t0 = std::chrono::steady_clock::now();
    stopDaemon();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(DaemonLink, RefusedKeyEndsDown) {
    start(kKey, {"--auth", "refuse", "--error-text", "no such key"});
    bool authed = serverSays("type=1 AuthFeeder");
    skipWithoutSerial();
    ASSERT_TRUE(authed);
    EXPECT_TRUE(daemonSays("Error authenticating Sharing-Key: no such key\n"));
    EXPECT_TRUE(serverSays("closed 1"));
    // The attempt ends with its usual line after the refusal.
    EXPECT_TRUE(daemonSays("Could not start connection. Timeout.\n"));
    stopDaemon();
}

TEST_F(DaemonLink, TlsLinkFromTheConfigurationAuthenticates) {
    TlsCerts certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    serverLines = "tls=true\ntls_ca=" + certs.caFile() + "\ntls_pin=" + certs.pin(certs.good()) + "\n";
    start(kKey, {"--tls-cert", certs.good().cert, "--tls-key", certs.good().key});
    ASSERT_TRUE(serverSays("tls 1 TLSv1.3 sni=-")) << daemon->err();
    bool authed = serverSays("type=1 AuthFeeder");
    skipWithoutSerial();
    ASSERT_TRUE(authed) << daemon->err();
    EXPECT_TRUE(daemonSays("TLS on: the feed server's certificate for 127.0.0.1 is valid.\n"));
    EXPECT_TRUE(daemonSays("TLS: the feed server's public key matches tls_pin.\n"));
    EXPECT_TRUE(daemonSays("Connection with Kestrix server OK! Key accepted by server.\n"));
    EXPECT_TRUE(serverSays("type=5 SysInformation"));
    server->writeStdin("control type: START_MLAT\n");
    EXPECT_TRUE(daemonSays("Control type: 5 (START_MLAT)"));
    stopDaemon();
}

TEST_F(DaemonLink, StopsPromptlyInTheMiddleOfATlsHandshake) {
    TlsCerts certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    serverLines = "tls=true\ntls_ca=" + certs.caFile() + "\n";
    start(kKey, {});  // a plain server: it takes the handshake for stray bytes and waits
    ASSERT_TRUE(serverSays("garbage 1")) << daemon->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    stopDaemon();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(server->out().find("AuthFeeder"), std::string::npos);
}
