// The verdicts of `skyvane --status` from the files it reads: a healthy station, then
// one fault at a time, each with the step that must catch it, the level, the hint and
// the exit code a monitoring script sees.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>
#include <jansson.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unistd.h>

#include "main/health.h"
#include "test_support.h"

namespace {

// These tests feed hand-made station files to station_evaluate and check the report it returns:
// the level, hint and summary of its steps, and the exit code. Most cases start from healthy(),
// damage one piece of its text with replaced(), evaluate at the fixed time kNow and pick the step
// out with stepNamed(). Two tests use real files instead, to exercise the code that collects
// owner, mode and state files before the evaluation. The last test covers the one-minute window
// that the daemon's counters are reduced to. Every age in the fixtures is written relative to
// kNow, so no evaluated result depends on the machine's clock.
const int64_t kNow = 1797600000;

// Builds the status file of a daemon that has been up for 7300 s. The extra members are spliced in
// just before the closing brace, so a non-empty argument must begin with its own comma, as in
// ",\"link_no_answer\": 1". The tests later edit this text by exact match, so the uneven spacing
// around the colons is part of the contract: changing it here makes replaced() report a missing
// pattern.
std::string statusJson(const std::string& members) {
    return "{\"skyvane\" : 1,\"vhf\": 0,\"mlat\": 0,\"acars\": 0,\"connected\": 1,\"version\": \"1.0.10\","
           "\"build_date\": \"20231120150000\",\"pid\": 42,\"start_time\": " +
           std::to_string(kNow - 7300) +
           ",\"source_mode\": \"network\",\"source_connected\": 1,\"window_s\": 60.0,\"received_1min\": 1200,"
           "\"accepted_1min\": 1180,\"rejected_1min\": 20,\"link_up\": 1,\"last_reply\": 4,\"last_upload\": " +
           std::to_string(kNow - 1) +
           ",\"packets_1min\": 60,\"bytes_1min\": 5000,\"clients\": {\"raw_out\": 1,\"sbs_out\": 2}" + members + "}\n";
}

// Two aircraft, only the first with a position, which gives the "2 aircraft, 1 with positions" of
// the healthy summary. That one lies a single degree of longitude east of the station, roughly 68
// km at this latitude, so it is nearer than the aircraft in the history.
const char* kAircraft =
    "{ \"now\" : 1797600000.0,\n  \"messages\" : 5000,\n  \"aircraft\" : [\n"
    "    {\"hex\":\"406b90\",\"flight\":\"EZY85MH \",\"lat\":52.500000,\"lon\":14.400000,\"messages\":10},\n"
    "    {\"hex\":\"3c6444\",\"messages\":3}\n  ]\n}\n";

StationFiles healthy() {
    StationFiles f;
    f.configPath = "/etc/skyvane.ini";
    f.configText =
        "[client]\nkey=0123456789abcdef0123456789abcdef\nsn=SV0001\nlat=52.5\nlon=13.4\nnetwork_mode=true\n"
        "[server]\na_host=127.0.0.1\na_port=33755\n[network]\nexternal_host=127.0.0.1\nexternal_port=30005\n"
        "mode=beast\n";
    // These three fields together describe a running daemon: the pid file is there, it names a
    // process and the process is alive. The pid matches the 42 in the status text. The table
    // clears the first or the last of them to get its two kinds of stopped daemon.
    f.pidFileFound = true;
    f.pid = 42;
    f.processAlive = true;
    f.statusJson = statusJson("");
    f.statusAgeS = 0.5;
    f.aircraftJson = kAircraft;
    // An hour ago an aircraft was farther out than any now.
    f.historyJson = {"{\"now\":1.0,\"messages\":1,\"aircraft\":[{\"hex\":\"abcdef\",\"lat\":54.5,\"lon\":13.4}]}"};
    return f;
}

// Returns a reference into r.steps, so the report must outlive it and must not be reassigned while
// the reference is in use. Callers pass a named report, never a temporary.
const StatusStep& stepNamed(const StationReport& r, const std::string& name) {
    for (const StatusStep& s : r.steps)
        if (s.name == name) return s;
    // A missing step is recorded as a failure, but the function still has to return something. The
    // static object keeps the reference valid after the return, so the caller's further checks
    // fail normally instead of reading a dead object.
    static StatusStep none;
    ADD_FAILURE() << "no step " << name;
    return none;
}

// Replaces the first occurrence only, in a copy. A pattern that is not found fails the test, since
// otherwise the fault would silently not be planted and the case would be judging the healthy
// station.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    size_t p = s.find(from);
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function returning
    // a string does not allow. The check below therefore guards the replace itself.
    EXPECT_NE(p, std::string::npos) << from;
    if (p != std::string::npos) s.replace(p, from.size(), to);
    return s;
}

}  // namespace

TEST(StationStatus, HealthyStationIsAllOkWithItsFigures) {
    StationReport r = station_evaluate(healthy(), kNow);
    // ASSERT stops here when the count is off, because the JSON part below picks a step by its
    // index.
    ASSERT_EQ(r.steps.size(), 7u);
    for (const StatusStep& s : r.steps) {
        EXPECT_EQ(s.level, StepLevel::Ok) << s.name << ": " << s.summary << " / " << s.hint;
        EXPECT_TRUE(s.hint.empty()) << s.name;
    }
    EXPECT_EQ(r.exitCode, 0);
    // The start time is 7300 s before kNow: 2 hours are 7200 s, and the remaining 100 s show as
    // 01m with the seconds dropped.
    EXPECT_NE(stepNamed(r, "daemon").summary.find("up 2h 01m"), std::string::npos) << stepNamed(r, "daemon").summary;
    EXPECT_NE(stepNamed(r, "decoding").summary.find("2 aircraft, 1 with positions"), std::string::npos);
    // 54.5 N is 2 degrees of latitude north of the station: about 222 km.
    EXPECT_NE(stepNamed(r, "decoding").summary.find("farthest in the last hour 222."), std::string::npos)
        << stepNamed(r, "decoding").summary;
    EXPECT_NE(stepNamed(r, "local outputs").summary.find("raw_out 1, sbs_out 2"), std::string::npos);

    // The key is never shown, in either form.
    std::string text = station_formatText(r), json = station_formatJson(r);
    // The key is this run of 16 characters twice over, so searching for one run also catches
    // output that shows just half of the key.
    EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(json.find("0123456789abcdef"), std::string::npos);

    json_error_t err;
    json_t* j = json_loads(json.c_str(), 0, &err);
    // Parsing the output proves that it is well-formed JSON as a whole, which a text search could
    // not. Without a parsed root the lookups below would have nothing to read.
    ASSERT_NE(j, nullptr) << err.text << "\n" << json;
    EXPECT_EQ(json_integer_value(json_object_get(j, "schema_version")), 1);
    EXPECT_EQ(json_integer_value(json_object_get(j, "exit_code")), 0);
    json_t* steps = json_object_get(j, "steps");
    ASSERT_EQ(json_array_size(steps), 7u);
    // Index 3 relies on the order of the steps, where decoding comes fourth. The next check
    // confirms the name, so a reordering shows up as a wrong name and not as a puzzling figure.
    json_t* decoding = json_array_get(steps, 3);
    EXPECT_STREQ(json_string_value(json_object_get(decoding, "step")), "decoding");
    EXPECT_EQ(json_integer_value(json_object_get(json_object_get(decoding, "figures"), "aircraft")), 2);
    // The objects fetched with json_object_get and json_array_get are borrowed from the root, so
    // this one release frees them all. None of them may be used after it.
    json_decref(j);
}

// One fault each: which step catches it, at what level, what the hint points at, and
// the exit code.
TEST(StationStatus, EachFaultShowsAtItsStep) {
    // One row plants a fault through make and gives what must follow. The level and hintHas belong
    // to the named step, while exitCode belongs to the whole report, so the two can differ:
    // "waiting daemon" expects a Warn at the daemon step and still exit code 2. hintHas is a
    // fragment, not the full hint.
    struct Case {
        const char* what;
        std::function<void(StationFiles&)> make;
        const char* step;
        StepLevel level;
        const char* hintHas;
        int exitCode;
    };
    // In these rows 3 goes with a daemon that is not running, 2 with a failure elsewhere and 1
    // with warnings alone. Some rows come in pairs whose inputs differ in one field, so that the
    // hint must follow that field. In "malformed key" half of the key is cut to two characters,
    // which leaves 01 plus the second run, 18 characters in place of 32.
    const Case cases[] = {
        {"daemon not running", [](StationFiles& f) { f.pidFileFound = false; }, "daemon", StepLevel::Fail,
         "systemctl start", 3},
        {"stale pid file", [](StationFiles& f) { f.processAlive = false; }, "daemon", StepLevel::Fail, "journalctl",
         3},
        {"unreadable configuration",
         [](StationFiles& f) {
             // An unreadable file is represented by empty text together with an error message.
             f.configText.clear();
             f.configError = "Permission denied";
         },
         "configuration", StepLevel::Fail, "sudo", 2},
        {"configuration does not parse", [](StationFiles& f) { f.configText = "[client\nkey=1\n"; }, "configuration",
         StepLevel::Fail, "key=value", 2},
        {"malformed key", [](StationFiles& f) { f.configText = replaced(f.configText, "key=0123456789abcdef", "key=01"); },
         "configuration", StepLevel::Fail, "--setkey", 2},
        {"key with a blank at its end",
         [](StationFiles& f) {
             // The 32 characters of the key stay intact and only a space follows them. The
             // expected hint names the blank, so the space must survive the reading of the line
             // and not be trimmed away unnoticed.
             f.configText = replaced(f.configText, "key=0123456789abcdef0123456789abcdef", "key=0123456789abcdef0123456789abcdef ");
         },
         "configuration", StepLevel::Fail, "refused: it ends with a blank: store the key of your station", 2},
        {"no key yet", [](StationFiles& f) { f.configText = replaced(f.configText, "key=0123456789abcdef0123456789abcdef", "key="); },
         "configuration", StepLevel::Warn, "new key", 1},
        {"position not set",
         [](StationFiles& f) { f.configText = replaced(replaced(f.configText, "lat=52.5", "lat=0"), "lon=13.4", "lon=0"); },
         "configuration", StepLevel::Warn, "lat and lon", 1},
        {"state files stale", [](StationFiles& f) { f.statusAgeS = 300; }, "daemon", StepLevel::Warn, "stuck", 1},
        {"source not connected",
         [](StationFiles& f) { f.statusJson = replaced(f.statusJson, "\"source_connected\": 1", "\"source_connected\": 0"); },
         "source", StepLevel::Fail, "127.0.0.1:30005", 2},
        {"source silent",
         [](StationFiles& f) {
             // All three counters go to zero to keep the figures consistent, since received is
             // accepted plus rejected (1200 = 1180 + 20). The source stays connected, which makes
             // this a warning. In the next row messages still arrive but none is accepted, and the
             // verdict moves to the decoding step.
             f.statusJson = replaced(replaced(replaced(f.statusJson, "\"received_1min\": 1200", "\"received_1min\": 0"),
                                              "\"accepted_1min\": 1180", "\"accepted_1min\": 0"),
                                     "\"rejected_1min\": 20", "\"rejected_1min\": 0");
         },
         "source", StepLevel::Warn, "antenna", 1},
        {"every message rejected",
         [](StationFiles& f) { f.statusJson = replaced(f.statusJson, "\"accepted_1min\": 1180", "\"accepted_1min\": 0"); },
         "decoding", StepLevel::Fail, "mode", 2},
        {"key refused",
         [](StationFiles& f) {
             // The pattern starts with the quote, so "connected" does not match inside
             // "source_connected" and the source step stays untouched. The link rows share these
             // edits and differ in last_reply: 5 must lead to the key hint, while -1 in the next
             // row must lead to the internet hint.
             f.statusJson = replaced(replaced(replaced(f.statusJson, "\"connected\": 1", "\"connected\": 0"),
                                              "\"link_up\": 1", "\"link_up\": 0"),
                                     "\"last_reply\": 4", "\"last_reply\": 5");
         },
         "feed link", StepLevel::Fail, "key=", 2},
        {"feed server unreachable",
         [](StationFiles& f) {
             f.statusJson = replaced(replaced(replaced(f.statusJson, "\"connected\": 1", "\"connected\": 0"),
                                              "\"link_up\": 1", "\"link_up\": 0"),
                                     "\"last_reply\": 4", "\"last_reply\": -1");
         },
         "feed link", StepLevel::Fail, "internet", 2},
        {"TLS refused the pin",
         [](StationFiles& f) {
             // The same state as the unreachable server, plus a link_reason that is slipped in
             // behind the replaced last_reply value. That one member must turn the general
             // internet hint into one that names the setting and the configuration file.
             f.statusJson = replaced(replaced(replaced(f.statusJson, "\"connected\": 1", "\"connected\": 0"),
                                              "\"link_up\": 1", "\"link_up\": 0"),
                                     "\"last_reply\": 4", "\"last_reply\": -1,\"link_reason\": \"tls_pin\"");
         },
         "feed link", StepLevel::Fail, "tls_pin of /etc/skyvane.ini", 2},
        {"a plain server",
         [](StationFiles& f) {
             f.statusJson = replaced(replaced(replaced(f.statusJson, "\"connected\": 1", "\"connected\": 0"),
                                              "\"link_up\": 1", "\"link_up\": 0"),
                                     "\"last_reply\": 4", "\"last_reply\": -1,\"link_reason\": \"not_tls\"");
         },
         "feed link", StepLevel::Fail, "[server] tls and a_port", 2},
        {"feed server stopped answering",
         [](StationFiles& f) {
             // The text is rebuilt first and edited afterwards. The other way round, the fresh
             // statusJson would overwrite the edits and the link would look up again.
             f.statusJson = statusJson(",\"link_no_answer\": 1");
             f.statusJson = replaced(replaced(replaced(f.statusJson, "\"connected\": 1", "\"connected\": 0"),
                                              "\"link_up\": 1", "\"link_up\": 0"),
                                     "\"last_reply\": 4", "\"last_reply\": -1");
         },
         "feed link", StepLevel::Fail, "the path to it went dead", 2},
        {"nothing uploaded",
         [](StationFiles& f) {
             // The pattern is computed the same way statusJson writes the value, so it still
             // matches if kNow changes. The link stays up here, hence a warning and not a failure.
             f.statusJson = replaced(f.statusJson, "\"last_upload\": " + std::to_string(kNow - 1), "\"last_upload\": 0");
         },
         "feed link", StepLevel::Warn, "log", 1},
        {"feed server not taking data",
         [](StationFiles& f) {
             // The acknowledgement time is 95 s before kNow, which is where the "95 s ago" of the
             // expected hint comes from. The members connected and link_up stay 1: the link exists
             // but does not move data, so the step warns.
             f.statusJson = statusJson(",\"link_unacked_bytes\": 48213,\"link_last_ack\": " + std::to_string(kNow - 95) +
                                       ",\"link_not_taking_data\": 1");
         },
         "feed link", StepLevel::Warn,
         "the feed server is not taking data: 48213 bytes unacknowledged, last acknowledgement 95 s ago", 1},
        {"a value the daemon refuses",
         [](StationFiles& f) { f.configText = replaced(f.configText, "lon=13.4", "lon=13.4\nuse_gnss=yes"); },
         "configuration", StepLevel::Warn, "fix the lines below", 1},
        {"a source port the daemon refuses",
         [](StationFiles& f) { f.configText = replaced(f.configText, "external_port=30005", "external_port=3o005"); },
         "configuration", StepLevel::Fail, "sudo skyvane --set-network-port PORT --no-start", 2},
        {"network source incomplete",
         [](StationFiles& f) { f.configText = replaced(f.configText, "external_host=127.0.0.1\n", ""); },
         "configuration", StepLevel::Fail, "sudo skyvane --set-network-host HOST --no-start", 2},
        {"waiting daemon", [](StationFiles& f) { f.configText = replaced(f.configText, "mode=beast\n", ""); },
         "daemon", StepLevel::Warn, "sudo systemctl reload skyvane", 2},
        {"stopped daemon with a gap",
         [](StationFiles& f) {
             // The same gap as in "waiting daemon", now with the daemon stopped. The exit code
             // must become 3 and not stay 2, so a daemon that is not running outranks the
             // configuration problem, while the hint sends the reader to that problem first.
             f.configText = replaced(f.configText, "mode=beast\n", "");
             f.pidFileFound = false;
         },
         "daemon", StepLevel::Fail, "set what the configuration step names", 3},
        {"systemd gave up starting it",
         [](StationFiles& f) {
             // Without unitResult this is the first row of the table, whose hint is a plain start.
             // The recorded result must change the advice to resetting the unit.
             f.pidFileFound = false;
             f.unitResult = "start-limit-hit";
         },
         "daemon", StepLevel::Fail, "sudo systemctl reset-failed skyvane", 3},
        {"file closed to the service user",
         [](StationFiles& f) {
             // The real path differs from configPath on purpose: the expected chown command must
             // name the file itself and not the path through which it was reached.
             f.serviceUser = "skyvane";
             f.serviceUserMayRead = false;
             f.configRealPath = "/etc/skyvane/skyvane.ini";
             f.configOwnerMode = "owner root:root, mode 0600";
         },
         "configuration", StepLevel::Fail, "sudo chown skyvane:skyvane /etc/skyvane/skyvane.ini", 2},
        {"complete file not reloaded yet",
         [](StationFiles& f) {
             // An empty status text has several explanations, and the rows from here to "no status
             // file" tell them apart. With a configuration newer than the start the advice is a
             // reload, with a closed state folder it is sudo, and with neither it is to look at
             // json_dir.
             f.statusJson.clear();
             f.configNewerThanStart = true;
         },
         "daemon", StepLevel::Warn, "sudo systemctl reload skyvane", 1},
        {"state folder closed to this user",
         [](StationFiles& f) {
             f.statusJson.clear();
             f.stateDenied = true;
         },
         "daemon", StepLevel::Warn, "run it with sudo", 1},
        {"no status file", [](StationFiles& f) { f.statusJson.clear(); }, "daemon", StepLevel::Warn, "json_dir", 1},
        {"MLAT should run but does not",
         [](StationFiles& f) { f.configText += "[mlat]\nmlat_cmd=/usr/bin/mlat-client\nautostart_mlat=true\n"; },
         "companions", StepLevel::Warn, "MLAT", 1},
        {"a state file planted by another user",
         [](StationFiles& f) {
             // The status text stays healthy, so the failure must come from the list of planted
             // files alone and good figures must not hide it.
             f.plantedStateFiles = {"/dev/shm/skyvane_aircraft.json (a file owned by mallory (uid 1001))"};
         },
         "daemon", StepLevel::Fail, "keep json_dir ([client]) in a folder of its own", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a station of its own, so the faults of earlier rows do not add up.
        StationFiles f = healthy();
        c.make(f);
        StationReport r = station_evaluate(f, kNow);
        const StatusStep& s = stepNamed(r, c.step);
        EXPECT_EQ(s.level, c.level) << s.summary;
        EXPECT_NE(s.hint.find(c.hintHas), std::string::npos) << s.hint;
        EXPECT_EQ(r.exitCode, c.exitCode);
        // Every non-ok step says what to check.
        for (const StatusStep& other : r.steps)
            EXPECT_EQ(other.level == StepLevel::Ok, other.hint.empty()) << other.name;
    }
}

// A key the server issued longer than 32 characters is the station's key as the daemon
// sends it: nothing to mend.
TEST(StationStatus, LongKeyIsPresent) {
    // The key grows from 32 to 40 characters. Together with the "malformed key" row this fixes the
    // rule from both sides: 18 characters are refused, more than 32 are accepted.
    StationFiles f = healthy();
    f.configText = replaced(f.configText, "key=0123456789abcdef0123456789abcdef", "key=" + std::string(40, 'k'));
    StationReport r = station_evaluate(f, kNow);
    const StatusStep& s = stepNamed(r, "configuration");
    EXPECT_EQ(s.level, StepLevel::Ok) << s.hint;
    EXPECT_NE(s.summary.find("key present"), std::string::npos) << s.summary;
}

// The status reads the configuration as the daemon does: a port the daemon refuses is
// not "ok", and each refused value is listed with its line.
TEST(StationStatus, ConfigurationProblemsAreListedInTheDaemonsWords) {
    StationFiles f = healthy();
    f.configText = replaced(f.configText, "external_port=30005", "external_port=3o005");
    f.configText = replaced(f.configText, "lon=13.4", "lon=13.4\nuse_gnss=yes\nstray line");
    StationReport r = station_evaluate(f, kNow);
    const StatusStep& c = stepNamed(r, "configuration");
    EXPECT_EQ(c.level, StepLevel::Fail);  // the stray line stops the whole file
    ASSERT_FALSE(c.notes.empty());
    EXPECT_EQ(c.notes[0], "/etc/skyvane.ini:7: 'stray line' is not a key=value line, a [section] or a # comment; the "
                          "file cannot be read until it is fixed");

    // In local mode the daemon runs on the default port: a warning, and the summary says so.
    f = healthy();
    f.configText = replaced(f.configText, "network_mode=true", "network_mode=false\ndumpkx_cmd=/usr/bin/true");
    f.configText = replaced(f.configText, "external_port=30005", "external_port=3o005");
    // Assigning to r replaces the steps that the reference c above points into. From here on each
    // check calls stepNamed again and c must not be used.
    r = station_evaluate(f, kNow);
    EXPECT_EQ(stepNamed(r, "configuration").level, StepLevel::Warn);
    EXPECT_NE(stepNamed(r, "configuration").summary.find("1 problem(s) in the file"), std::string::npos);
    EXPECT_EQ(stepNamed(r, "configuration").notes,
              std::vector<std::string>{"/etc/skyvane.ini:13: [network] external_port = '3o005' is not a port (a whole "
                                       "number from 1 to 65535); using 30005"});
    // The source step names the port the daemon really uses.
    EXPECT_NE(stepNamed(r, "source").summary.find("127.0.0.1:30005"), std::string::npos) << stepNamed(r, "source").summary;
    std::string text = station_formatText(r);
    // The leading newline pins the note to a line of its own, indented below its step.
    EXPECT_NE(text.find("\n                       ! /etc/skyvane.ini:13: [network] external_port = '3o005'"),
              std::string::npos)
        << text;
    EXPECT_NE(station_formatJson(r).find("\"warnings\":[\"/etc/skyvane.ini:13: [network] external_port"),
              std::string::npos);

    // A value the start refuses fails the step: the running daemon would not come back
    // after a restart.
    f = healthy();
    f.configText = replaced(f.configText, "a_port=33755", "a_port=33755\ntls=yes");
    r = station_evaluate(f, kNow);
    EXPECT_EQ(stepNamed(r, "configuration").level, StepLevel::Fail);
    EXPECT_EQ(stepNamed(r, "configuration").notes,
              std::vector<std::string>{"/etc/skyvane.ini:10: [server] tls = 'yes' is not a boolean (true, false, 1 or "
                                       "0); the daemon does not start until it is fixed"});
}

// The range is measured from the position the daemon runs with (the status file's),
// not one edited into the file since; and the package version is shown.
TEST(StationStatus, RangeFromTheRunningPositionAndThePackageVersion) {
    // The file now holds a position about 985 km from the aircraft in the history. A range of 222
    // km can therefore only come out if the position in the status text is the one used.
    StationFiles f = healthy();
    f.configText = replaced(replaced(f.configText, "lat=52.5", "lat=48.85"), "lon=13.4", "lon=2.35");
    // The healthy status text carries no position, so the test adds one: the same 52.5 and 13.4
    // that healthy() has in its configuration, which keeps the expected range at 222 km.
    f.statusJson = replaced(f.statusJson, "\"pid\": 42", "\"pid\": 42,\"lat\": 52.5,\"lon\": 13.4");
    f.statusJson = replaced(f.statusJson, "\"clients\"", "\"package_version\": \"1.0.10-1\",\"clients\"");
    StationReport r = station_evaluate(f, kNow);
    EXPECT_NE(stepNamed(r, "decoding").summary.find("farthest in the last hour 222."), std::string::npos)
        << stepNamed(r, "decoding").summary;
    EXPECT_NE(stepNamed(r, "daemon").summary.find("version 1.0.10 (package 1.0.10-1)"), std::string::npos)
        << stepNamed(r, "daemon").summary;
}

// Who may read the configuration, as the service user would open it: owner, group and
// the folders on the way.
TEST(StationStatus, ServiceUserMayReadTheFileOrIsNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    struct passwd* pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody";
    testsupport::TempDir dir;
    // Opens the folder to other users, so that the first two checks depend on the owner and mode
    // of the file alone.
    chmod(dir.path().c_str(), 0755);
    std::string conf = dir.file("skyvane.ini");
    testsupport::writeFile(conf, "[client]\n");
    ASSERT_EQ(chown(conf.c_str(), 0, 0), 0);
    // Mode 0600 gives read access to the owner alone. Owned by root, the file is closed to nobody;
    // after the chown below the same mode lets nobody read it.
    ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
    StationFiles f;
    f.configPath = conf;
    station_checkServiceUser(f, "nobody");
    EXPECT_FALSE(f.serviceUserMayRead);
    EXPECT_NE(f.configOwnerMode.find("owner root:"), std::string::npos) << f.configOwnerMode;
    EXPECT_NE(f.configOwnerMode.find("mode 0600"), std::string::npos) << f.configOwnerMode;

    ASSERT_EQ(chown(conf.c_str(), pw->pw_uid, pw->pw_gid), 0);
    station_checkServiceUser(f, "nobody");
    EXPECT_TRUE(f.serviceUserMayRead) << f.configOwnerMode;
    // Its own file, but in a folder it may not enter.
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    station_checkServiceUser(f, "nobody");
    EXPECT_FALSE(f.serviceUserMayRead);
    EXPECT_NE(f.configOwnerMode.find("closed to it"), std::string::npos) << f.configOwnerMode;
    // No service user (a plain build): nothing to check.
    station_checkServiceUser(f, "");
    // The same structure still holds false from the call before, so this also proves that an empty
    // user name sets the flag back and does not merely leave it alone.
    EXPECT_TRUE(f.serviceUserMayRead);
}

// The counters stay at their healthy values, with 1180 messages accepted, and yet the decoding
// step must fail. It has to take the lost source into account and point to it, or the reader would
// look for a fault in the decoding.
TEST(StationStatus, LaterStepsSayWhyWhenTheSourceFails) {
    StationFiles f = healthy();
    f.statusJson = replaced(f.statusJson, "\"source_connected\": 1", "\"source_connected\": 0");
    StationReport r = station_evaluate(f, kNow);
    EXPECT_EQ(stepNamed(r, "decoding").level, StepLevel::Fail);
    EXPECT_NE(stepNamed(r, "decoding").hint.find("source"), std::string::npos);
}

// A link (or another user's file) where the running daemon keeps its state files is
// named, and what it says is not taken for the station's.
TEST(StationStatus, StateFilesTheDaemonDoesNotOwnAreNamedAndNotRead) {
    testsupport::TempDir dir;
    const std::string ini = dir.file("skyvane.ini"), pid = dir.file("skyvane.pid");
    testsupport::writeFile(ini, "[client]\npid=" + pid + "\njson_dir=" + dir.path() + "/\n");
    // The pid of the test itself makes the daemon look alive, and the files created here belong to
    // the user it runs as. That is what lets the ordinary aircraft file pass as the daemon's own.
    testsupport::writeFile(pid, std::to_string(getpid()) + "\n");  // this process runs as the daemon's user
    const std::string fake = dir.file("fake.json");
    testsupport::writeFile(fake, statusJson(""));
    const std::string status = dir.file("skyvane_status.json");
    // The link leads to a perfectly valid status text owned by the same user. The refusal can
    // therefore only rest on the link and not on the content behind it.
    ASSERT_EQ(symlink(fake.c_str(), status.c_str()), 0);
    testsupport::writeFile(dir.file("skyvane_aircraft.json"), kAircraft);
    StationFiles f = station_readFiles(ini);
    ASSERT_TRUE(f.processAlive);
    // Exactly one entry: the link is named, while the plain aircraft file beside it must not be.
    ASSERT_EQ(f.plantedStateFiles.size(), 1u);
    // Searching backwards from position 0 makes this a test of the beginning of the string. The
    // owner's name that follows depends on the machine and is left open.
    EXPECT_EQ(f.plantedStateFiles[0].rfind(status + " (a symbolic link owned by ", 0), 0u) << f.plantedStateFiles[0];
    EXPECT_TRUE(f.statusJson.empty()) << "a planted status file is not read";
    EXPECT_EQ(f.aircraftJson, kAircraft) << "the daemon's own files are";
    StationReport r = station_evaluate(f, kNow);
    const StatusStep& d = stepNamed(r, "daemon");
    EXPECT_EQ(d.level, StepLevel::Fail);
    EXPECT_NE(d.summary.find("state files not its own: " + status + " (a symbolic link"), std::string::npos)
        << d.summary;
    EXPECT_NE(station_formatJson(r).find("\"planted_state_files\":[\"" + status), std::string::npos);
}

TEST(StationStatus, NotRunningReportsOnlyWhatItCanAndExits3) {
    StationFiles f = healthy();
    f.pidFileFound = false;
    StationReport r = station_evaluate(f, kNow);
    // Two steps remain of the usual seven. The status and aircraft texts in the fixture are still
    // healthy, so they must not be evaluated as if they were current once the daemon is gone.
    ASSERT_EQ(r.steps.size(), 2u);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(station_formatJson(r).find("\"overall\":\"not_running\""), std::string::npos);
}

// Feeds one sample a second for two minutes, so the window first grows and then has to slide. The
// counters in a sample are running totals, and the window returned is the difference between the
// newest sample and an older one. After the last sample, a window from second 60 to second 120
// holds 1200 - 600 = 600 messages.
TEST(StationHealth, WindowReachesBackOneMinuteOnTheMonotonicClock) {
    // The ring belongs to the caller and carries the history from call to call, so the same one
    // must be passed each time.
    std::deque<HealthSample> ring;
    HealthWindow w{};
    for (int s = 0; s <= 120; ++s) {
        HealthSample smp;
        smp.monoMs = 1000 + int64_t(s) * 1000;
        smp.received = uint64_t(s) * 10;  // 10 messages a second
        smp.packets = uint64_t(s);
        smp.positions = uint64_t(s) * 3;
        w = health_addSample(ring, smp);
        // Until a minute has passed the window reaches back to the first sample: 5 s and 5 * 10 =
        // 50 messages. Its real length is reported and not a nominal 60 s.
        if (s == 5) {
            EXPECT_DOUBLE_EQ(w.seconds, 5.0);
            EXPECT_EQ(w.received, 50u);
        }
    }
    // The counts are compared with the length the window reports, so a window slightly shorter
    // than a minute passes as long as its counts cover the same stretch.
    EXPECT_GE(w.seconds, 59.0);
    EXPECT_LE(w.seconds, 60.0);
    EXPECT_NEAR(double(w.received), w.seconds * 10, 0.01);
    EXPECT_NEAR(double(w.positions), w.seconds * 3, 0.01) << "positions over the same window";
    // Sixty seconds at one sample a second take 61 samples with both ends counted. The bound
    // leaves room for one more and shows that old samples are dropped, since 121 were added.
    EXPECT_LE(ring.size(), 62u);
}
