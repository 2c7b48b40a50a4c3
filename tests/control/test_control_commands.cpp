// The control commands through the real receiver path: frames written on the link's
// socket, reassembled by the receiver thread, executed against a real configuration file.
#include <google/protobuf/text_format.h>

#include "config/config.h"
#include "control_test_util.h"

using controltest::allKeys;
using controltest::frameOf;
using controltest::KeyMap;

namespace {

const char* kStation =
    "# station owner's notes\n"
    "[client]\n"
    "lat=52.5\n"
    "lon=13.4\n"
    "alt=35\n"
    "dump_device=0\n"
    "debug_level=3\n"
    "# radio\n"
    "[mlat]\n"
    "autostart_mlat=false\n"
    "server=127.0.0.1:40900\n"
    "[vhf]\n"
    "freqs=118000000\n"
    "[acars]\n"
    "freqs=131.550\n"
    "[asterix]\n"
    "enabled=0\n";

// The running values, read under the lock the command thread writes them with.
FeederConfig running() {
    std::lock_guard<std::mutex> l(feeder_config_mutex());
    return feeder_config();
}

ControlCommand parse(const std::string& text) {
    ControlCommand c;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &c)) << text;
    return c;
}

class ControlCommands : public controltest::CommandLinkTest {
protected:
    void SetUp() override {
        controltest::CommandLinkTest::SetUp();
        testsupport::writeFile(ini, kStation);
        FeederConfig& cfg = feeder_config();
        cfg.lat = 52.5;
        cfg.lon = 13.4;
        cfg.alt = 35;
        cfg.dump_device = 0;
        cfg.decoder.fUserLat = 52.5;
        cfg.decoder.fUserLon = 13.4;
    }
};

struct FileRow {
    const char* command;  // protobuf text of the command
    const char* section;  // the key it writes (nullptr: none)
    const char* key;
    const char* value;
};

// Every command whose effect is a setting in the file. Rows without a key prove that a
// command lacking the field it needs leaves the file exactly as it was.
const FileRow kFileRows[] = {
    {"type: SET_MLAT_COMMAND value: \"/opt/mlat/client --flag\"", "mlat", "mlat_cmd", "/opt/mlat/client --flag"},
    {"type: SET_MLAT_COMMAND", nullptr, nullptr, nullptr},
    {"type: SET_MLAT_AUTO_START_ON", "mlat", "autostart_mlat", "true"},
    {"type: SET_MLAT_AUTO_START_OFF", "mlat", "autostart_mlat", "false"},
    {"type: SET_VHF_AUTO_START_ON", "vhf", "autostart_vhf", "true"},
    {"type: SET_VHF_AUTO_START_OFF", "vhf", "autostart_vhf", "false"},
    {"type: SET_VHF_COMMAND value: \"/opt/airband/start\"", "vhf", "vhf_cmd", "/opt/airband/start"},
    {"type: SET_VHF_COMMAND", nullptr, nullptr, nullptr},
    {"type: SET_VHF_FREQS value: \"118100000 121500000\"", "vhf", "freqs", "118100000 121500000"},
    {"type: SET_VHF_FREQS device: 2", nullptr, nullptr, nullptr},
    {"type: SET_VHF_SQUELCH value: \"12\"", "vhf", "squelch", "12"},
    {"type: SET_VHF_GAIN value: \"40.5\"", "vhf", "gain", "40.5"},
    {"type: SET_VHF_GAIN", nullptr, nullptr, nullptr},
    {"type: SET_VHF_DEVICE device: 3", "vhf", "device", "3"},
    {"type: SET_VHF_DEVICE value: \"3\"", nullptr, nullptr, nullptr},
    {"type: SET_ACARS_COMMAND value: \"/opt/acars/run -x\"", "acars", "acars_cmd", "/opt/acars/run -x"},
    {"type: SET_ACARS_DEVICE device: 4", "acars", "device", "4"},
    {"type: SET_ACARS_DEVICE value: \"4\"", nullptr, nullptr, nullptr},
    {"type: SET_ACARS_FREQS value: \"131.525 131.725\"", "acars", "freqs", "131.525 131.725"},
    {"type: SET_ACARS_SERVER value: \"127.0.0.1:9743\"", "acars", "server", "127.0.0.1:9743"},
    {"type: SET_ACARS_SERVER", nullptr, nullptr, nullptr},
    {"type: SET_MLAT_SERVER value: \"127.0.0.1:40901\"", "mlat", "server", "127.0.0.1:40901"},
    {"type: SET_DUMP_PPM_ERROR value: \"-3\"", "client", "dump_ppm_error", "-3"},
    {"type: SET_DUMP_DEVICE device: 2", "client", "dump_device", "2"},
    {"type: SET_DUMP_DEVICE value: \"2\"", nullptr, nullptr, nullptr},
    {"type: SET_DUMP_GAIN value: \"49.6\"", "client", "dump_gain", "49.6"},
    {"type: SET_DUMP_AGC value: \"true\"", "client", "dump_agc", "true"},
    {"type: SET_DUMP_DC_FILTER value: \"1\"", "client", "dump_dc_filter", "1"},
    {"type: SET_DUMP_FIX value: \"0\"", "client", "dump_fix", "0"},
    {"type: SET_DUMP_CHECK_CRC value: \"false\"", "client", "dump_check_crc", "false"},
    {"type: SET_DUMP_MODE_AC value: \"false\"", "client", "dump_mode_ac", "false"},
    {"type: SET_DUMP_MODE_AC", nullptr, nullptr, nullptr},
    {"type: SET_ACARS_AUTO_START_ON", "acars", "autostart_acars", "true"},
    {"type: SET_ACARS_AUTO_START_OFF", "acars", "autostart_acars", "false"},
    {"type: SET_ADAPTIVE_BURST value: \"0\"", "client", "dump_adaptive_burst", "0"},
    {"type: SET_ADAPTIVE_RANGE value: \"0\"", "client", "dump_adaptive_range", "0"},
    {"type: SET_ADAPTIVE_RANGE", nullptr, nullptr, nullptr},
    {"type: CTR_OTHER value: \"x\" device: 1", nullptr, nullptr, nullptr},
    {"type: RUN_RF_SURVEY min_freq: 100 max_freq: 200", nullptr, nullptr, nullptr},
};

}  // namespace

TEST_F(ControlCommands, EachSettingCommandWritesItsKeyAndNothingElse) {
    for (const FileRow& row : kFileRows) {
        SCOPED_TRACE(row.command);
        testsupport::writeFile(ini, kStation);
        KeyMap expected = allKeys(ini);
        if (row.key) expected[{row.section, row.key}] = row.value;
        ASSERT_TRUE(run(parse(row.command)));
        bool parsed = false;
        EXPECT_EQ(allKeys(ini, &parsed), expected);
        EXPECT_TRUE(parsed);
        const std::string file = testsupport::readFile(ini);
        EXPECT_NE(file.find("# station owner's notes"), std::string::npos) << "comments are kept";
        if (!row.key) {
            EXPECT_EQ(file, kStation) << "the file is not even rewritten";
        }
    }
    // Every row above named its type in the log with the enumeration's name.
    EXPECT_TRUE(log.has("Control type: 2 (SET_MLAT_COMMAND)\n"));
    EXPECT_TRUE(log.has("Control type: 39 (SET_ADAPTIVE_RANGE)\n"));
}

// Every type of the enumeration has its row, in its place, and each row that names a
// setting names the one the file test above sees written; a number past the enumeration
// has none.
TEST(ControlCommandTable, OneRowPerTypeNamingTheSettingItWrites) {
    const google::protobuf::EnumDescriptor* types = CommandType_descriptor();
    for (int i = 0; i < types->value_count(); i++) {
        const int type = types->value(i)->number();
        SCOPED_TRACE(types->value(i)->name());
        std::optional<CommandSetting> row = cmd_settingOf(type);
        ASSERT_TRUE(row.has_value()) << "a type without a row does nothing";
        EXPECT_EQ(row->section == nullptr, row->key == nullptr);
        for (const FileRow& f : kFileRows) {
            ControlCommand c = parse(f.command);
            if (c.type() != type || !f.key) continue;
            ASSERT_TRUE(row->key);
            EXPECT_STREQ(row->section, f.section);
            EXPECT_STREQ(row->key, f.key);
        }
    }
    for (int type : {-1, types->value_count(), 45, 1000}) EXPECT_FALSE(cmd_settingOf(type).has_value()) << type;
}

TEST_F(ControlCommands, LocationUpdatesTheLinkPositionButNotTheDecoderCopy) {
    ASSERT_TRUE(run(parse("type: SET_LOCATION altitude: 120")));
    KeyMap k = allKeys(ini);
    EXPECT_EQ((k[{"client", "alt"}]), "120");
    EXPECT_EQ((k[{"client", "lat"}]), "52.5") << "absent fields are left alone";
    EXPECT_EQ((k[{"client", "lon"}]), "13.4");
    EXPECT_EQ(running().alt, 120);
    EXPECT_EQ(running().lat, 52.5);

    ASSERT_TRUE(run(parse("type: SET_LOCATION latitude: -33.8688 longitude: 151.2093 altitude: -20")));
    EXPECT_DOUBLE_EQ(ini_getDouble(ini, "client", "lat", 0), -33.8688);
    EXPECT_DOUBLE_EQ(ini_getDouble(ini, "client", "lon", 0), 151.2093);
    EXPECT_EQ(ini_getInt(ini, "client", "alt", 0), -20);
    EXPECT_DOUBLE_EQ(running().lat, -33.8688);
    EXPECT_DOUBLE_EQ(running().lon, 151.2093);
    EXPECT_EQ(running().alt, -20);
    EXPECT_DOUBLE_EQ(running().decoder.fUserLat, 52.5) << "the decoder keeps its copy until the next start";
    EXPECT_DOUBLE_EQ(running().decoder.fUserLon, 13.4);
}

TEST_F(ControlCommands, DumpDeviceIsStoredButTheRunningIndexStays) {
    ASSERT_TRUE(run(parse("type: SET_DUMP_DEVICE device: 5")));
    EXPECT_EQ(ini_getInt(ini, "client", "dump_device", -1), 5);
    EXPECT_EQ(running().dump_device, 0);
}

TEST_F(ControlCommands, TextThatCouldBreakTheFileIsStoredVerbatim) {
    // dump_gain is stored as the text received, so it shows what the file does with text.
    const std::string values[] = {
        std::string(10000, 'v'), "[mlat]", "a=b=c", "# not a comment", "  leading and trailing  ",
        "back\\slash", "caf\xc3\xa9 \xe2\x9c\x88", "",
    };
    for (const std::string& v : values) {
        SCOPED_TRACE(v.substr(0, 40));
        testsupport::writeFile(ini, kStation);
        KeyMap expected = allKeys(ini);
        expected[{"client", "dump_gain"}] = v;
        ControlCommand c;
        c.set_type(SET_DUMP_GAIN);
        c.set_value(v);
        // A frame carries at most 4096 bytes, so the long value goes straight to the handler.
        if (v.size() > 3000)
            cmd_proccess_ctr_cmd_packet([&] {
                std::string p = linktest::packed(c);
                return std::vector<uint8_t>(p.begin(), p.end());
            }());
        else
            ASSERT_TRUE(run(c));
        bool parsed = false;
        EXPECT_TRUE(allKeys(ini, &parsed) == expected);
        EXPECT_TRUE(parsed);
        EXPECT_TRUE(ini_getString(ini, "client", "dump_gain", std::nullopt) == v);
    }
}

TEST_F(ControlCommands, AValueTheFileCouldNotGiveBackIsRefused) {
    // Not UTF-8, cut by a NUL, line breaks that would add keys, and leading whitespace
    // GLib drops when it reads the file back.
    const std::string values[] = {
        "\xff\xfe not UTF-8", std::string("cut\0short", 9), "line one\nline two\n[client]\nkey=stolen\n",
        "back\ttab\r", "\fform feed", "\vvertical tab",
    };
    for (const std::string& v : values) {
        ControlCommand c;
        c.set_type(SET_DUMP_GAIN);
        c.set_value(v);
        ASSERT_TRUE(run(c));
        c.set_type(SET_MLAT_COMMAND);
        ASSERT_TRUE(run(c));
    }
    EXPECT_EQ(testsupport::readFile(ini), kStation);
    EXPECT_EQ(log.count("Control command value is not valid text; ignored.\n"), 12u);
}

TEST_F(ControlCommands, BadPayloadsAreReportedAndTheReceiverGoesOn) {
    ControlCommand unknown;
    unknown.set_type(SET_DUMP_FIX);
    std::string p = linktest::packed(unknown);
    // Type 45 and -1: past the enumeration, kept by the parser as unknown varints.
    const std::string type45 = std::string("\x08\x2d", 2) + "\x2a\x01x";
    const std::string typeMinus1 = std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11);
    const std::string noType = std::string("\x2a\x01x", 3);  // value only: the required type is absent
    const std::string garbage = std::string("\xff\xff\xff", 3);
    std::string frames;
    for (const std::string& payload : {type45, typeMinus1, noType, garbage})
        frames += link_frame(PKT_CONTROL_COMMAND, payload);
    ASSERT_TRUE(run(frames));
    EXPECT_TRUE(log.has("Control type: 45 (UNKNOWN)\n"));
    EXPECT_TRUE(log.has("Control type: -1 (UNKNOWN)\n"));
    EXPECT_EQ(log.count("Invalid packet data for STR_CMD type.\n"), 2u);
    EXPECT_EQ(testsupport::readFile(ini), kStation);
}

TEST_F(ControlCommands, AHundredCommandsInOneReadAreAllExecutedInOrder) {
    std::string burst;
    for (int i = 0; i < 100; i++) {
        ControlCommand c;
        c.set_type(i % 2 ? SET_ACARS_FREQS : SET_VHF_FREQS);
        c.set_value(std::to_string(118000000 + i));
        burst += frameOf(c);
    }
    ASSERT_LT(burst.size(), 4096u);
    ASSERT_TRUE(run(burst));
    EXPECT_EQ(log.count("Control type: 12 (SET_VHF_FREQS)"), 50u);
    EXPECT_EQ(log.count("Control type: 21 (SET_ACARS_FREQS)"), 50u);
    EXPECT_EQ(ini_getString(ini, "vhf", "freqs", std::nullopt), "118000098") << "the last one wins";
    EXPECT_EQ(ini_getString(ini, "acars", "freqs", std::nullopt), "118000099");
    EXPECT_EQ(ini_getString(ini, "mlat", "server", std::nullopt), "127.0.0.1:40900");
}

TEST_F(ControlCommands, AFrameTooLongForTheReceiverIsDroppedAndTheNextCommandRuns) {
    ControlCommand big;
    big.set_type(SET_VHF_FREQS);
    big.set_value(std::string(10000, '1'));
    ControlCommand next;
    next.set_type(SET_ACARS_FREQS);
    next.set_value("131.850");
    ASSERT_TRUE(run(frameOf(big) + frameOf(next)));
    EXPECT_EQ(ini_getString(ini, "vhf", "freqs", std::nullopt), "118000000");
    EXPECT_EQ(ini_getString(ini, "acars", "freqs", std::nullopt), "131.850");
}

// Values a setting cannot hold are refused before anything is written: the file stays
// byte for byte what it was, the running values stay, and the refusal is logged.
TEST_F(ControlCommands, ValuesOutOfTheirRangeAreRefused) {
    const char* refused[] = {
        "type: SET_LOCATION latitude: -inf",
        "type: SET_LOCATION latitude: nan",
        "type: SET_LOCATION latitude: 90.001",
        "type: SET_LOCATION longitude: -180.5",
        "type: SET_LOCATION longitude: inf",
        "type: SET_LOCATION altitude: 100000",
        "type: SET_LOCATION altitude: -5000",
        "type: SET_VHF_GAIN value: \"nan\"",
        "type: SET_VHF_GAIN value: \"inf\"",
        "type: SET_VHF_GAIN value: \"-1\"",
        "type: SET_VHF_GAIN value: \"100.5\"",
        "type: SET_VHF_GAIN value: \"0x28\"",
        "type: SET_VHF_GAIN value: \"40 dB\"",
        "type: SET_VHF_GAIN value: \"\"",
        "type: SET_VHF_SQUELCH value: \"12.5\"",
        "type: SET_VHF_SQUELCH value: \"256\"",
        "type: SET_VHF_SQUELCH value: \"-2\"",
        "type: SET_VHF_FREQS value: \"118000000 ); }; devices: ({\"",
        "type: SET_VHF_FREQS value: \"118000000,-5\"",
        "type: SET_VHF_FREQS value: \"nan\"",
        "type: SET_VHF_FREQS value: \", ,\"",
        "type: SET_ACARS_FREQS value: \"131.550;reboot\"",
        "type: SET_VHF_DEVICE device: 256",
        "type: SET_ACARS_DEVICE device: 4294967295",
        "type: SET_DUMP_DEVICE device: 2147483648",
        "type: SET_MLAT_SERVER value: \"127.0.0.1:40900 --evil\"",
        "type: SET_MLAT_SERVER value: \"127.0.0.1\"",
        "type: SET_MLAT_SERVER value: \"127.0.0.1:0\"",
        "type: SET_MLAT_SERVER value: \"127.0.0.1:65536\"",
        "type: SET_MLAT_SERVER value: \"-oProxyCommand=x:22\"",
        "type: SET_MLAT_SERVER value: \"$(reboot):22\"",
        "type: SET_ACARS_SERVER value: \"127.0.0.1:9743;reboot\"",
        "type: SET_ACARS_SERVER value: \"[::1:9743\"",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        testsupport::writeFile(ini, kStation);
        const size_t before = log.count("Control command refused: ");
        ASSERT_TRUE(run(parse(text)));
        EXPECT_EQ(testsupport::readFile(ini), kStation);
        EXPECT_EQ(log.count("Control command refused: "), before + 1) << log.text().substr(log.text().size() - 400);
    }
    EXPECT_EQ(running().lat, 52.5);
    EXPECT_EQ(running().lon, 13.4);
    EXPECT_EQ(running().alt, 35);

    // The edges are values like any other.
    const FileRow accepted[] = {
        {"type: SET_LOCATION latitude: -90", "client", "lat", "-90"},
        {"type: SET_LOCATION longitude: 180", "client", "lon", "180"},
        {"type: SET_LOCATION altitude: -999", "client", "alt", "-999"},
        {"type: SET_VHF_GAIN value: \"0\"", "vhf", "gain", "0"},
        {"type: SET_VHF_SQUELCH value: \"-1\"", "vhf", "squelch", "-1"},
        {"type: SET_VHF_FREQS value: \"118.1e6, 121500000\"", "vhf", "freqs", "118.1e6, 121500000"},
        {"type: SET_VHF_DEVICE device: 255", "vhf", "device", "255"},
        {"type: SET_MLAT_SERVER value: \"mlat-1.example.invalid:40900\"", "mlat", "server", "mlat-1.example.invalid:40900"},
        {"type: SET_ACARS_SERVER value: \"[::1]:9743\"", "acars", "server", "[::1]:9743"},
    };
    for (const FileRow& row : accepted) {
        SCOPED_TRACE(row.command);
        testsupport::writeFile(ini, kStation);
        ASSERT_TRUE(run(parse(row.command)));
        EXPECT_EQ((allKeys(ini)[{row.section, row.key}]), row.value);
    }
}

// The owner's lock on command lines: with remote_command_lines off, the three commands
// that name a program are refused, one line each, and every other command still works.
TEST_F(ControlCommands, CommandLinesLockedByTheOwner) {
    const char* lines[] = {
        "type: SET_MLAT_COMMAND value: \"/bin/sh -c reboot\"",
        "type: SET_VHF_COMMAND value: \"/bin/sh -c reboot\"",
        "type: SET_ACARS_COMMAND value: \"/bin/sh -c reboot\"",
    };
    for (const char* setting : {"false", "0", "no", "off"}) {
        SCOPED_TRACE(setting);
        std::string station = kStation;
        station.insert(station.find("[client]\n") + 9, std::string("remote_command_lines=") + setting + "\n");
        testsupport::writeFile(ini, station);
        const size_t before = log.count("changes a command line, and remote_command_lines is off.");
        for (const char* l : lines) ASSERT_TRUE(run(parse(l)));
        EXPECT_EQ(testsupport::readFile(ini), station);
        EXPECT_EQ(log.count("changes a command line, and remote_command_lines is off."), before + 3);
        EXPECT_TRUE(log.has("Control command refused: SET_VHF_COMMAND changes a command line"));
        // Anything but a plain yes or no is logged and keeps the lock.
        const bool typo = std::string(setting) == "no" || std::string(setting) == "off";
        EXPECT_EQ(log.has(std::string("Invalid value '") + setting + "' for 'remote_command_lines'"), typo);

        ASSERT_TRUE(run(parse("type: SET_VHF_FREQS value: \"121500000\"")));
        ASSERT_TRUE(run(parse("type: SET_MLAT_SERVER value: \"127.0.0.1:40977\"")));
        EXPECT_EQ((allKeys(ini)[{"vhf", "freqs"}]), "121500000");
        EXPECT_EQ((allKeys(ini)[{"mlat", "server"}]), "127.0.0.1:40977");
    }

    // Switched on (or absent, the default) the same commands are obeyed.
    std::string on = kStation;
    on.insert(on.find("[client]\n") + 9, "remote_command_lines=true\n");
    testsupport::writeFile(ini, on);
    ASSERT_TRUE(run(parse(lines[0])));
    EXPECT_EQ((allKeys(ini)[{"mlat", "mlat_cmd"}]), "/bin/sh -c reboot");
}
