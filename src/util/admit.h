// Admission of local clients, shared by every local TCP service (the outputs and
// inputs, KXLN, the station page): the connection limits, the reserve of descriptors
// that keeps the feed link, the state files and the page working while clients flood
// in, and the count of clients refused.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct ClientLimits {
    unsigned max_clients = 64;      // clients of one service at once
    unsigned max_per_address = 16;  // of those, from one address
};

// Descriptors a new client of a stream service (outputs, inputs, KXLN) must leave
// free, and the smaller reserve of the station page: a flood of stream clients stops
// well before the page, and the page before the link and the state files.
constexpr int kAdmitFdReserve = 64;
constexpr int kAdmitPageFdReserve = 16;

enum class AdmitResult { Admitted, ServiceFull, AddressFull, NoDescriptors };

// Raises the soft descriptor limit to the hard one (once, at start); returns the soft
// limit now in force.
long admit_raiseFdLimit();

// fd is a socket just accepted. The kernel hands out the lowest free number, so every
// number below it is taken: a number this close to the limit means the reserve is gone.
bool admit_descriptorsLow(int fd, int reserve = kAdmitFdReserve);

// The verdict for a client accepted as fd while the service has serviceClients and the
// client's address addressClients (both without the new one).
AdmitResult admit_check(int fd, unsigned serviceClients, unsigned addressClients, const ClientLimits& limits,
                        int reserve = kAdmitFdReserve);

// Counts a refused client of the service (a short name such as "raw_out") and logs it,
// at most one line a minute. nowMs: monotonic.
void admit_countRefusal(const char* service, AdmitResult why, const std::string& peer, const ClientLimits& limits,
                        uint64_t nowMs);
// Logs the refusals counted since the last line once a minute has passed.
void admit_flushLog(uint64_t nowMs);

// Makes the service's refusal count exist at 0 before its first refusal, so a scrape
// shows it from the start; called when the service starts listening.
void admit_registerService(const char* service);

// Refused clients since start, per service.
std::map<std::string, uint64_t> admit_refusedByService();
uint64_t admit_refusedTotal();

// The peer address of a connected socket as text ("" when unknown).
std::string admit_peerAddress(int fd);

void admit_resetForTests();
