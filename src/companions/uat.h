// The UAT (978 MHz) intake: the UAT decoder program, run like every companion, and the
// reader of the JSON reports it serves on a local TCP port. Each accepted report goes
// to the report sink as one item marked is_978; the daemon points the sink at the
// upload queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "companions/companion.h"
#include "modes/flight_item.h"

// ---- Settings ------------------------------------------------------------------------

// The [dump978] settings this module keeps itself. The radio arguments and the port
// are read with the main configuration (FeederConfig::dump978_soapy_params and
// dump978_port) and taken from there at each start.
struct UatSettings {
    std::optional<std::string> cmd;  // dump978_cmd: program path and any fixed arguments
    int enabled = 0;                 // dump978_enabled: the reader runs when > 0
    int autostart = 0;               // autostart_dump978: started at start-up when 1
};

// Reads dump978_cmd, dump978_enabled and autostart_dump978 from the configuration file
// and returns the autostart value. Without dump978_cmd the default program is taken
// when it exists; without one, dump978_enabled defaults to 0.
int uat_loadUatConfig();
int uat_loadUatConfigFrom(const std::string& path, const char* defaultProgram = "/usr/bin/dump978-kx");
UatSettings uat_settings();
void uat_setSettings(const UatSettings& s);
int uat_enabled();    // dump978_enabled
int uat_autostart();  // autostart_dump978

// Registers the [dump978] section loader and the status file's UAT flag. main calls it
// once, before the configuration is read.
void uat_registerHooks();

// ---- The UAT decoder process ---------------------------------------------------------

// The argument vector: the words of the program setting, the words of the radio
// arguments, then "--json-port" and the port. Passed whole, however long.
std::vector<std::string> uat_buildCommand(const std::string& cmd, const std::string& soapyParams, int port);

int uat_check978Running();  // 1 while the recorded process runs; reaps and clears one that ended
void uat_start978();        // unless it runs; waits 3 s before checking the new process
void uat_stop978();         // SIGTERM, 2 s wait, then an immediate statistics report
void uat_restart978();      // stop if running, wait 3 s, start
pid_t uat_pid();            // the recorded process id, 0 when none
void uat_forgetProcess();   // drops the recorded id (start-up)

// ---- The report stream ---------------------------------------------------------------

// Cuts a byte stream into lines, however the reads happen to split it. A line ends at
// "\n" (a "\r" before it is dropped); a partial line waits for the rest. A line longer
// than the limit is dropped whole and the stream picks up again after its end.
class UatLineSplitter {
public:
    static constexpr size_t kDefaultMaxLine = 64 * 1024;
    explicit UatLineSplitter(size_t maxLine = kDefaultMaxLine) : maxLine_(maxLine) {}

    // Calls onLine for every complete, non-empty line in the chunk, in order. Returns
    // the number of over-long lines dropped during this call.
    size_t feed(const char* data, size_t n, const std::function<void(std::string_view)>& onLine);
    // Forgets a partial line (after the connection closed).
    void reset();
    size_t pending() const { return partial_.size(); }
    size_t droppedTotal() const { return droppedTotal_; }

private:
    size_t maxLine_;
    std::string partial_;
    bool discarding_ = false;  // inside an over-long line, up to its end
    size_t droppedTotal_ = 0;
};

// Where accepted reports go. main points it at the upload queue (upload_queuePush)
// before the reader starts; without a sink a report is parsed and dropped.
using UatReportSink = std::function<void(FlightItem item)>;
void uat_setReportSink(UatReportSink sink);

// Parses one report. Returns 1 when an item was queued, 0 when the report held no field
// to take (dropped silently), -1 when the text is not JSON ("Invalod JSON packet.").
int uat_store978data(const std::string& text);
// The parsing alone: fills the item (kind 5, timestamp nowMs, is_978) and returns the
// same codes, without queueing.
int uat_parseReport(std::string_view text, uint64_t nowMs, FlightItem& item);

// Counters of the intake since start, for tests and diagnostics.
struct UatCounters {
    uint64_t lines = 0;     // complete lines handed to the parser
    uint64_t queued = 0;    // items handed to the report sink
    uint64_t invalid = 0;   // lines that were not JSON
    uint64_t empty = 0;     // reports without a field to take
    uint64_t overlong = 0;  // lines dropped for their length
};
UatCounters uat_counters();

// The reader loop. The thread entry uses the configured port, the stop flag and the
// fixed pauses; tests shorten the pauses and pass their own stop test.
struct UatReaderOptions {
    int port = 28380;
    std::chrono::milliseconds settle{3000};  // after creating the socket, before connecting
    std::chrono::milliseconds retry{5000};   // after a failed connect or a closed connection
    std::chrono::milliseconds poll{40};      // longest wait for data before testing the stop flag
    std::function<bool()> stop;              // empty: the process stop flag
    size_t maxLine = UatLineSplitter::kDefaultMaxLine;
};
void uat_readerLoop(const UatReaderOptions& opt);

// Thread entry: reads the UAT decoder's reports on 127.0.0.1:dump978_port until the
// stop flag, reconnecting for ever.
void uat_velmor_ext978();
