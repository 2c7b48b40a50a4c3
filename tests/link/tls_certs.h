// Throw-away certificates for the TLS tests, made with the openssl command in a temporary
// folder: a CA, a server certificate it signed for "localhost", 127.0.0.1 and
// 127.77.0.2, one it signed for another name only, one it signed naming "localhost" in
// its subject's CN alone (no SAN), and a self-signed one for "localhost" and 127.0.0.1.
#pragma once

#include <string>

#include "test_support.h"

class TlsCerts {
public:
    struct Pair {
        std::string cert;
        std::string key;
    };

    TlsCerts() {
        ca_ = {dir_.file("ca.pem"), dir_.file("ca.key")};
        good_ = {dir_.file("good.pem"), dir_.file("good.key")};
        otherName_ = {dir_.file("other.pem"), dir_.file("other.key")};
        selfSigned_ = {dir_.file("self.pem"), dir_.file("self.key")};
        cnOnly_ = {dir_.file("cn-only.pem"), dir_.file("cn-only.key")};
        // 127.77.0.2: the feed server of the network-fault tests, in a namespace of its own.
        const std::string localSan = "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.77.0.2";
        ok_ = selfSignedCert(ca_, "/CN=Skyvane test CA", {"-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                                          "keyUsage=critical,keyCertSign,cRLSign"}) &&
              signedCert(good_, "/CN=localhost", localSan, 2) &&
              signedCert(otherName_, "/CN=other.invalid", "subjectAltName=DNS:other.invalid", 3) &&
              signedCert(cnOnly_, "/CN=localhost", "", 4) &&
              selfSignedCert(selfSigned_, "/CN=localhost", {"-addext", localSan});
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    const std::string& caFile() const { return ca_.cert; }
    const Pair& good() const { return good_; }
    const Pair& otherName() const { return otherName_; }
    const Pair& selfSigned() const { return selfSigned_; }
    const Pair& cnOnly() const { return cnOnly_; }

    // The pin of a certificate's public key, printed as an owner would make it.
    std::string pin(const Pair& p) const {
        auto r = testsupport::run({"/bin/sh", "-c",
                                   "/usr/bin/openssl x509 -in '" + p.cert +
                                       "' -pubkey -noout | /usr/bin/openssl pkey -pubin -outform der | sha256sum"});
        return r.status == 0 ? r.out.substr(0, r.out.find(' ')) : std::string();
    }

private:
    bool openssl(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/openssl");
        auto r = testsupport::run(args);
        if (r.status != 0) error_ += "openssl " + args[1] + ": " + r.err;
        return r.status == 0;
    }
    bool selfSignedCert(const Pair& p, const std::string& subject, std::vector<std::string> extra) {
        std::vector<std::string> args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                         "-nodes", "-keyout", p.key, "-out", p.cert, "-days", "2", "-subj", subject};
        args.insert(args.end(), extra.begin(), extra.end());
        return openssl(args);
    }
    bool signedCert(const Pair& p, const std::string& subject, const std::string& san, int serial) {
        const std::string csr = p.cert + ".csr", ext = p.cert + ".ext";
        testsupport::writeFile(ext, san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        return openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", p.key, "-out", csr, "-subj", subject}) &&
               openssl({"x509", "-req", "-in", csr, "-CA", ca_.cert, "-CAkey", ca_.key, "-set_serial",
                        std::to_string(serial), "-days", "2", "-extfile", ext, "-out", p.cert});
    }

    testsupport::TempDir dir_;
    Pair ca_, good_, otherName_, selfSigned_, cnOnly_;
    bool ok_ = false;
    std::string error_;
};
