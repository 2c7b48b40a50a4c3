/*
 * Keeps a set of recently added values in two open-addressing hash tables held in the shared
 * decoder state. Additions go to the active table only, while a test searches both. When the flip
 * time comes, the expiry clears the older table and makes it the active one, so values still being
 * added carry over and the others vanish one flip later. addressFilterInit has to run first, since
 * it empties both tables and sets the active pointer.
 */
#include "modes/addr_filter.h"

#include <chrono>
#include <cstdio>

#include "modes/decoder_state.h"

namespace {

// Only the low three bytes are hashed, so an address with and without ICAO_FILTER_ADSB_NT starts
// at the same slot; comparing full values keeps the two apart.
uint32_t filterHash(uint32_t value) {
    uint32_t h = 0;
    for (int i = 0; i < 3; ++i) {
        h += (value >> (8 * i)) & 0xFF;
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    return h & (ICAO_FILTER_SIZE - 1);
}

void clearTable(uint32_t* t) {
    for (int i = 0; i < ICAO_FILTER_SIZE; ++i) t[i] = ICAO_FILTER_EMPTY;
}

int& usedOf(ModesState& st, const uint32_t* t) {
    return t == st.icao_filter_a ? st.icao_filter_used_a : st.icao_filter_used_b;
}

// An empty slot ends the search because entries are not removed singly: no gap can lie between a
// value's hash slot and its place.
bool probe(const uint32_t* t, uint32_t value) {
    uint32_t h = filterHash(value);
    for (int n = 0; n < ICAO_FILTER_MAX_PROBE; ++n) {
        uint32_t slot = t[(h + n) & (ICAO_FILTER_SIZE - 1)];
        if (slot == value) return true;
        if (slot == ICAO_FILTER_EMPTY) return false;
    }
    return false;
}

}  // namespace

void addressFilterInit() {
    ModesState& st = modesState();
    clearTable(st.icao_filter_a);
    clearTable(st.icao_filter_b);
    st.icao_filter_active = st.icao_filter_a;
    // Zero makes the first expiry flip at once.
    st.icao_filter_next_flip = 0;
    st.icao_filter_used_a = st.icao_filter_used_b = 0;
    st.icao_filter_dropped = st.icao_filter_unreported = 0;
    st.icao_filter_next_report = 0;
}

void addressFilterAdd(uint32_t value) {
    ModesState& st = modesState();
    uint32_t* t = st.icao_filter_active;
    int& used = usedOf(st, t);
    uint32_t h = filterHash(value);
    for (int n = 0; n < ICAO_FILTER_MAX_PROBE; ++n, h = (h + 1) & (ICAO_FILTER_SIZE - 1)) {
        if (t[h] == value) return;
        if (t[h] == ICAO_FILTER_EMPTY) {
            // Checked after the duplicate test, so a full table drops new values but does not
            // count a repeated one as dropped.
            if (used >= ICAO_FILTER_MAX_FILL) break;
            t[h] = value;
            ++used;
            return;
        }
    }
    ++st.icao_filter_dropped;
    ++st.icao_filter_unreported;
}

int addressFilterTest(uint32_t value) {
    const ModesState& st = modesState();
    if (probe(st.icao_filter_a, value)) return 1;
    return probe(st.icao_filter_b, value) ? 1 : 0;
}

void addressFilterExpire(uint64_t now) {
    ModesState& st = modesState();
    // A clock stepped back by more than the interval must not silence the report.
    if (st.icao_filter_unreported &&
        (now >= st.icao_filter_next_report || st.icao_filter_next_report - now > ICAO_FILTER_REPORT_MS)) {
        std::fprintf(stderr, "ICAO hash table full, increase ICAO_FILTER_SIZE (%llu addresses not stored)\n",
                     static_cast<unsigned long long>(st.icao_filter_unreported));
        st.icao_filter_unreported = 0;
        st.icao_filter_next_report = now + ICAO_FILTER_REPORT_MS;
    }
    if (now < st.icao_filter_next_flip) return;
    uint32_t* inactive = (st.icao_filter_active == st.icao_filter_a) ? st.icao_filter_b : st.icao_filter_a;
    // Emptied before it takes over; the table filled until now stays searchable until the next
    // flip.
    clearTable(inactive);
    usedOf(st, inactive) = 0;
    st.icao_filter_active = inactive;
    st.icao_filter_next_flip = now + ICAO_FILTER_FLIP_MS;
}

uint64_t addressFilterDropped() { return modesState().icao_filter_dropped; }

void addressFilterExpire() {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    addressFilterExpire(static_cast<uint64_t>(now));
}
