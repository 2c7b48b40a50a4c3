// A configuration text read the way the daemon's getters read the file, but without a
// word: `skyvane --status` reads the file of a running daemon and must show what that
// daemon uses, and must not repeat the daemon's complaints as its own log lines.
#pragma once

#include <cmath>
#include <memory>
#include <optional>
#include <string>

struct _GKeyFile;

class ConfigText {
public:
    ConfigText();  // an empty file: every setting at its default
    // A text that does not parse reads as an empty file; error() says why.
    explicit ConfigText(const std::string& text);
    bool parses() const { return parses_; }
    const std::string& error() const { return error_; }

    // The value as written; nullopt when the key is missing.
    std::optional<std::string> text(const char* section, const char* key) const;
    std::string text(const char* section, const char* key, const std::string& def) const;
    // Typed values: a value the getters would refuse gives the default, as there.
    double number(const char* section, const char* key, double def, double min = -HUGE_VAL,
                  double max = HUGE_VAL) const;
    int port(const char* section, const char* key, int def) const;
    bool boolean(const char* section, const char* key, bool def) const;
    bool hasGroup(const char* section) const;

    // The settings whose defaults the loader fills in, with the same defaults and bounds.
    double latitude() const;      // [client] lat
    double longitude() const;     // [client] lon
    int feedPort() const;         // [server] a_port
    int externalPort() const;     // [network] external_port, as configured
    std::string pidFile() const;  // [client] pid
    std::string jsonDir() const;  // [client] json_dir

private:
    struct Free {
        void operator()(_GKeyFile* kf) const;
    };
    std::unique_ptr<_GKeyFile, Free> kf_;
    bool parses_ = true;
    std::string error_;
};
