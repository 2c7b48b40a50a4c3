// Builds the Debian packages from this tree (into a folder of the test's own) and checks
// what a station owner gets: the file list and modes, a clean lintian run, a unit that
// systemd accepts and that is hardened, and a daemon that runs from the extracted
// package as an unprivileged user. Nothing is installed on this machine and no system
// service is started.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include <skyvane_build.h>

#include "test_support.h"

using namespace testsupport;

namespace {

// The test support's runner does not search PATH; env does.
RunResult runTool(std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    argv.insert(argv.begin(), "/usr/bin/env");
    return run(argv, timeout);
}

bool haveProgram(const std::string& name) {
    return run({"/bin/sh", "-c", "command -v " + name}).status == 0;
}

// The packages' architecture: the board's in a cross build, else this machine's.
std::string arch() {
    if (*SKYVANE_DEB_ARCH) return SKYVANE_DEB_ARCH;
    RunResult r = runTool({"dpkg", "--print-architecture"});
    std::string a = r.out;
    while (!a.empty() && (a.back() == '\n' || a.back() == ' ')) a.pop_back();
    return a;
}

// One build for every case of the suite: it is the slow part.
class PackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!haveProgram("dpkg-buildpackage") || !haveProgram("dh")) return;
        out_ = new TempDir();
        std::vector<std::string> argv{std::string(SKYVANE_SOURCE_DIR) + "/packaging/build-deb.sh"};
        if (*SKYVANE_DEB_ARCH) argv.insert(argv.end(), {"--arch", SKYVANE_DEB_ARCH});
        argv.push_back(out_->path());
        RunResult r = run(argv, std::chrono::minutes(25));
        buildLog_ = r.out + r.err;
        built_ = r.status == 0;
    }
    static void TearDownTestSuite() {
        delete out_;
        out_ = nullptr;
    }
    void SetUp() override {
        if (!out_) GTEST_SKIP() << "dpkg-buildpackage or debhelper is not installed";
        ASSERT_TRUE(built_) << buildLog_.substr(buildLog_.size() > 6000 ? buildLog_.size() - 6000 : 0);
    }
    static std::string deb(const std::string& package) {
        return out_->file(package + "_" + SKYVANE_PACKAGE_VERSION + "_" + arch() + ".deb");
    }
    // Unpacks the daemon's package into a fresh root below the test folder.
    static std::string extracted() {
        static std::string root;
        if (root.empty()) {
            // The unprivileged run must reach the programs: under emulation the
            // emulator opens them itself, as that user.
            EXPECT_EQ(chmod(out_->path().c_str(), 0755), 0);
            root = out_->file("root");
            EXPECT_EQ(runTool({"dpkg-deb", "-x", deb("skyvane"), root}).status, 0);
            EXPECT_EQ(runTool({"dpkg-deb", "-x", deb("skyvane-tools"), root}).status, 0);
        }
        return root;
    }

    static TempDir* out_;
    static bool built_;
    static std::string buildLog_;
};

TempDir* PackageTest::out_ = nullptr;
bool PackageTest::built_ = false;
std::string PackageTest::buildLog_;

// "-rwxr-xr-x root/root 462248 2026-12-18 19:26 ./usr/bin/skyvane" -> path: "mode owner"
std::map<std::string, std::string> contents(const std::string& debFile) {
    RunResult r = runTool({"dpkg-deb", "-c", debFile});
    std::map<std::string, std::string> files;
    std::istringstream in(r.out);
    std::string mode, owner, size, date, time, path;
    while (in >> mode >> owner >> size >> date >> time >> path) {
        std::string rest;
        std::getline(in, rest);  // " -> target" of a link
        files[path] = mode + " " + owner;
    }
    return files;
}

}  // namespace

TEST_F(PackageTest, FilesVersionsAndModes) {
    ASSERT_TRUE(fileExists(deb("skyvane"))) << deb("skyvane");
    ASSERT_TRUE(fileExists(deb("skyvane-tools")));

    // The package version is the project's version with this release's Debian revision,
    // newer than the release before it (1.0.10, which had none), so upgrades are offered.
    RunResult v = runTool({"dpkg-deb", "-f", deb("skyvane"), "Version"});
    EXPECT_EQ(v.out, std::string(SKYVANE_PACKAGE_VERSION) + "\n");
    EXPECT_EQ(v.out.rfind(std::string(SKYVANE_VERSION) + "-", 0), 0u) << v.out;
    EXPECT_EQ(runTool({"dpkg", "--compare-versions", SKYVANE_PACKAGE_VERSION, "gt", "1.0.10"}).status, 0);
    // An empty tls_ca means the system store.
    EXPECT_NE(runTool({"dpkg-deb", "-f", deb("skyvane"), "Recommends"}).out.find("ca-certificates"),
              std::string::npos);

    auto daemon = contents(deb("skyvane"));
    struct Want {
        const char* path;
        const char* modeOwner;
    };
    for (const Want& w : {Want{"./usr/bin/skyvane", "-rwxr-xr-x root/root"},
                          Want{"./lib/systemd/system/skyvane.service", "-rw-r--r-- root/root"},
                          Want{"./usr/share/skyvane/skyvane.ini.sample", "-rw-r--r-- root/root"},
                          Want{"./usr/share/man/man8/skyvane.8.gz", "-rw-r--r-- root/root"},
                          Want{"./usr/share/man/man5/skyvane.ini.5.gz", "-rw-r--r-- root/root"},
                          Want{"./usr/share/doc/skyvane/copyright", "-rw-r--r-- root/root"}}) {
        ASSERT_TRUE(daemon.count(w.path)) << w.path;
        EXPECT_EQ(daemon[w.path], w.modeOwner) << w.path;
    }
    // The live configuration is the maintainer script's, never a file of the package
    // (an upgrade must not touch it), and the tools are in their own package.
    for (const auto& [path, mo] : daemon) {
        EXPECT_EQ(path.rfind("./etc/", 0), std::string::npos) << path;
        EXPECT_EQ(path.find("skyvane-sim"), std::string::npos) << path;
        EXPECT_EQ(mo.find('s'), std::string::npos) << "no setuid/setgid file: " << path << " " << mo;
    }
    auto tools = contents(deb("skyvane-tools"));
    for (const char* t : {"skyvane-decode", "skyvane-replay", "skyvane-sim", "skyvane-feedserver"}) {
        std::string p = std::string("./usr/bin/") + t;
        ASSERT_TRUE(tools.count(p)) << p;
        EXPECT_EQ(tools[p], "-rwxr-xr-x root/root") << p;
        EXPECT_TRUE(tools.count(std::string("./usr/share/man/man1/") + t + ".1.gz")) << t;
    }
    // The maintainer scripts are in the control area and parse.
    TempDir ctl;
    ASSERT_EQ(runTool({"dpkg-deb", "-e", deb("skyvane"), ctl.path()}).status, 0);
    for (const char* s : {"postinst", "postrm", "prerm"}) {
        ASSERT_TRUE(fileExists(ctl.file(s))) << s;
        EXPECT_EQ(runTool({"sh", "-n", ctl.file(s)}).status, 0) << s;
    }
    std::string postinst = readFile(ctl.file("postinst"));
    EXPECT_NE(postinst.find("adduser --system"), std::string::npos);
    EXPECT_NE(postinst.find("chmod 0600"), std::string::npos);
    EXPECT_NE(postinst.find("O_NOFOLLOW"), std::string::npos) << "a root-owned file is handed back without following links";
    EXPECT_NE(postinst.find("systemctl"), std::string::npos) << "enables and starts the service";
}

// Both packages say the architecture they were built for, and every program in them is
// built for it (a cross build that picked up the build machine's compiler would not be).
TEST_F(PackageTest, ArchitectureFieldAndProgramsMatch) {
    const std::string a = arch();
    const std::map<std::string, std::string> machine = {
        {"amd64", "x86-64"}, {"armhf", "ARM, EABI5"}, {"arm64", "ARM aarch64"}};
    ASSERT_TRUE(machine.count(a)) << "no check for " << a;
    if (!haveProgram("file")) GTEST_SKIP() << "file is not installed";
    for (const char* package : {"skyvane", "skyvane-tools"}) {
        RunResult f = runTool({"dpkg-deb", "-f", deb(package), "Architecture"});
        EXPECT_EQ(f.out, a + "\n") << package;
    }
    const std::string root = extracted();
    for (const char* program : {"skyvane", "skyvane-decode", "skyvane-replay", "skyvane-sim", "skyvane-feedserver"}) {
        const std::string path = root + "/usr/bin/" + program;
        ASSERT_TRUE(fileExists(path)) << path;
        RunResult r = runTool({"file", "-b", path});
        EXPECT_NE(r.out.find(machine.at(a)), std::string::npos) << program << ": " << r.out;
        EXPECT_NE(r.out.find(a == "armhf" ? "32-bit" : "64-bit"), std::string::npos) << program << ": " << r.out;
    }
}

// The sample the package installs states the package's defaults, and the manual pages
// render without a warning.
TEST_F(PackageTest, SampleDefaultsAndManualPages) {
    std::string root = extracted();
    std::string sample = readFile(root + "/usr/share/skyvane/skyvane.ini.sample");
    EXPECT_NE(sample.find("\njson_dir=/run/skyvane/\n"), std::string::npos) << "state files in the unit's runtime folder";
    EXPECT_EQ(sample.find("/dev/shm"), std::string::npos);
    EXPECT_NE(sample.find("\n#specs_folder=/usr/share/skyvane/specs\n"), std::string::npos);
    EXPECT_EQ(sample.find("/usr/local/share"), std::string::npos);
    EXPECT_NE(sample.find("\n#a_host=" SKYVANE_SERVER_HOST "\n"), std::string::npos) << "the build's default host";
    EXPECT_TRUE(fileExists(root + "/usr/share/skyvane/specs/cat21_2.4.json")) << "where the sample says it is";

    if (!haveProgram("man")) GTEST_SKIP() << "man is not installed";
    for (const char* page : {"man8/skyvane.8.gz", "man5/skyvane.ini.5.gz", "man1/skyvane-decode.1.gz",
                             "man1/skyvane-replay.1.gz", "man1/skyvane-sim.1.gz", "man1/skyvane-feedserver.1.gz"}) {
        RunResult m = run({"/usr/bin/env", "MANWIDTH=80", "LC_ALL=C.UTF-8", "man", "--warnings", "-l",
                           root + "/usr/share/man/" + page});
        EXPECT_EQ(m.status, 0) << page << m.err;
        EXPECT_EQ(m.err, "") << page;
        EXPECT_NE(m.out.find("NAME"), std::string::npos) << page;
    }
}

TEST_F(PackageTest, LintianReportsNoError) {
    if (!haveProgram("lintian")) GTEST_SKIP() << "lintian is not installed";
    std::string changes = out_->file(std::string("skyvane_") + SKYVANE_PACKAGE_VERSION + "_" + arch() + ".changes");
    RunResult r = runTool({"lintian", "--fail-on", "error", changes}, std::chrono::minutes(5));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("\nE: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.rfind("E: ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("no-manual-page"), std::string::npos) << r.out;
}

TEST_F(PackageTest, UnitVerifiesAndIsHardened) {
    if (!haveProgram("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    std::string root = extracted();
    std::string unit = readFile(root + "/lib/systemd/system/skyvane.service");
    for (const char* line : {"User=skyvane", "AmbientCapabilities=CAP_SYS_TIME", "CapabilityBoundingSet=CAP_SYS_TIME",
                             "NoNewPrivileges=yes", "ProtectSystem=strict", "ReadWritePaths=/etc/skyvane",
                             "SupplementaryGroups=plugdev dialout",
                             "ExecStart=/usr/bin/skyvane --config /etc/skyvane.ini --wait-for-config",
                             "ExecReload=/bin/kill -HUP $MAINPID", "StartLimitIntervalSec=0", "RestartSec=10"}) {
        EXPECT_NE(unit.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    }
    // The owner's restarts count against any start limit: none may stop the station.
    EXPECT_EQ(unit.find("\nStartLimitBurst="), std::string::npos);
    // verify checks that ExecStart names an executable: point it at the extracted one.
    TempDir t;
    std::string copy = t.file("skyvane.service");
    writeFile(copy, std::regex_replace(unit, std::regex("/usr/bin/skyvane"), root + "/usr/bin/skyvane"));
    RunResult v = runTool({"systemd-analyze", "verify", copy}, std::chrono::minutes(2));
    EXPECT_EQ(v.status, 0) << v.out << v.err;

    RunResult s = runTool({"systemd-analyze", "security", "--offline=true", copy}, std::chrono::minutes(2));
    std::smatch m;
    std::regex score("Overall exposure level for skyvane.service: ([0-9.]+) ([A-Z]+)");
    ASSERT_TRUE(std::regex_search(s.out, m, score)) << s.out << s.err;
    double exposure = std::stod(m[1]);
    std::cout << "systemd-analyze security: " << m[1] << " " << m[2] << "\n";
    // "OK" or better (systemd's scale: below 5.0 is OK, below 2.0 SAFE).
    EXPECT_LT(exposure, 5.0) << m[2];
}

// The daemon from the package runs as a user without any privilege: it reads and rewrites
// its configuration through the /etc/skyvane.ini-style symlink (which survives the
// rewrite), writes its pid and state files, and ends on SIGTERM with status 0.
TEST_F(PackageTest, DaemonRunsUnprivilegedFromTheExtractedPackage) {
    std::string root = extracted();
    std::string daemon = root + "/usr/bin/skyvane";
    RunResult ver = run({daemon, "--version"});
    EXPECT_EQ(ver.status, 0) << ver.err;

    TempDir t;
    uid_t uid = getuid();
    gid_t gid = getgid();
    std::vector<std::string> prefix;
    if (uid == 0) {
        struct passwd* pw = getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        prefix = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups",
                  "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs"};
    }
    ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
    // etc/ is not writable by the user (as /etc); etc/skyvane/ is its own.
    std::string etc = t.file("etc"), conf_dir = etc + "/skyvane", state = t.file("state");
    ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(conf_dir.c_str(), 0750), 0);
    ASSERT_EQ(mkdir(state.c_str(), 0750), 0);
    ASSERT_EQ(chown(conf_dir.c_str(), uid, gid), 0);
    ASSERT_EQ(chown(state.c_str(), uid, gid), 0);

    StationConfig sc;
    sc.folder = state;
    std::string real = conf_dir + "/skyvane.ini", link = etc + "/skyvane.ini";
    writeFile(real, stationConfigText(sc));
    ASSERT_EQ(chmod(real.c_str(), 0600), 0);
    ASSERT_EQ(chown(real.c_str(), uid, gid), 0);
    ASSERT_EQ(symlink("skyvane/skyvane.ini", link.c_str()), 0);

    auto cmd = [&](std::vector<std::string> args) {
        std::vector<std::string> v = prefix;
        v.push_back(daemon);
        v.insert(v.end(), args.begin(), args.end());
        return v;
    };

    // A rewrite through the symlink: the link stays a link, the real file gets the key.
    const std::string key = "0123456789abcdef0123456789abcdef";
    RunResult sk = run(cmd({"--config", link, "--setkey", key, "--no-start"}));
    EXPECT_EQ(sk.status, 0) << sk.out << sk.err;
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the symlink was replaced by a file";
    EXPECT_NE(readFile(real).find("key=" + key), std::string::npos);
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, uid);

    Process p(cmd({"--config", link}));
    EXPECT_TRUE(waitFor([&] { return fileExists(state + "/skyvane.pid") && fileExists(state + "/skyvane_status.json"); },
                        std::chrono::seconds(20)))
        << p.err();
    EXPECT_TRUE(p.running()) << p.err();
    p.signal(SIGTERM);
    std::optional<int> status = p.wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << p.err();
    EXPECT_FALSE(fileExists(state + "/skyvane.pid")) << "pid file removed at shutdown";
}

namespace {

// apt of a root of its own (lists, cache, an empty dpkg status, one sources line), so
// the repository is checked by the real apt without touching this machine's.
class AptRoot {
public:
    AptRoot(const std::string& url, const std::string& keyring) {
        for (const char* d : {"etc/apt/sources.list.d", "etc/apt/apt.conf.d", "etc/apt/preferences.d",
                              "etc/apt/trusted.gpg.d", "var/lib/apt/lists/partial", "var/cache/apt/archives/partial",
                              "var/lib/dpkg", "download"})
            std::filesystem::create_directories(dir_.file(d));
        writeFile(dir_.file("var/lib/dpkg/status"), "");
        writeFile(dir_.file("etc/apt/sources.list"),
                  "deb [signed-by=" + keyring + "] " + url + " bookworm main\n");
        writeFile(dir_.file("apt.conf"),
                  "Dir \"" + dir_.path() + "/\";\n"
                  "Dir::State::status \"" + dir_.path() + "/var/lib/dpkg/status\";\n"
                  "APT::Architecture \"" + arch() + "\";\n"
                  "APT::Architectures { \"" + arch() + "\"; };\n"
                  "Debug::NoLocking \"true\";\n"
                  // The sandbox user cannot enter the test's folders.
                  "APT::Sandbox::User \"" + std::string(getpwuid(getuid())->pw_name) + "\";\n"
                  "Acquire::Languages \"none\";\n");
    }
    RunResult apt(const std::string& program, std::vector<std::string> args, const std::string& cwd = "") const {
        std::vector<std::string> argv{"/usr/bin/env", "-C", cwd.empty() ? dir_.path() : cwd, program};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, std::chrono::seconds(60), "",
                   {{"APT_CONFIG", dir_.file("apt.conf")}, {"LC_ALL", "C"}});
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    TempDir dir_;
};

// The repository folder served on 127.0.0.1 by a plain static web server.
class StaticServer {
public:
    explicit StaticServer(const std::string& folder)
        : port_(freePort()),
          p_({"/usr/bin/python3", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1", "--directory",
              folder}) {
        up_ = waitFor([&] {
            int fd = connectLoopback(port_, std::chrono::milliseconds(200));
            if (fd < 0) return false;
            close(fd);
            return true;
        }, std::chrono::seconds(10));
    }
    bool up() const { return up_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int port_;
    Process p_;
    bool up_ = false;
};

// A repository made by packaging/build-repo.sh from the suite's packages, signed with
// a throw-away key of its own home (whose agent is stopped afterwards).
struct Repository {
    TempDir keyHome, out;
    RunResult built;
    explicit Repository(const std::string& debs) {
        built = run({std::string(SKYVANE_SOURCE_DIR) + "/packaging/build-repo.sh", "--test-key", keyHome.path(),
                     "--arch", arch(), "--debs", debs, out.path()},
                    std::chrono::minutes(2));
    }
    ~Repository() { run({"/usr/bin/env", "GNUPGHOME=" + keyHome.path(), "gpgconf", "--kill", "gpg-agent"}); }
    std::string keyring() const { return out.file("skyvane-archive-keyring.gpg"); }
    std::string dists() const { return out.file("dists/bookworm"); }
};

bool haveRepositoryTools(std::string& missing) {
    for (const char* t : {"apt-ftparchive", "gpg", "gpgconf", "xz", "apt-get"})
        if (!haveProgram(t)) {
            missing = std::string(t) + " is not installed (apt-utils, gnupg, xz-utils)";
            return false;
        }
    if (!fileExists("/usr/bin/python3")) {
        missing = "/usr/bin/python3 is not installed (the static web server)";
        return false;
    }
    return true;
}

}  // namespace

// The owner's path: the signed repository served by a static web server, apt update
// verifies its signature, offers this version, and downloads the very package built.
TEST_F(PackageTest, SignedRepositoryVerifiedByApt) {
    std::string missing;
    if (!haveRepositoryTools(missing)) GTEST_SKIP() << missing;
    Repository repo(out_->path());
    ASSERT_EQ(repo.built.status, 0) << repo.built.out << repo.built.err;
    for (const char* f : {"Release", "InRelease", "Release.gpg"})
        EXPECT_TRUE(fileExists(repo.dists() + "/" + f)) << f;
    std::string packages = readFile(repo.dists() + "/main/binary-" + arch() + "/Packages");
    EXPECT_NE(packages.find("Package: skyvane\n"), std::string::npos) << packages;
    EXPECT_NE(packages.find("Filename: pool/main/s/skyvane/skyvane_" SKYVANE_PACKAGE_VERSION "_"), std::string::npos);
    // The detached signature is good for the Release file too (older apt and mirrors).
    RunResult gv = runTool({"gpgv", "--keyring", repo.keyring(), repo.dists() + "/Release.gpg", repo.dists() + "/Release"});
    EXPECT_EQ(gv.status, 0) << gv.err;

    StaticServer web(repo.out.path());
    ASSERT_TRUE(web.up());
    AptRoot apt(web.url(), repo.keyring());
    RunResult up = apt.apt("apt-get", {"update"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    EXPECT_EQ(up.err.find("W:"), std::string::npos) << up.err;  // no unsigned or weak-hash warning
    RunResult policy = apt.apt("apt-cache", {"policy", "skyvane", "skyvane-tools"});
    EXPECT_NE(policy.out.find("Candidate: " SKYVANE_PACKAGE_VERSION), std::string::npos) << policy.out;
    RunResult dl = apt.apt("apt-get", {"download", "skyvane"}, apt.file("download"));
    ASSERT_EQ(dl.status, 0) << dl.out << dl.err;
    std::string got = apt.file("download/skyvane_" SKYVANE_PACKAGE_VERSION "_" + arch() + ".deb");
    EXPECT_EQ(readFile(got), readFile(deb("skyvane"))) << "apt fetched other bytes than the package built";
}

// What apt must refuse: an index changed after signing (a version of the same length),
// a Release changed inside its signature, and a repository signed by
// another key than the one the owner installed.
TEST_F(PackageTest, RepositoryAlteredAfterSigningIsRefused) {
    std::string missing;
    if (!haveRepositoryTools(missing)) GTEST_SKIP() << missing;
    Repository repo(out_->path());
    ASSERT_EQ(repo.built.status, 0) << repo.built.out << repo.built.err;
    Repository other(out_->path());
    ASSERT_EQ(other.built.status, 0) << other.built.out << other.built.err;

    auto replaceAll = [](std::string text, const std::string& from, const std::string& to) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    const std::string index = "main/binary-" + arch() + "/Packages";
    struct Case {
        const char* what;
        std::function<void(const std::string& copy)> alter;
        bool otherKey;
        const char* aptSays;
    };
    const Case cases[] = {
        {"Packages altered after signing (same size)",
         [&](const std::string& copy) {
             std::string p = copy + "/dists/bookworm/" + index;
             // A newer version of the same length, recompressed as a mirror would.
             writeFile(p, replaceAll(readFile(p), "Version: " SKYVANE_PACKAGE_VERSION,
                                     "Version: 9" + std::string(SKYVANE_PACKAGE_VERSION).substr(1)));
             ASSERT_EQ(run({"/bin/sh", "-c", "gzip -9nc '" + p + "' > '" + p + ".gz' && xz -9c '" + p + "' > '" + p + ".xz'"}).status, 0);
         },
         // The compressed index apt fetches may differ in size as well as in hash.
         false, "Hash Sum mismatch|File has unexpected size"},
        {"Release altered inside its signature",
         [&](const std::string& copy) {
             std::string p = copy + "/dists/bookworm/InRelease";
             writeFile(p, replaceAll(readFile(p), "Label: Skyvane", "Label: Skyvano"));
         },
         false, "BADSIG"},
        {"signed by another key", [](const std::string&) {}, true, "NO_PUBKEY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir copy;
        ASSERT_EQ(runTool({"cp", "-a", (c.otherKey ? other.out.path() : repo.out.path()) + "/.", copy.path()}).status, 0);
        c.alter(copy.path());
        StaticServer web(copy.path());
        ASSERT_TRUE(web.up());
        AptRoot apt(web.url(), repo.keyring());
        RunResult up = apt.apt("apt-get", {"update"});
        EXPECT_NE(up.status, 0) << up.out << up.err;
        EXPECT_TRUE(std::regex_search(up.out + up.err, std::regex(c.aptSays))) << up.out << up.err;
        RunResult policy = apt.apt("apt-cache", {"policy", "skyvane"});
        EXPECT_EQ(policy.out.find("Candidate: 9"), std::string::npos) << policy.out;
        EXPECT_EQ(policy.out.find("Candidate: " SKYVANE_PACKAGE_VERSION), std::string::npos)
            << "apt took packages from a repository it could not verify:\n" << policy.out;
    }
}

// A package name once published keeps its bytes: apt holds the hashes of a version it
// knows, so other contents under the same name would fail every station's download.
// Running the script again with them is refused and leaves the repository as it was.
TEST_F(PackageTest, RepublishingOtherContentsUnderAPublishedNameIsRefused) {
    std::string missing;
    if (!haveRepositoryTools(missing)) GTEST_SKIP() << missing;
    Repository repo(out_->path());
    ASSERT_EQ(repo.built.status, 0) << repo.built.out << repo.built.err;
    const std::string release = readFile(repo.dists() + "/Release");
    TempDir changed;
    std::string name = "skyvane_" SKYVANE_PACKAGE_VERSION "_" + arch() + ".deb";
    writeFile(changed.file(name), readFile(deb("skyvane")) + "x");

    RunResult again = run({std::string(SKYVANE_SOURCE_DIR) + "/packaging/build-repo.sh", "--test-key", repo.keyHome.path(),
                           "--arch", arch(), "--debs", changed.path(), repo.out.path()},
                          std::chrono::minutes(2));
    EXPECT_EQ(again.status, 2) << again.out << again.err;
    EXPECT_NE(again.err.find("is already published with other contents"), std::string::npos) << again.err;
    EXPECT_EQ(readFile(repo.out.file("pool/main/s/skyvane/" + name)), readFile(deb("skyvane")));
    EXPECT_EQ(readFile(repo.dists() + "/Release"), release);
}
