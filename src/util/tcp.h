// TCP helpers for outgoing connections: keep-alive, a connect that never blocks the
// caller, and a name lookup with a deadline. Each call that can wait also watches the
// stop flag, so a signal ends the process within a fraction of a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

struct addrinfo;

// Keep-alive probes after 60 s of silence, then every 10 s; six unanswered ones drop
// the connection, so a peer that lost power is found in about two minutes.
constexpr int kTcpKeepIdleSec = 60;
constexpr int kTcpKeepIntervalSec = 10;
constexpr int kTcpKeepCount = 6;
// 0 on success, -1 when an option could not be set.
int tcp_setKeepAlive(int fd);
// The same with probes of the caller's own (a KXLN display is given longer).
int tcp_setKeepAlive(int fd, int idleSec, int intervalSec, int count);

// For a connected socket that is read and written blocking (the link, a KXLN client):
// receive and send time-outs of `seconds`, so a peer that stops reading or writing holds
// the thread no longer; each that cannot be set is said in one line. Also sets
// SO_REUSEADDR, as both always have.
void tcp_setIoTimeouts(int fd, int seconds);

// Starts a non-blocking connect to a numeric IPv4 or IPv6 address. Returns the socket
// (non-blocking, close-on-exec, keep-alive on), or -1 with the reason in *error.
int tcp_connectStart(const std::string& address, int port, std::string* error);
enum class TcpConnect { Pending, Connected, Failed };
// Waits up to waitMs (0: just looks) for the connect started on fd to finish. On
// Failed, *error says why; the caller closes fd either way when it gives up.
TcpConnect tcp_connectPoll(int fd, int waitMs, std::string* error);
// Connects to the numeric address within timeoutMs, waking every 100 ms to look at
// the stop flag. Returns the connected (still non-blocking) socket, or -1.
int tcp_connectBounded(const std::string& address, int port, int timeoutMs, std::string* error);

// getaddrinfo that needs nothing beyond the resolver itself: the service, when given,
// must be a port number (never a name looked up in /etc/services), and a numeric host
// is taken as it is before the resolver is asked about a name. Same result and
// ownership of *res as getaddrinfo; hints->ai_flags gain only the numeric flags.
int tcp_lookup(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** res);

enum class TcpWait { Ready, TimedOut, Stopped };
// Waits until fd is ready for events (POLLIN, POLLOUT) or deadline passes, waking every
// 100 ms to look at the stop flag. An error on fd counts as ready: the next call on it
// reports the error.
TcpWait tcp_waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Name lookup: host name to a dotted IPv4 text; 0 on success, like sys_resolveIPv4.
using TcpResolver = std::function<int(const std::string& host, std::string& ipv4)>;
// Runs resolver on a helper thread and waits at most timeoutMs (and never past the
// stop flag) for its answer. Returns its result, or -1 when it took too long (the
// helper finishes on its own; its late answer is dropped).
int tcp_resolveBounded(const TcpResolver& resolver, const std::string& host, std::string& ipv4, int timeoutMs);
