// TLS for the aggregator link (not for other modules): the client handshake with its
// certificate, host name and key-pin checks, and the non-blocking reads and writes the
// receiver and the sender make on the session. The framing inside is the plain one.
//
// A session is used by one thread at a time: callers hold the link's tlsMutex around
// every call below that takes a session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/station_hints.h"

struct ssl_st;

namespace linktls {

struct TlsSettings {
    std::string caFile;  // trusted CAs; empty: the system store
    std::string pin;     // SHA-256 of the server's SubjectPublicKeyInfo, lower-case hex; empty: none
};

// Runs the client handshake on the connected socket fd for host (a name, checked and
// sent as SNI, or an IP literal, checked as an address), within timeoutMs and never
// past the stop flag. Returns the session, or nullptr once the reason is logged; a
// refusal sets *refusal (None when the handshake worked or was stopped).
ssl_st* tls_connect(int fd, const std::string& host, const TlsSettings& settings, int timeoutMs,
                    TlsRefusal* refusal = nullptr);

// Sends close_notify if the socket takes it at once, then frees the session.
void tls_release(ssl_st* ssl);

enum class TlsIo {
    Done,       // n bytes moved
    WantRead,   // try again once the socket is readable
    WantWrite,  // try again once the socket is writable
    Closed,     // the peer ended the session (close_notify or end of stream)
    Failed,     // the session is broken
};
struct TlsResult {
    TlsIo what = TlsIo::Failed;
    size_t n = 0;
};
TlsResult tls_read(ssl_st* ssl, uint8_t* buf, size_t len);
// May take fewer bytes than len (each whole record counts); call again for the rest.
TlsResult tls_write(ssl_st* ssl, const uint8_t* buf, size_t len);
// Decrypted bytes already held by the session, which a poll on the socket cannot see.
bool tls_pending(ssl_st* ssl);

}  // namespace linktls
