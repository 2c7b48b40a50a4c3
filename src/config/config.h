// The settings record and the access to the configuration file.
//
// FeederConfig is filled once by velmor_loadConfig before any thread starts; later only
// control commands change fields, and always together with the file (through the
// setters). Every module reaches the one record through feeder_config().
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "util/file_replace.h"

// Settings handed to the decoder, tracker and local network modules (they keep their own
// runtime copies; main passes these on once the file has been read).
struct DecoderSettings {
    int dump_fix = 0;               // CRC repair setting (0 off, 1 single bit, ...)
    int fix_errors = 0;             // message repair switch
    int net = 0;                    // local network services switch
    int net_only = 0;               // network-input-only switch (1 in raw/Beast mode)
    int64_t net_heartbeat_ms = 0;   // heartbeat interval of local outputs
    int net_output_flush_size = 0;  // output flush size threshold, bytes
    int64_t net_output_flush_ms = 0;
    int quiet = 0;                   // decoder quiet switch (dump_quiet)
    int64_t json_interval_ms = 0;    // state-file interval
    int json_location_accuracy = 0;  // receiver position included in the receiver file
    double maxRange = 0;             // maximum decoding range, metres
    std::string json_dir;            // state-file directory ("" = none)
    std::string net_input_raw_ports;
    std::string net_output_raw_ports;
    std::string net_output_sbs_ports;
    std::string net_input_beast_ports;
    std::string net_output_beast_ports;
    int forward_mlat = 0;        // forward frames to the Beast outputs
    int mlat_raw_timestamp = 0;  // raw output with the "@" timestamp form
    int mode_ac = 0;             // Mode A/C decoding (dump_mode_ac)
    int use_gnss = 0;            // report geometric altitudes
    int max_aircraft = 10000;    // bound of the aircraft table ([client] max_aircraft)
    double fUserLat = 0;         // decoder copy of the station position
    double fUserLon = 0;
    int userLocationValid = 0;
    std::string net_bind_address;  // "" = all interfaces; "127.0.0.1" with dump_closed
};

// What a fresh install still lacks. A missing source holds the start: the daemon says
// what to set and waits for a reload. A missing position is only said (the feed runs
// without it).
struct ConfigGaps {
    bool decoder_program = false;   // local mode, no dumpkx_cmd (and none installed)
    bool source = false;            // network mode without a complete source
    std::string source_missing;     // which keys, e.g. "external_host, external_port"
    bool position = false;          // lat and lon both 0 (or refused)
    bool holdsStart() const { return decoder_program || source; }
};

// Defaults and bounds that more than the loader needs (the whole-file check, `--status`).
inline constexpr int kConfigDefaultFeedPort = 33755;      // [server] a_port
inline constexpr int kConfigDefaultExternalPort = 30005;  // [network] external_port
inline constexpr const char* kConfigDefaultPidFile = "/var/run/skyvane/skyvane.pid";  // [client] pid
// [client] lat and lon: east of 180 counts on from Greenwich all the way round.
inline constexpr double kConfigLatitudeMin = -90, kConfigLatitudeMax = 90;
inline constexpr double kConfigLongitudeMin = -180, kConfigLongitudeMax = 360;

struct FeederConfig {
    // Process
    std::string config_file = "/etc/skyvane.ini";
    uint64_t build_number = 0;  // 14 digits: past 32 bits
    std::string version = "1.0.10";
    // --wait-for-config: a configuration that lacks its source (or decoder program)
    // holds the start and waits for a reload instead of ending the process.
    int wait_for_config = 0;

    // Logging
    int disable_log = 0;
    int debug_level = 0;               // effective level
    int cmdline_debug_level = -1;      // value given on the command line
    int debug_level_from_cmdline = 0;  // 1 when --debug-level was given (not re-read at run time)
    std::optional<std::string> debug_filter;
    std::optional<std::string> log_file;

    // Aggregator link
    std::string a_host;  // feed server host name
    int a_port = 0;
    int tls = 0;          // TLS to the feed server ([server] tls)
    std::string tls_ca;   // trusted CAs for it; "" = the system store
    std::string tls_pin;  // SHA-256 of its public key, lower-case hex; "" = none
    std::string key;  // sharing key ("" = none yet)
    double lat = 0;   // station position used for uploads
    double lon = 0;
    int alt = -999;
    std::optional<std::string> sn;  // serial-number override

    // Data source
    int source_mode = 0;                       // 0 local decoder, 1 external raw, 2 external Beast
    std::optional<std::string> external_host;  // as configured
    std::string external_host_ip;              // resolved dotted text (at most 99 chars)
    int external_port = kConfigDefaultExternalPort;
    std::optional<std::string> network_proto;  // [network] mode as written
    int network_mode = 0;
    int dump_device = -1;  // device index, -1 = none
    int device_from_cmdline = 0;
    std::optional<std::string> dumpkx_cmd;
    int send_beast_config = 1;
    int source_silence_limit = 300;  // [network] seconds without data before the source is replaced; 0 off

    // Decoder process settings
    double dump_gain = -10;  // -10 = not set
    int dump_agc = 0;
    int dump_fix = 1;
    int dump_mode_ac = 1;
    int dump_quiet = 1;
    int dump_closed = 0;
    int use_gnss = 1;
    int dump978_port = 28380;
    std::optional<std::string> dump978_soapy_params;

    // Port lists as configured
    std::string beast_input_port = "32004";
    std::string intern_port = "32008";
    std::string beast_output_port = "32457";
    std::string raw_output_port = "32458";
    std::string sbs_output_port = "32459";
    // Connection limits of every local TCP service: clients at once, and from one address.
    int max_clients = 64;
    int max_clients_per_address = 16;
    std::string json_dir = "/dev/shm/";
    std::string pid_file = kConfigDefaultPidFile;

    // RF survey (rtl_power)
    std::optional<std::string> rtlpower_cmd;
    std::string rfsurvey_url;
    std::string rfsurvey_file = "/tmp/survey.csv";
    std::string rfsurvey_samplerate = "2M";
    double rfsurvey_gain = 0;
    int rfsurvey_dongle = 0;

    // ACARS
    std::optional<std::string> acars_pid;
    std::optional<std::string> acars_cmd;
    std::string acars_server;
    int acars_device = 1;
    std::string acars_freqs = "131.550";
    int autostart_acars = 0;

    // KXLN channel
    int kxln_port = 32088;
    int kxln_closed = 0;  // [client] kxln_closed: listen on 127.0.0.1 only
    std::string xorkey;

    // LEDs (logged only)
    int led_active = 0;

    // Serial dongle
    std::optional<std::string> serial_device;
    int old_firmware = 0;
    int serial_speed = 921600;
    int attenuator = 0;
    int biast = 0;

    // VHF section present at load time (its loader owns the rest)
    int vhf_present = 0;

    // Settings handed to the decoder / network modules.
    DecoderSettings decoder;

    // What the configuration still lacks.
    ConfigGaps gaps;
};

// The one settings record of the process.
FeederConfig& feeder_config();
// Held by a thread that changes a field after start-up (a control command, a new
// sharing key) and by readers of such fields on other threads.
std::mutex& feeder_config_mutex();

// ---- Configuration file access -------------------------------------------------------
// Every getter parses the whole file anew (keeping comments) and reads one key; every
// setter loads the file (created with a single "\n" when missing), sets the key and
// writes the whole file back. Setters return 1 on success, 0 on failure.

// Text: the value as written (an empty value stays empty); a missing key gives the
// default (nullopt when there is none); a file that cannot be loaded gives the default.
std::optional<std::string> ini_getString(const std::string& path, const char* section, const char* key,
                                         const std::optional<std::string>& def);
// Slot form: the slot's previous text is released first, then receives the result.
void ini_getString(std::optional<std::string>& slot, const std::string& path, const char* section,
                   const char* key, const std::optional<std::string>& def);
// Typed values are read strictly: a whole number (in range), one of the boolean words
// true, false, 1, 0, a finite decimal number in the C form. A value that is not is
// refused with one line "file:line: [section] key = 'value' why; using default" (once
// per version of the file, however often the getter runs) and the default is used.
int ini_getInt(const std::string& path, const char* section, const char* key, int def);
int ini_getBool(const std::string& path, const char* section, const char* key, int def);
double ini_getDouble(const std::string& path, const char* section, const char* key, double def);
// The station position in [client]: a latitude from -90 to 90, a longitude from -180 to 360
// (east of 180 counts from Greenwich eastwards all the way round; the decoder folds it back).
double ini_getLatitude(const std::string& path, const char* key, double def);
double ini_getLongitude(const std::string& path, const char* key, double def);

// The checks behind the getters, without a log line: nullopt when the text is good
// (its value in *out), else why not, as the getters say it ("is not a whole number").
std::optional<std::string> config_parseInt(const std::string& text, long long min, long long max, int* out);
std::optional<std::string> config_parseBool(const std::string& text, int* out);
std::optional<std::string> config_parseDouble(const std::string& text, double min, double max, double* out);
inline constexpr const char* kConfigNotAPort = "is not a port (a whole number from 1 to 65535)";
inline constexpr const char* kConfigNotAPortList =
    "is not a list of ports (each 1 to 65535, separated by commas or spaces)";
// The line a refused value gets (line 0: none known).
std::string config_valueWarning(const std::string& path, int line, const char* section, const char* key,
                                const std::string& value, const std::string& why, const std::string& used);
// The same for a value the start refuses outright; its line ends with kConfigStopsStart.
inline constexpr const char* kConfigStopsStart = "; the daemon does not start until it is fixed";
std::string config_valueRefusal(const std::string& path, int line, const char* section, const char* key,
                                const std::string& value, const std::string& why);
// The line of the text that gives the key its value (the last one); 0 when none does.
int config_lineOfKey(const std::string& text, const char* section, const char* key);
// The text without surrounding blanks, tabs and carriage returns.
std::string config_trimmed(const std::string& text);
// Every complaint a load of this file text would make: its faulty lines, and each typed
// setting whose value the getters refuse, in the getters' words.
std::vector<std::string> config_checkText(const std::string& path, const std::string& text);
// The gaps of a configuration file text (an unreadable text counts as empty, as the
// daemon then runs on its defaults).
ConfigGaps config_gapsInText(const std::string& text);
// For each gap, one line naming it and the command or key that fills it, for the file
// at configPath (commands carry --config when it is not the default file).
std::vector<std::string> config_gapAdvice(const ConfigGaps& gaps, const std::string& configPath);
// The same for the log, after the decoder notice (app_logMissingDecoderProgram), which
// already says that the decoder program is missing: its line names only the file and
// the other way, so the journal says each fact once.
std::vector<std::string> config_gapAdviceAfterNotice(const ConfigGaps& gaps, const std::string& configPath);
// Forgets what was said about the file, so that a reload says it again.
void config_forgetWarnings();
// Logs line about the file's text unless it was said for this version of the file
// already; the getters then do not say it again.
void config_reportOnce(const std::string& path, const std::string& text, const std::string& line);
// One line "file:line: 'text' ..." for each line of the text that is neither blank, a
// # comment, a [section] nor a key=value line inside a section (such a line stops the
// whole file from being read).
std::vector<std::string> config_checkLines(const std::string& path, const std::string& text);
int ini_hasGroup(const std::string& path, const char* section);
// A TCP/UDP port setting: a missing key gives the default; a value that is not a whole
// number from 1 to 65535 is refused with one log line naming the key, and the default
// is used (a bad value would otherwise wrap to another port).
int ini_getPort(const std::string& path, const char* section, const char* key, int def);
// A whole-number setting from min to max (min >= 0): a missing key gives the default; a
// value that is not a number or is out of range is refused with one log line naming
// the key, and the default is used.
int ini_getIntInRange(const std::string& path, const char* section, const char* key, int def, int min, int max);
// 1 when the text is a whole decimal number from 1 to 65535 (surrounding blanks allowed).
bool config_isValidPort(const std::string& text, int* port = nullptr);
// A list of listening ports (entries separated by commas or spaces). Empty or "0" means
// no listener and is kept; a list with any entry that is not a valid port is refused as
// a whole with one log line naming the key, and the default list is used, so a typo never
// leaves a service on half its ports or on a port nobody asked for.
std::string ini_getPortList(const std::string& path, const char* section, const char* key, const std::string& def);
// 1 when the list is empty, "0", or only valid ports separated by commas or spaces.
bool config_isValidPortList(const std::string& text);
// A text value is stored only when it reads back exactly as written: valid UTF-8
// without control characters (no NUL, line break, tab, form feed...). Anything else is
// refused with one log line naming the key, and the file is left alone (returns 0).
int ini_setString(const std::string& path, const char* section, const char* key, const std::string& value);
int ini_setInt(const std::string& path, const char* section, const char* key, int value);
// A NaN or an infinity is refused the same way: no reader takes it back as a number.
int ini_setDouble(const std::string& path, const char* section, const char* key, double value);
// The test ini_setString applies: true when the text can be stored and read back unchanged.
bool config_isStorableText(const std::string& value);
// The stricter form of a text that identifies the station (the sharing key, the station
// serial): one value wherever it is copied, written as it reads. Valid UTF-8 without
// control or line-break characters, no blank at either end, and no backslash (the
// configuration file's escape character: a key stored with one reads differently in the
// file than it does to the daemon).
bool config_isPlainValue(const std::string& value);
// Why a text is not plain, for the line that refuses it ("" when it is plain).
std::string config_plainValueFault(const std::string& value);

// The file operations a setter's rewrite goes through; tests replace some of them to
// inject failures (an empty member keeps the real operation).
using ConfigFileOps = FileReplaceOps;
void config_setFileOpsForTests(ConfigFileOps ops);

// The file a path names once every symbolic link is followed (the path itself when it
// cannot be resolved): what a rewrite replaces, and what the setters report.
std::string config_realPath(const std::string& path);

// The whole file, or nullopt (errno set) when it cannot be read.
std::optional<std::string> config_readText(const std::string& path);

// 1 when stat() of the path succeeds.
int sys_fileExists(const std::string& path);

// Resolves host to a dotted IPv4 text (the last IPv4 result that is not 0.0.0.0).
// Returns 0 on success, non-zero on failure ("getaddrinfo: %s\n" on standard error).
int sys_resolveIPv4(const std::string& host, std::string& out);
// C form for callers with a buffer of at least 16 bytes.
int sys_resolveIPv4(const char* host, char* out, size_t outSize);

// Reads the command line and the configuration file into feeder_config(); prints the
// banner. Informational options exit 0, fatal problems exit 1.
void velmor_loadConfig(int argc, char** argv);

// The work of velmor_loadConfig without the exit: returns -1 when the process goes on,
// otherwise the status it must exit with (0 after informational options, 1 on errors).
int config_load(FeederConfig& cfg, int argc, char** argv);

// Sections read by loaders of later modules. main registers them before
// velmor_loadConfig runs; each is called at its place in the reading order.
enum class ConfigSection { Asterix, Vhf, Mlat, Dump978, Serial };
using ConfigSectionLoader = std::function<void(FeederConfig&)>;
void config_setSectionLoader(ConfigSection section, ConfigSectionLoader loader);

// Default program path: the first candidate that exists
// (nullopt when none does).
std::optional<std::string> config_firstExisting(std::initializer_list<const char*> candidates);
