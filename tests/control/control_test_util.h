// Helpers for the control-command and status tests: every key of a configuration file,
// and a link whose receiver thread executes commands written by the test.
#pragma once

#include <glib.h>

#include <map>
#include <string>
#include <utility>

#include "control/commands.h"
#include "test_link_util.h"

namespace controltest {

using KeyMap = std::map<std::pair<std::string, std::string>, std::string>;

// Every (section, key) of the file with its unescaped value (raw: as the file holds it,
// so that a value that does not unescape still shows a change); empty when the file does
// not parse.
inline KeyMap allKeys(const std::string& path, bool* parsed = nullptr, bool raw = false) {
    KeyMap out;
    GKeyFile* kf = g_key_file_new();
    GError* err = nullptr;
    bool ok = g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &err);
    if (parsed) *parsed = ok;
    if (err) g_error_free(err);
    if (ok) {
        gsize ng = 0;
        gchar** groups = g_key_file_get_groups(kf, &ng);
        for (gsize g = 0; g < ng; g++) {
            gsize nk = 0;
            gchar** keys = g_key_file_get_keys(kf, groups[g], &nk, nullptr);
            for (gsize k = 0; k < nk; k++) {
                gchar* v = raw ? g_key_file_get_value(kf, groups[g], keys[k], nullptr)
                               : g_key_file_get_string(kf, groups[g], keys[k], nullptr);
                out[{groups[g], keys[k]}] = v ? v : "<unreadable>";
                g_free(v);
            }
            g_strfreev(keys);
        }
        g_strfreev(groups);
    }
    g_key_file_free(kf);
    return out;
}

inline std::string frameOf(const ControlCommand& c) {
    return link_frame(PKT_CONTROL_COMMAND, linktest::packed(c));
}

inline bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

// The link up on one end of a socket pair, its receiver thread running with the real
// command handler; the test writes frames on the other end.
class CommandLinkTest : public linktest::LinkTest {
protected:
    void SetUp() override {
        linktest::LinkTest::SetUp();
        link_setControlCommandHandler(cmd_executeControlCommand);
        // GLib creates its key-file locks on first use with atomics ThreadSanitizer does
        // not see; the daemon reads its file before any thread starts, and so does this.
        ini_getInt(ini, "client", "debug_level", 0);
        peer = adoptPair(1);
        receiver = std::make_unique<linktest::Receiver>();
    }
    void TearDown() override {
        receiver.reset();
        close(peer);
        linktest::LinkTest::TearDown();
    }
    // Sends the frames, then a CTR_OTHER marker, and waits until the receiver has
    // executed the marker (so every command before it is done).
    bool run(const std::string& frames, int ms = 10000) {
        ControlCommand marker;
        marker.set_type(CTR_OTHER);
        const size_t before = log.count("Control type: 0 (CTR_OTHER)");
        if (!sendAll(peer, frames + frameOf(marker))) return false;
        return testsupport::waitFor([&] { return log.count("Control type: 0 (CTR_OTHER)") > before; },
                                    std::chrono::milliseconds(ms));
    }
    bool run(const ControlCommand& c) { return run(frameOf(c)); }

    linktest::LogCapture log{7};
    int peer = -1;
    std::unique_ptr<linktest::Receiver> receiver;
};

}  // namespace controltest
