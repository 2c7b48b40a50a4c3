// The outputs module: local consumers of what the selector picks, the KXLN channel
// (this header) and the ASTERIX CAT021 output (asterix.h). It owns their sockets,
// clients and settings, and reads nothing but the selection's queues and values (src/select).
//
// The KXLN sentence channel: a local TCP service on which up to ten displays receive one
// $PTA sentence per aircraft update the selector queues on kxln_queue. Every message
// (and the $VER greeting) is XOR-scrambled with the xorkey setting, Base64-encoded and
// ended by the two bytes "~*". Clients only listen; what they send is discarded.
#pragma once

#include <cstdint>
#include <ctime>
#include <forward_list>
#include <string>

#include "select/flight_queue.h"

constexpr int kKxlnSlots = 10;

// ---- sentences (pure) ----------------------------------------------------------------
// byte i = text byte i XOR key byte (i mod key length), over the text's full length.
// An empty key leaves the text as it is (the channel then runs unscrambled).
std::string kxln_xorText(const std::string& text, const std::string& key);
// The $PTA sentence of an item, with `when` as its local time; empty when the item has
// neither an address nor any of the sentence's values.
std::string kxln_sentence(const FlightItem& item, time_t when);
// "$VER," and the program's version stamp.
std::string kxln_greeting();
// Wire form of one message: Base64 of the scrambled bytes, then "~*".
std::string kxln_wireForm(const std::string& text, const std::string& key);

// ---- the channel ----------------------------------------------------------------------
// Marks every slot free (start-up).
void kxln_initSlots();
// Builds, scrambles, encodes and sends one sentence to one client (bounded by the
// channel's per-client time budget); returns 1.
int kxln_sendKXLNPacket(int sock, const FlightItem& item);

// One sender pass: sends the items (newest first) to every client that has had its
// greeting. A client that cannot take the whole batch within the per-client budget is
// dropped. Items older than 60 s are sent after a warning. Returns the clients served.
int kxln_sendBatch(const std::forward_list<FlightItem>& items, uint64_t nowMs, time_t when);

// Thread bodies. The acceptor joins the handlers it started before it ends.
void kxln_threadWaitNewKXLN();
void kxln_threadhandlerKXLNData(int sock);
void kxln_threadSendDataKXLN();

// Clients that hold a slot, and those of them that have had their greeting.
int kxln_activeClients();
int kxln_greetedClients();
// The port the acceptor listens on (0 until it listens, or after a bind failure).
int kxln_listeningPort();

// Tests only: the time one batch may spend on one client (default 1000 ms), and the
// port and key the threads use instead of the configuration's.
void kxln_setClientBudgetForTests(int ms);
void kxln_setSettingsForTests(int port, const std::string& key);
