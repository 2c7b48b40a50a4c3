// The aircraft table: one Aircraft per address heard, merged field by field from every
// accepted message, each field with its own validity. Every consumer (state files,
// upload selector, local outputs, KXLN) reads the records kept here.
//
// Threads. The table changes in modesUseMessage/trackApplyMessage (the thread that
// decodes: the main loop, or the serial reader) and in trackPeriodicWork (the main
// loop's background pass); both hold the table lock while they merge, insert, expire
// and remove. Every reader holds the same lock for the whole walk and keeps no
// Aircraft pointer or reference after releasing it (the record may be removed at the
// next periodic pass, and its memory taken by the next new aircraft):
//
//     track_forEach([&](const Aircraft& a) { ... copy what you need ... });
//
// or, for a walk that needs its own control flow,
//
//     {
//         TrackReadGuard guard;
//         for (const Aircraft* a = track_head(); a; a = a->next) { ... }
//     }
//
// Keep the work done under the lock short (copy fields out, format later): the decoder
// waits for it. Never call trackApplyMessage, modesUseMessage or trackPeriodicWork while
// holding the guard, and never take the guard inside the output handler, which already
// runs under the lock (the lock is not recursive). The pointer trackApplyMessage
// returns may be read by its caller until that thread's next tracker call, as long
// as the periodic work runs on the same thread (network input); in serial mode read
// through the output handler or under the guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "modes/aircraft.h"
#include "modes/modes_message.h"
#include "modes/track_periodic.h"
#include "modes/validity.h"

// Calls fn on every validity record of an aircraft.
void trackForEachValidity(Aircraft* a, const std::function<void(DataValidity&)>& fn);

// --- the decoding thread ---

// Counts the message, merges it, dumps it when dump_quiet is 0 and hands it to the
// local outputs.
void modesUseMessage(ModesMessage* mm);
// Merges one message; returns the aircraft, or nullptr (Mode A/C reply, address 0, or
// dropped by the reliability rule). Writes gs_selected, derived accuracy and the
// decoded position back into *mm.
Aircraft* trackApplyMessage(ModesMessage* mm);
// trackPeriodicWork(now): see track_periodic.h.

// Receiver of every message after merging, with its aircraft (or nullptr). The network
// module installs it before input starts; nullptr removes it. Called on the decoding
// thread with the table lock held: it may read the aircraft freely but must not take
// a TrackReadGuard or call into the tracker, and a lock it takes (the output lock) must
// never be held by anyone while calling into the tracker, or the two would deadlock.
using TrackOutputHandler = void (*)(const ModesMessage& mm, const Aircraft* a);
void track_setOutputHandler(TrackOutputHandler handler);

// --- readers (see the top of this file) ---

class TrackReadGuard {
public:
    TrackReadGuard();
    ~TrackReadGuard();
    TrackReadGuard(const TrackReadGuard&) = delete;
    TrackReadGuard& operator=(const TrackReadGuard&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};

// True while the calling thread holds a TrackReadGuard (for checks that nothing slow,
// such as writing a log line, happens under it).
bool track_guardHeldByThisThread();

// Newest aircraft first; hold a TrackReadGuard (single-threaded tools and tests may
// do without).
const Aircraft* track_head();
// The aircraft with this address (constant time), or nullptr; same rule.
const Aircraft* track_find(uint32_t addr);
// Takes the lock and calls fn on every aircraft, newest first.
void track_forEach(const std::function<void(const Aircraft&)>& fn);
// Number of aircraft in the table (takes the lock).
size_t track_count();

// The tracker clock: the reception time of the message being merged, or what the state
// file writer sets before it builds its files.
uint64_t track_now();
void track_setNow(uint64_t now);

// Mode A/C tables, indexed by the 12-bit Mode A index (decoding thread, or under the guard).
struct TrackModeAC {
    uint32_t count[4096] = {};
    uint32_t lastcount[4096] = {};
    uint32_t match[4096] = {};  // address, 0xFFFFFFFF for several, 0 for none
    uint32_t age[4096] = {};
};
const TrackModeAC& track_modeAC();
// 12-bit Mode A index of a hex-coded identity.
unsigned trackModeAIndex(unsigned hexcode);

// Frees every aircraft and clears the Mode A/C tables and timers (tests, tools).
void track_clear();

// The bound of the table (the max_aircraft setting). A new address that finds the table
// full replaces the least recently heard aircraft that is not yet reliable; when every
// aircraft is reliable, the new address is dropped. Both are counted here and reported
// in one log line per minute at most.
struct TrackTableStats {
    uint64_t evicted = 0;  // unreliable aircraft replaced by new addresses
    uint64_t dropped = 0;  // new addresses dropped (table full of reliable aircraft)
};
TrackTableStats track_tableStats();
