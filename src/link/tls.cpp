// TLS sessions of the aggregator link, on OpenSSL. Every socket operation of a session
// goes through a small BIO of our own that sends with MSG_NOSIGNAL and never waits, so
// a session can neither raise SIGPIPE nor block a caller that holds the link's locks.
#include "link/link_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "log/log.h"
#include "util/tcp.h"

namespace linktls {

namespace {

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { tls_release(s); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// What the BIO keeps. Its count is plain on purpose: reads and writes both update it,
// only from inside a call into the session, so two threads in one session at once are
// a data race here that the thread sanitizer sees (it cannot look inside OpenSSL).
struct SocketBio {
    int fd = -1;
    uint64_t bytesMoved = 0;  // both ways, TLS records included
};

SocketBio& socketOf(BIO* b) { return *static_cast<SocketBio*>(BIO_get_data(b)); }

int bioWrite(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    SocketBio& sb = socketOf(b);
    ssize_t r = send(sb.fd, data, (size_t)len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
        return -1;
    }
    sb.bytesMoved += (uint64_t)r;
    return (int)r;
}

int bioRead(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    SocketBio& sb = socketOf(b);
    ssize_t r = recv(sb.fd, data, (size_t)len, MSG_DONTWAIT);
    if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
        return -1;
    }
    sb.bytesMoved += (uint64_t)r;
    return (int)r;
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
    BIO_set_data(b, new SocketBio);
    BIO_set_init(b, 1);
    return 1;
}

int bioDestroy(BIO* b) {
    delete static_cast<SocketBio*>(BIO_get_data(b));
    BIO_set_data(b, nullptr);
    return 1;
}

const BIO_METHOD* socketMethod() {
    static BIO_METHOD* m = [] {
        BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "skyvane link socket");
        if (bm) {
            BIO_meth_set_write(bm, bioWrite);
            BIO_meth_set_read(bm, bioRead);
            BIO_meth_set_ctrl(bm, bioCtrl);
            BIO_meth_set_create(bm, bioCreate);
            BIO_meth_set_destroy(bm, bioDestroy);
        }
        return bm;
    }();
    return m;
}

// The reason of the first queued OpenSSL error, and the queue cleared.
std::string takeError(const char* none) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return none;
    const char* reason = ERR_reason_error_string(e);
    if (reason) return reason;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

bool isIpLiteral(const std::string& host) {
    unsigned char addr[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// Lower-case hex of the SHA-256 of the certificate's SubjectPublicKeyInfo (DER).
std::string publicKeyPin(X509* cert) {
    unsigned char* der = nullptr;
    int len = cert ? i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der) : -1;
    if (len <= 0) return std::string();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    int ok = EVP_Digest(der, (size_t)len, md, &mdLen, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    if (!ok) return std::string();
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < mdLen; i++) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

CtxPtr clientContext(const TlsSettings& settings) {
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        log_info("TLS: cannot set up a session (%s).\n", takeError("out of memory").c_str());
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // Without renegotiation a write never has to read, and a read never has to write
    // a handshake the sender is in the middle of.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (settings.caFile.empty()) {
        if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
            log_message(LogPriority::Warning, "TLS: cannot load the system's trusted CAs (%s).\n",
                        takeError("unknown error").c_str());
            return nullptr;
        }
    } else if (SSL_CTX_load_verify_locations(ctx.get(), settings.caFile.c_str(), nullptr) != 1) {
        log_message(LogPriority::Warning, "TLS: cannot load the CA file %s (%s; tls_ca in [server]).\n",
                    settings.caFile.c_str(), takeError("unknown error").c_str());
        return nullptr;
    }
    return ctx;
}

// A handshake that ended without a certificate verdict: a server that is not speaking
// TLS (a plain one reads our hello as data and answers with its own bytes, or closes),
// or a TLS server that refused the session with an alert.
TlsRefusal notTlsOrRefused(unsigned long e) {
    if (e == 0) return TlsRefusal::NotTls;
    switch (ERR_GET_REASON(e)) {
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_RECORD_LENGTH_MISMATCH:
        case SSL_R_HTTP_REQUEST:
        case SSL_R_HTTPS_PROXY_REQUEST:
        case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        case SSL_R_UNEXPECTED_MESSAGE:
        case SSL_R_UNEXPECTED_RECORD:
        case SSL_R_BAD_PACKET_LENGTH: return TlsRefusal::NotTls;
        default: return TlsRefusal::Other;
    }
}

// Logged at warning priority: each of these is a setting to mend, not a lost connection.
TlsRefusal logHandshakeFailure(SSL* ssl, const std::string& host, const TlsSettings& settings) {
    const long v = SSL_get_verify_result(ssl);
    const char* why = X509_verify_cert_error_string(v);
    TlsRefusal refusal = TlsRefusal::Other;
    switch (v) {
        case X509_V_OK: {
            unsigned long e = ERR_peek_error();
            refusal = notTlsOrRefused(e);
            const std::string reason = takeError("the connection was closed");
            if (refusal == TlsRefusal::NotTls)
                log_message(LogPriority::Warning,
                            "TLS: handshake with the feed server failed (%s); is it serving TLS? (tls=true in "
                            "[server])\n",
                            reason.c_str());
            else
                log_message(LogPriority::Warning, "TLS: the feed server refused the session (%s).\n", reason.c_str());
            return refusal;
        }
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            refusal = TlsRefusal::Name;
            log_message(LogPriority::Warning,
                        "TLS: the feed server's certificate is not valid for %s (%s; check a_host in [server]).\n",
                        host.c_str(), why);
            break;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
            refusal = TlsRefusal::Ca;
            log_message(LogPriority::Warning,
                        "TLS: the feed server's certificate is not signed by a CA trusted here (%s; trusted: %s, "
                        "tls_ca in [server]).\n",
                        why, settings.caFile.empty() ? "the system store" : settings.caFile.c_str());
            break;
        default:
            log_message(LogPriority::Warning, "TLS: the feed server's certificate was refused (%s).\n", why);
            break;
    }
    ERR_clear_error();
    return refusal;
}

TlsResult ioResult(SSL* ssl, int r) {
    if (r > 0) return {TlsIo::Done, (size_t)r};
    switch (SSL_get_error(ssl, r)) {
        case SSL_ERROR_WANT_READ: return {TlsIo::WantRead, 0};
        case SSL_ERROR_WANT_WRITE: return {TlsIo::WantWrite, 0};
        case SSL_ERROR_ZERO_RETURN: return {TlsIo::Closed, 0};
        default:
            // A broken session must not try to send close_notify later. The error stays
            // queued for the caller to report or clear.
            SSL_set_quiet_shutdown(ssl, 1);
            return {TlsIo::Failed, 0};
    }
}

}  // namespace

ssl_st* tls_connect(int fd, const std::string& host, const TlsSettings& settings, int timeoutMs,
                    TlsRefusal* refusal) {
    TlsRefusal ignored;
    TlsRefusal& why = refusal ? *refusal : ignored;
    why = TlsRefusal::None;
    ERR_clear_error();
    CtxPtr ctx = clientContext(settings);
    if (!ctx) {
        why = TlsRefusal::Ca;
        return nullptr;
    }
    SslPtr ssl(SSL_new(ctx.get()));
    BIO* bio = socketMethod() ? BIO_new(socketMethod()) : nullptr;
    if (!ssl || !bio) {
        BIO_free(bio);
        log_info("TLS: cannot set up a session (%s).\n", takeError("out of memory").c_str());
        return nullptr;
    }
    socketOf(bio).fd = fd;
    SSL_set_bio(ssl.get(), bio, bio);

    // A name that cannot be set would go unchecked: refuse the connection instead.
    bool named;
    if (isIpLiteral(host)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
    } else {
        // The name must be in the SAN: a subject CN naming the host is not enough.
        SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        named = !host.empty() && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 &&
                SSL_set1_host(ssl.get(), host.c_str()) == 1;
    }
    if (!named) {
        why = TlsRefusal::Name;
        log_info("TLS: cannot check the feed server's certificate against '%s' (%s).\n", host.c_str(),
                 takeError("not a host name").c_str());
        return nullptr;
    }
    SSL_set_connect_state(ssl.get());

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        ERR_clear_error();
        TlsResult r = ioResult(ssl.get(), SSL_do_handshake(ssl.get()));
        if (r.what == TlsIo::Done) break;
        if (r.what != TlsIo::WantRead && r.what != TlsIo::WantWrite) {
            why = logHandshakeFailure(ssl.get(), host, settings);
            return nullptr;
        }
        TcpWait w = tcp_waitReady(fd, r.what == TlsIo::WantRead ? POLLIN : POLLOUT, deadline);
        if (w == TcpWait::Stopped) return nullptr;
        if (w == TcpWait::TimedOut) {
            why = TlsRefusal::Timeout;
            log_message(LogPriority::Warning,
                        "TLS: no handshake with the feed server within %d s; is it serving TLS? (tls=true in "
                        "[server])\n",
                        (timeoutMs + 999) / 1000);
            SSL_set_quiet_shutdown(ssl.get(), 1);
            return nullptr;
        }
    }

    const std::string pin = publicKeyPin(SSL_get0_peer_certificate(ssl.get()));
    // Once per connection, at the level an owner sees: what was agreed and the pin to
    // put in tls_pin.
    log_message(LogPriority::Info, "TLS: protocol %s, cipher %s, the feed server's public key pin is %s.\n",
                SSL_get_version(ssl.get()), SSL_get_cipher_name(ssl.get()), pin.c_str());
    if (!settings.pin.empty() && pin != settings.pin) {
        why = TlsRefusal::Pin;
        log_message(LogPriority::Warning,
                    "TLS: the feed server's public key does not match tls_pin in [server] (its pin is %s).\n",
                    pin.c_str());
        return nullptr;
    }
    log_info("TLS on: the feed server's certificate for %s is valid.\n", host.c_str());
    if (!settings.pin.empty()) log_info("TLS: the feed server's public key matches tls_pin.\n");
    return ssl.release();
}

void tls_release(ssl_st* ssl) {
    if (!ssl) return;
    ERR_clear_error();
    if (SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
}

TlsResult tls_read(ssl_st* ssl, uint8_t* buf, size_t len) {
    ERR_clear_error();
    TlsResult r = ioResult(ssl, SSL_read(ssl, buf, (int)std::min<size_t>(len, 1 << 30)));
    ERR_clear_error();
    return r;
}

TlsResult tls_write(ssl_st* ssl, const uint8_t* buf, size_t len) {
    ERR_clear_error();
    TlsResult r = ioResult(ssl, SSL_write(ssl, buf, (int)std::min<size_t>(len, 1 << 30)));
    ERR_clear_error();
    return r;
}

bool tls_pending(ssl_st* ssl) { return SSL_has_pending(ssl) == 1; }

}  // namespace linktls
