// The validity of one tracked field: which source set its value, when, and when the
// value goes stale and expires; and the rule that takes or refuses an update. Below
// both the tracker (track.cpp) and the position decoder (position.cpp), which merge
// into the same records.
#pragma once

#include <cstdint>

#include "modes/modes_message.h"

// Bookkeeping of one tracked field; times are wall-clock milliseconds.
// (The intervals and the source share one word: the intervals are seconds to minutes,
// and 32 bytes instead of 40 per field keep more of a busy table in cache.)
struct DataValidity {
    uint32_t stale_interval = 60000;         // 0 means 60000
    uint32_t expire_interval : 24 = 70000;   // 0 means 70000
    DataSource source : 8 = DS_INVALID;      // DS_INVALID: no valid value
    uint64_t updated = 0;
    uint64_t stale = 0;
    uint64_t expires = 0;
};
static_assert(sizeof(DataValidity) == 32, "one field's bookkeeping is half a cache line");

// Valid: set and not expired at `now`. Fresh: not stale at `now`.
inline bool trackDataValid(const DataValidity& v, uint64_t now) {
    return v.source != DS_INVALID && now < v.expires;
}
inline bool trackDataFresh(const DataValidity& v, uint64_t now) {
    return v.source != DS_INVALID && now < v.stale;
}

// Accepts an update from source `source` at `now` into `v` (and then the caller stores
// the value), or refuses it: older than the current value, or from a worse source while
// the current value is still fresh.
inline bool acceptFieldUpdate(DataValidity* v, DataSource source, uint64_t now) {
    if (now < v->updated) return false;
    if (source < v->source && now < v->stale) return false;
    v->source = source;
    v->updated = now;
    v->stale = now + (v->stale_interval ? v->stale_interval : 60000);
    v->expires = now + (v->expire_interval ? v->expire_interval : 70000);
    return true;
}

// > 0 when a is the better of the two at `now`, < 0 when b is, else by update time.
inline int compareFreshness(const DataValidity& a, const DataValidity& b, uint64_t now) {
    if (now < a.stale && a.source > b.source) return 1;
    if (now < b.stale && a.source < b.source) return -1;
    if (a.updated > b.updated) return 1;
    if (a.updated < b.updated) return -1;
    return 0;
}
