// Thin socket layer. Every operation that fails leaves a readable reason in
// sock_lastError() so callers can put it into their own message.
#pragma once

#include <cstddef>
#include <sys/types.h>

// The text of the latest failure (at most 255 characters).
const char* sock_lastError();

int sock_createTcp(int family);
int sock_setNonBlock(int socket);
int sock_setSendBuffer(int socket, int bytes);
// Blocking connect to the first address of host that answers; the socket or -1.
int sock_connectTcp(const char* host, const char* port);
// Opens up to max listening sockets for the port (all local addresses when bindHost
// is null or empty); the number opened, or -1 when none could be.
int sock_listenTcp(const char* port, const char* bindHost, int* sockets, int max);
int sock_accept(int listener);
// Writes until everything is out; -1 on an error.
ssize_t sock_writeAll(int socket, const void* data, size_t length);
