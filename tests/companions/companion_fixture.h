// Shared set-up of the companion tests: a configuration file of the test's own, the
// waits recorded instead of slept, the state-change reports counted, and stand-in
// programs written by the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "companions/companion.h"
#include "config/config.h"
#include "log/log.h"
#include "test_support.h"

class CompanionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = feeder_config();
        ini = dir.file("skyvane.ini");
        feeder_config().config_file = ini;
        companion_setSleeper([this](int s) {
            std::lock_guard<std::mutex> lk(mu_);
            sleeps.push_back(s);
        });
        companion_setMsSleeper([this](int ms) {
            std::lock_guard<std::mutex> lk(mu_);
            msSleeps.push_back(ms);
        });
        companion_setStateChangedHook([this] { ++reports; });
        log_setDebugLevel(5);
    }
    void TearDown() override {
        companion_setSleeper(nullptr);
        companion_setMsSleeper(nullptr);
        companion_setSpawner(nullptr);
        companion_setShellRunner(nullptr);
        companion_setStateChangedHook(nullptr);
        log_setDebugLevel(0);
        // Every stand-in this test started is gone when it ends.
        for (pid_t p : standIns()) {
            if (p > 1 && ::kill(p, 0) == 0) ::kill(p, SIGKILL);
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        feeder_config() = saved_;
    }

    // A stand-in companion: appends its arguments (one line) to NAME.args, writes its
    // pid (with or without a line end) to NAME.pid when asked, notes SIGTERM in
    // NAME.log and exits. It serves nothing.
    std::string standIn(const std::string& name, bool writePid = false, bool newline = true) {
        std::string path = dir.file(name + ".sh");
        // The trap comes first: once the arguments are written, SIGTERM is noted.
        std::string script = "#!/bin/sh\ntrap 'echo term >> " + dir.file(name + ".log") + "; exit 0' TERM\n";
        script += "echo \"$*\" >> " + dir.file(name + ".args") + "\n";
        if (writePid) script += std::string("printf '%d") + (newline ? "\\n" : "") + "' $$ > " + dir.file(name + ".pid") + "\n";
        script += "while true; do sleep 0.05; done\n";
        testsupport::writeFile(path, script);
        chmod(path.c_str(), 0755);
        return path;
    }
    std::vector<std::string> argsOf(const std::string& name) {
        return testsupport::readLines(dir.file(name + ".args"));
    }
    bool waitArgs(const std::string& name, size_t lines) {
        return testsupport::waitFor([&] { return argsOf(name).size() >= lines; }, std::chrono::seconds(5));
    }
    bool waitPidFile(const std::string& name) {
        return testsupport::waitFor(
            [&] {
                auto t = testsupport::tryReadFile(dir.file(name + ".pid"));
                return t && !t->empty();
            },
            std::chrono::seconds(5));
    }
    pid_t pidInFile(const std::string& name) {
        return static_cast<pid_t>(atoi(testsupport::readFile(dir.file(name + ".pid")).c_str()));
    }
    bool termed(const std::string& name) {
        return testsupport::waitFor([&] { return testsupport::fileExists(dir.file(name + ".log")); },
                                    std::chrono::seconds(5));
    }
    // Pids the test started (directly or through a shell); killed at the end if alive.
    std::vector<pid_t>& standIns() { return standIns_; }
    std::vector<int> takeSleeps() {
        std::lock_guard<std::mutex> lk(mu_);
        std::vector<int> s;
        s.swap(sleeps);
        return s;
    }

    testsupport::TempDir dir;
    std::string ini;
    std::vector<int> sleeps;
    std::vector<int> msSleeps;
    std::atomic<int> reports{0};

private:
    std::mutex mu_;
    std::vector<pid_t> standIns_;
    FeederConfig saved_;
};
