// The survey upload stand-in: a throw-away certificate for 127.0.0.1 and the HTTPS
// server with Digest authentication (survey_server.py), on a port picked here.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "skyvane_build.h"
#include "test_support.h"

class SurveyServer {
public:
    // Starts the server for one user and password; ok() says whether it listens.
    SurveyServer(const std::string& user, const std::string& password) : port_(testsupport::freePort()) {
        cert_ = dir_.file("cert.pem");
        std::string key = dir_.file("key.pem");
        auto r = testsupport::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert_, "-days",
                                   "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        if (r.status != 0) {
            error_ = "openssl: " + r.err;
            return;
        }
        testsupport::writeFile(dir_.file("password"), password);
        process_ = std::make_unique<testsupport::Process>(std::vector<std::string>{
            "/usr/bin/python3", std::string(SKYVANE_SOURCE_DIR) + "/tests/companions/survey_server.py", "--port",
            std::to_string(port_), "--cert", cert_, "--key", key, "--user", user, "--password-file",
            dir_.file("password"), "--out", dir_.path()});
        if (!says("listening 127.0.0.1:")) error_ = "server did not start: " + process_->err();
    }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::string url(const std::string& path = "/upload_rtlpower.php") const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The certificate the client must trust (self-signed: it is its own CA).
    const std::string& caFile() const { return cert_; }
    std::string log() const { return process_ ? process_->out() : std::string(); }
    bool says(const std::string& text, int ms = 8000) const {
        return testsupport::waitFor([&] { return log().find(text) != std::string::npos; },
                                    std::chrono::milliseconds(ms));
    }
    // Body of the n-th accepted upload (1-based), if there was one.
    std::optional<std::string> upload(int n) const {
        return testsupport::tryReadFile(dir_.file("upload-" + std::to_string(n) + ".bin"));
    }

private:
    testsupport::TempDir dir_;
    int port_;
    std::string cert_;
    std::string error_;
    std::unique_ptr<testsupport::Process> process_;
};
