#include "modes/track.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "log/log.h"
#include "modes/decode.h"
#include "modes/mode_ac.h"
#include "modes/position.h"
#include "modes/stats.h"

namespace {

// Address -> record, owning the records. The records live in chunks that never move
// (a pointer to a record stays good until it is removed) and are known by number. The
// index is open addressing with linear probing over 4-byte slots: the record's number
// plus one in the low `bits_` bits (the table has 2^bits_ slots and fewer records than
// that), the low bits of the address's hash above it as a tag, and the record's own
// address, on the line every merge reads anyway, settles a matching tag. So at 10,000
// aircraft the index takes 64 KiB and stays mostly in a small board's cache, where
// slots of an address and a pointer (16 bytes, at most half full) took 512 KiB and
// cost a miss on nearly every lookup. Freed numbers are taken again first, so the
// chunks grow with the most aircraft ever held at once, not with those ever seen.
class AircraftIndex {
public:
    AircraftIndex() { rehash(kMinBits); }

    Aircraft* find(uint32_t addr) const {
        if (addr == 0) return nullptr;  // never tracked
        const uint32_t h = hash(addr);
        const uint32_t want = tagOf(h);
        for (size_t i = h >> shift_;; i = (i + 1) & mask_) {
            const uint32_t s = slots_[i];
            if (s == 0) return nullptr;
            if ((s & ~idmask_) == want) {
                Aircraft* a = record((s & idmask_) - 1);
                if (a->addr == addr) return a;
            }
        }
    }

    // A fresh record for an address that is not present yet (and is not 0).
    Aircraft* create(uint32_t addr) {
        if ((used_ + 1) * 4 > slots_.size() * 3) rehash(bits_ + 1);
        uint32_t id;
        if (!free_.empty()) {
            id = free_.back();  // cleared when it was given up
            free_.pop_back();
        } else {
            // A chunk's records are built one by one as they are taken, so the lines
            // (and pages) of the ones not yet needed stay untouched.
            id = made_++;
            if (id / kChunk == chunks_.size()) chunks_.push_back(std::make_unique_for_overwrite<Storage[]>(kChunk));
            std::construct_at(record(id));
        }
        Aircraft* a = record(id);
        a->addr = addr;
        place(hash(addr), id);
        ++used_;
        return a;
    }

    // Forgets the address; its record is cleared for the next new aircraft.
    void erase(uint32_t addr) {
        if (addr == 0) return;
        const uint32_t h = hash(addr);
        size_t i = h >> shift_;
        for (;; i = (i + 1) & mask_) {
            const uint32_t s = slots_[i];
            if (s == 0) return;
            if ((s & ~idmask_) == tagOf(h) && record((s & idmask_) - 1)->addr == addr) break;
        }
        const uint32_t id = (slots_[i] & idmask_) - 1;
        Aircraft* a = record(id);
        std::destroy_at(a);
        std::construct_at(a);
        free_.push_back(id);
        slots_[i] = 0;
        --used_;
        // Shift later members of the probe run back so that no lookup stops early.
        for (size_t j = (i + 1) & mask_; slots_[j]; j = (j + 1) & mask_) {
            const size_t k = homeOfSlot(slots_[j]);
            const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (stays) continue;
            slots_[i] = slots_[j];
            slots_[j] = 0;
            i = j;
        }
    }

    size_t size() const { return used_; }

    ~AircraftIndex() { destroyRecords(); }
    AircraftIndex(const AircraftIndex&) = delete;
    AircraftIndex& operator=(const AircraftIndex&) = delete;

    void clear() {
        destroyRecords();
        chunks_.clear();
        free_.clear();
        used_ = 0;
        slots_.clear();
        rehash(kMinBits);
    }

private:
    static constexpr int kMinBits = 10;     // 1,024 slots
    static constexpr uint32_t kChunk = 64;  // records per chunk (151 KiB)

    static uint32_t hash(uint32_t addr) { return addr * 2654435761u; }
    // The hash bits below the home position, moved up above the record number.
    uint32_t tagOf(uint32_t h) const { return h << bits_; }

    struct Storage {
        alignas(Aircraft) unsigned char bytes[sizeof(Aircraft)];
    };

    Aircraft* record(uint32_t id) const {
        return std::launder(reinterpret_cast<Aircraft*>(chunks_[id / kChunk][id % kChunk].bytes));
    }
    void destroyRecords() {
        for (uint32_t id = 0; id < made_; ++id) std::destroy_at(record(id));
        made_ = 0;
    }
    size_t homeOfSlot(uint32_t s) const { return hash(record((s & idmask_) - 1)->addr) >> shift_; }

    void place(uint32_t h, uint32_t id) {
        size_t i = h >> shift_;
        while (slots_[i]) i = (i + 1) & mask_;
        slots_[i] = tagOf(h) | (id + 1);
    }

    // At most three quarters full, so the numbers (below the most records ever held at
    // once) stay below the number of slots and fit their bits.
    void rehash(int bits) {
        std::vector<uint32_t> old = std::move(slots_);
        const uint32_t old_idmask = idmask_;
        bits_ = bits;
        slots_.assign(size_t{1} << bits, 0);
        mask_ = slots_.size() - 1;
        shift_ = 32 - bits;
        idmask_ = static_cast<uint32_t>(mask_);
        for (uint32_t s : old) {
            if (!s) continue;
            const uint32_t id = (s & old_idmask) - 1;
            place(hash(record(id)->addr), id);
        }
    }

    std::vector<uint32_t> slots_;
    std::vector<std::unique_ptr<Storage[]>> chunks_;
    uint32_t made_ = 0;  // records built so far: numbers below it (live or cleared)
    std::vector<uint32_t> free_;  // numbers of cleared records, the next taken last
    size_t used_ = 0;
    size_t mask_ = 0;
    uint32_t idmask_ = 0;
    int bits_ = 0;
    int shift_ = 0;
};

// Everything the tracker keeps, in one place. The list gives walkers the newest-first
// order; the index owns the records and finds them by address in constant time.
uint64_t shortestExpiry();

struct TrackerState {
    std::mutex lock;
    AircraftIndex index;
    Aircraft* head = nullptr;
    std::atomic<uint64_t> now{0};
    uint64_t next_periodic = 0;
    TrackModeAC modeac;
    std::atomic<TrackOutputHandler> output{nullptr};
    uint64_t shortest_expiry = shortestExpiry();

    // Aircraft not yet reliable, least recently heard first: the candidates for
    // replacement when the table is full.
    Aircraft* unreliable_oldest = nullptr;
    Aircraft* unreliable_newest = nullptr;
    // Table-full accounting: totals, and what the next report line will say.
    TrackTableStats table_stats;
    uint64_t report_evicted = 0;
    uint64_t report_dropped = 0;
    uint64_t next_report = 0;
};

// A table-full report taken under the lock and logged after it is released.
struct FullReport {
    bool due = false;
    uint64_t evicted = 0;
    uint64_t dropped = 0;
    int limit = 0;
};

constexpr uint64_t kFullReportIntervalMs = 60000;

TrackerState& state() {
    static TrackerState st;
    return st;
}

template <typename F>
void eachValidity(Aircraft* a, F&& fn) {
    for (DataValidity* v :
         {&a->callsign_valid,     &a->alt_baro_valid,         &a->alt_geom_valid,
          &a->geom_delta_valid,   &a->gs_valid,               &a->ias_valid,
          &a->tas_valid,          &a->mach_valid,             &a->track_valid,
          &a->track_rate_valid,   &a->roll_valid,             &a->mag_heading_valid,
          &a->true_heading_valid, &a->baro_rate_valid,        &a->geom_rate_valid,
          &a->squawk_valid,       &a->emergency_valid,        &a->airground_valid,
          &a->nav_qnh_valid,      &a->nav_altitude_mcp_valid, &a->nav_altitude_fms_valid,
          &a->nav_altitude_src_valid, &a->nav_heading_valid,  &a->nav_modes_valid,
          &a->cpr_odd_valid,      &a->cpr_even_valid,         &a->position_valid,
          &a->nic_a_valid,        &a->nic_c_valid,            &a->nic_baro_valid,
          &a->nac_p_valid,        &a->nac_v_valid,            &a->sil_valid,
          &a->gva_valid,          &a->sda_valid,              &a->mrar_source_valid,
          &a->wind_valid,         &a->pressure_valid,         &a->temperature_valid,
          &a->turbulence_valid,   &a->humidity_valid}) {
        fn(*v);
    }
}

template <typename T>
bool updateField(DataValidity* v, T* field, const T& value, DataSource source, uint64_t now) {
    if (!acceptFieldUpdate(v, source, now)) return false;
    *field = value;
    return true;
}

int toFeet(int value, AltitudeUnit unit) {
    if (unit == ALT_METERS) return static_cast<int>(value / 0.3048);
    return value;
}

// Validity of a value derived from two others: as good as the worse, as new as the newer.
void combineValidity(DataValidity* to, const DataValidity& from1, const DataValidity& from2) {
    if (from1.source == DS_INVALID) {
        *to = from2;
        return;
    }
    if (from2.source == DS_INVALID) {
        *to = from1;
        return;
    }
    to->source = from1.source < from2.source ? from1.source : from2.source;
    to->updated = from1.updated > from2.updated ? from1.updated : from2.updated;
    to->stale = from1.stale < from2.stale ? from1.stale : from2.stale;
    to->expires = from1.expires < from2.expires ? from1.expires : from2.expires;
}

int* versionFor(Aircraft* a, DataSource source) {
    switch (source) {
    case DS_ADSB: return &a->adsb_version;
    case DS_ADSR: return &a->adsr_version;
    case DS_TISB: return &a->tisb_version;
    default: return nullptr;
    }
}

// Old transponders send no accuracy fields; their position type code implies them.
void deriveVersion0Accuracy(ModesMessage* mm) {
    if (!mm->accuracy.nac_p_valid) {
        int nacp = -1;
        switch (mm->metype) {
        case 0: case 8: case 18: case 22: nacp = 0; break;
        case 5: case 9: case 20: nacp = 11; break;
        case 6: case 10: case 21: nacp = 10; break;
        case 7: case 11: nacp = 8; break;
        case 12: nacp = 7; break;
        case 13: nacp = 6; break;
        case 14: nacp = 5; break;
        case 15: nacp = 4; break;
        case 16: case 17: nacp = 1; break;
        default: break;
        }
        if (nacp >= 0) {
            mm->accuracy.nac_p = static_cast<unsigned>(nacp);
            mm->accuracy.nac_p_valid = 1;
        }
    }
    if (mm->accuracy.sil_type == modes::SIL_INVALID) {
        const unsigned t = mm->metype;
        if ((t >= 5 && t <= 17) || t == 20 || t == 21) {
            mm->accuracy.sil = 2;
            mm->accuracy.sil_type = modes::SIL_UNKNOWN;
        } else if (t == 0 || t == 18 || t == 22) {
            mm->accuracy.sil = 0;
            mm->accuracy.sil_type = modes::SIL_UNKNOWN;
        }
    }
}

void unreliableUnlink(TrackerState& st, Aircraft* a) {
    if (a->unreliable_prev)
        a->unreliable_prev->unreliable_next = a->unreliable_next;
    else if (st.unreliable_oldest == a)
        st.unreliable_oldest = a->unreliable_next;
    if (a->unreliable_next)
        a->unreliable_next->unreliable_prev = a->unreliable_prev;
    else if (st.unreliable_newest == a)
        st.unreliable_newest = a->unreliable_prev;
    a->unreliable_prev = a->unreliable_next = nullptr;
}

void unreliableAppend(TrackerState& st, Aircraft* a) {
    a->unreliable_prev = st.unreliable_newest;
    a->unreliable_next = nullptr;
    if (st.unreliable_newest)
        st.unreliable_newest->unreliable_next = a;
    else
        st.unreliable_oldest = a;
    st.unreliable_newest = a;
}

// Unlinks the aircraft everywhere and frees it, counting it like any ended track.
void removeAircraft(TrackerState& st, Aircraft* a) {
    ReceiverStats& s = stats_current();
    if (a->messages == 1) s.single_message_aircraft++;
    if (!a->reliable) {
        s.tracks_unreliable++;
        unreliableUnlink(st, a);
    }
    if (a->prev)
        a->prev->next = a->next;
    else
        st.head = a->next;
    if (a->next) a->next->prev = a->prev;
    st.index.erase(a->addr);  // clears it for reuse
}

// Sets the report up when something was counted and the last line is a minute old.
void takeFullReport(TrackerState& st, uint64_t now, FullReport* report) {
    if (!report || (st.report_evicted == 0 && st.report_dropped == 0)) return;
    // A clock stepped back by more than the interval must not silence the report.
    if (now < st.next_report && st.next_report - now <= kFullReportIntervalMs) return;
    report->due = true;
    report->evicted = st.report_evicted;
    report->dropped = st.report_dropped;
    report->limit = modesSettings().max_aircraft;
    st.report_evicted = st.report_dropped = 0;
    st.next_report = now + kFullReportIntervalMs;
}

void logFullReport(const FullReport& r) {
    if (!r.due) return;
    log_info("Aircraft table full (max_aircraft=%d): %llu new addresses dropped, %llu unreliable aircraft "
             "replaced since the last report\n",
             r.limit, static_cast<unsigned long long>(r.dropped), static_cast<unsigned long long>(r.evicted));
}

// A new aircraft, or nullptr when the table is full of reliable aircraft. A full table
// first gives up the least recently heard aircraft that is not reliable yet.
Aircraft* createAircraft(TrackerState& st, const ModesMessage* mm, uint64_t now, FullReport* report) {
    const int setting = modesSettings().max_aircraft;
    const size_t limit = setting > 0 ? static_cast<size_t>(setting) : 1;
    if (st.index.size() >= limit) {
        if (Aircraft* victim = st.unreliable_oldest) {
            removeAircraft(st, victim);
            st.table_stats.evicted++;
            st.report_evicted++;
        } else {
            st.table_stats.dropped++;
            st.report_dropped++;
            takeFullReport(st, now, report);
            return nullptr;
        }
        takeFullReport(st, now, report);
    }
    Aircraft* a = st.index.create(mm->addr);
    a->addrtype = mm->addrtype;
    a->next = st.head;
    if (st.head) st.head->prev = a;
    st.head = a;
    unreliableAppend(st, a);
    stats_current().unique_aircraft++;
    return a;
}

void mergeFields(Aircraft* a, ModesMessage* mm, uint64_t now) {
    const DataSource src = mm->source;

    if (mm->addrtype < a->addrtype) a->addrtype = mm->addrtype;

    int* version = versionFor(a, src);
    if (version && *version < 0) *version = 0;
    if (mm->opstatus.valid) {
        if (version) *version = static_cast<int>(mm->opstatus.version);
        if (mm->opstatus.hrd != HEADING_INVALID) a->adsb_hrd = mm->opstatus.hrd;
        if (mm->opstatus.tah != HEADING_INVALID) a->adsb_tah = mm->opstatus.tah;
    }
    if (mm->category_valid) a->category = mm->category;

    if (version && *version == 0 && (mm->msgtype == 17 || mm->msgtype == 18)) deriveVersion0Accuracy(mm);

    if (mm->alt_baro_valid) {
        const int alt = toFeet(mm->alt_baro, mm->alt_baro_unit);
        const int old = a->alt_baro;
        if (updateField(&a->alt_baro_valid, &a->alt_baro, alt, src, now)) {
            if ((alt + 49) / 100 != (old + 49) / 100) a->modeC_hit = 0;
        }
    }
    if (mm->squawk_valid) {
        const unsigned old = a->squawk;
        if (updateField(&a->squawk_valid, &a->squawk, mm->squawk, src, now) && old != mm->squawk)
            a->modeA_hit = 0;
    }
    if (mm->emergency_valid) updateField(&a->emergency_valid, &a->emergency, mm->emergency, src, now);
    if (mm->alt_geom_valid)
        updateField(&a->alt_geom_valid, &a->alt_geom, toFeet(mm->alt_geom, mm->alt_geom_unit), src, now);
    if (mm->geom_delta_valid) updateField(&a->geom_delta_valid, &a->geom_delta, mm->geom_delta, src, now);
    if (mm->track_rate_valid) updateField(&a->track_rate_valid, &a->track_rate, mm->track_rate, src, now);
    if (mm->roll_valid) updateField(&a->roll_valid, &a->roll, mm->roll, src, now);
    if (mm->ias_valid) updateField(&a->ias_valid, &a->ias, mm->ias, src, now);
    if (mm->tas_valid) updateField(&a->tas_valid, &a->tas, mm->tas, src, now);
    if (mm->mach_valid) updateField(&a->mach_valid, &a->mach, static_cast<float>(mm->mach), src, now);
    if (mm->baro_rate_valid) updateField(&a->baro_rate_valid, &a->baro_rate, mm->baro_rate, src, now);
    if (mm->geom_rate_valid) updateField(&a->geom_rate_valid, &a->geom_rate, mm->geom_rate, src, now);
    if (mm->callsign_valid && acceptFieldUpdate(&a->callsign_valid, src, now)) {
        std::memcpy(a->callsign, mm->callsign, 8);
        a->callsign[8] = '\0';
    }
    if (mm->nav.mcp_altitude_valid)
        updateField(&a->nav_altitude_mcp_valid, &a->nav_altitude_mcp, mm->nav.nav_altitude_mcp, src, now);
    if (mm->nav.fms_altitude_valid)
        updateField(&a->nav_altitude_fms_valid, &a->nav_altitude_fms, mm->nav.nav_altitude_fms, src, now);
    if (mm->nav.altitude_source != NAV_ALT_INVALID)
        updateField(&a->nav_altitude_src_valid, &a->nav_altitude_src, mm->nav.altitude_source, src, now);
    if (mm->nav.heading_valid) updateField(&a->nav_heading_valid, &a->nav_heading, mm->nav.nav_heading, src, now);
    if (mm->nav.modes_valid) updateField(&a->nav_modes_valid, &a->nav_modes, mm->nav.nav_modes, src, now);
    if (mm->nav.qnh_valid) updateField(&a->nav_qnh_valid, &a->nav_qnh, mm->nav.nav_qnh, src, now);

    if (mm->heading_valid) {
        HeadingType type = mm->heading_type;
        if (type == HEADING_TRACK_OR_HEADING) type = a->adsb_tah;
        if (type == HEADING_UNKNOWN_REF) type = a->adsb_hrd;
        if (type == HEADING_GROUND_TRACK)
            updateField(&a->track_valid, &a->track, mm->heading, src, now);
        else if (type == HEADING_MAGNETIC)
            updateField(&a->mag_heading_valid, &a->mag_heading, mm->heading, src, now);
        else if (type == HEADING_TRUE)
            updateField(&a->true_heading_valid, &a->true_heading, mm->heading, src, now);
    }

    if (mm->gs_valid) {
        mm->gs_selected = (version && *version == 2) ? mm->gs_v2 : mm->gs_v0;
        updateField(&a->gs_valid, &a->gs, mm->gs_selected, src, now);
    }

    if (mm->airground == AIRGROUND_UNCERTAIN) {
        // A vague report must not wipe out a definite one while that is still fresh.
        const bool known = a->airground == AIRGROUND_GROUND || a->airground == AIRGROUND_AIRBORNE;
        if (!(known && trackDataFresh(a->airground_valid, now)))
            updateField(&a->airground_valid, &a->airground, mm->airground, src, now);
    } else if (mm->airground != AIRGROUND_INVALID) {
        updateField(&a->airground_valid, &a->airground, mm->airground, src, now);
    }
}

bool storeCpr(Aircraft* a, ModesMessage* mm, uint64_t now) {
    if (!mm->cpr_valid) return false;
    unsigned nic = 0, rc = 0;
    positionIntegrity(mm, a, &nic, &rc);
    if (mm->cpr_odd) {
        if (!acceptFieldUpdate(&a->cpr_odd_valid, mm->source, now)) return false;
        a->cpr_odd_type = mm->cpr_type;
        a->cpr_odd_lat = mm->cpr_lat;
        a->cpr_odd_lon = mm->cpr_lon;
        a->cpr_odd_nic = nic;
        a->cpr_odd_rc = rc;
    } else {
        if (!acceptFieldUpdate(&a->cpr_even_valid, mm->source, now)) return false;
        a->cpr_even_type = mm->cpr_type;
        a->cpr_even_lat = mm->cpr_lat;
        a->cpr_even_lon = mm->cpr_lon;
        a->cpr_even_nic = nic;
        a->cpr_even_rc = rc;
    }
    return true;
}

void mergeAccuracy(Aircraft* a, const ModesMessage* mm, uint64_t now) {
    const DataSource src = mm->source;
    const auto& acc = mm->accuracy;
    if (acc.sda_valid) updateField(&a->sda_valid, &a->sda, static_cast<unsigned>(acc.sda), src, now);
    if (acc.nic_a_valid) updateField(&a->nic_a_valid, &a->nic_a, static_cast<unsigned>(acc.nic_a), src, now);
    if (acc.nic_c_valid) updateField(&a->nic_c_valid, &a->nic_c, static_cast<unsigned>(acc.nic_c), src, now);
    if (acc.nic_baro_valid)
        updateField(&a->nic_baro_valid, &a->nic_baro, static_cast<unsigned>(acc.nic_baro), src, now);
    if (acc.nac_p_valid) updateField(&a->nac_p_valid, &a->nac_p, static_cast<unsigned>(acc.nac_p), src, now);
    if (acc.nac_v_valid) updateField(&a->nac_v_valid, &a->nac_v, static_cast<unsigned>(acc.nac_v), src, now);
    if (acc.sil_type != modes::SIL_INVALID && acceptFieldUpdate(&a->sil_valid, src, now)) {
        a->sil = acc.sil;
        if (a->sil_type == modes::SIL_INVALID || acc.sil_type != modes::SIL_UNKNOWN) a->sil_type = acc.sil_type;
    }
    if (acc.gva_valid) updateField(&a->gva_valid, &a->gva, static_cast<unsigned>(acc.gva), src, now);

    const auto& mr = mm->mrar;
    if (mr.source_valid) updateField(&a->mrar_source_valid, &a->mrar_source, mr.mrar_source, src, now);
    if (mr.wind_valid && acceptFieldUpdate(&a->wind_valid, src, now)) {
        a->wind_speed = mr.wind_speed;
        a->wind_dir = mr.wind_dir;
    }
    if (mr.temperature_valid) updateField(&a->temperature_valid, &a->temperature, mr.temperature, src, now);
    if (mr.pressure_valid) updateField(&a->pressure_valid, &a->pressure, mr.pressure, src, now);
    if (mr.turbulence_valid) updateField(&a->turbulence_valid, &a->turbulence, mr.turbulence, src, now);
    if (mr.humidity_valid) updateField(&a->humidity_valid, &a->humidity, mr.humidity, src, now);
}

void deriveGeometricAltitude(Aircraft* a, uint64_t now) {
    // Only from values that are still valid: an expired barometric altitude plus a
    // fresh delta would otherwise keep reviving an old altitude as a valid one.
    if (!trackDataValid(a->alt_baro_valid, now) || !trackDataValid(a->geom_delta_valid, now)) return;
    if (compareFreshness(a->alt_baro_valid, a->alt_geom_valid, now) > 0 &&
        compareFreshness(a->geom_delta_valid, a->alt_geom_valid, now) > 0) {
        a->alt_geom = a->alt_baro + a->geom_delta;
        combineValidity(&a->alt_geom_valid, a->alt_baro_valid, a->geom_delta_valid);
    }
}

// A message this much older than the aircraft's last one means the clock was stepped
// back, not a report that arrived late (those are late by a pass, a few at most).
constexpr uint64_t kClockStepBackMs = 5000;

// The clock was stepped back since this aircraft's last message: its times lie in the
// future, where every new value would be refused (older than the stored one) while the
// frozen one passed as valid and recent for the length of the step. Move the whole
// timeline back so the last message is now; relative ages, and so the freshness and
// expiry rules, stay as they were.
void rebaseAircraft(Aircraft* a, uint64_t now) {
    a->expiry_due = 0;  // every time moved back: look at the validities at the next pass
    const uint64_t shift = a->seen - now;
    auto back = [shift](uint64_t t) { return t > shift ? t - shift : 0; };
    eachValidity(a, [&](DataValidity& v) {
        v.updated = back(v.updated);
        v.stale = back(v.stale);
        v.expires = back(v.expires);
    });
    a->seen = now;
}

bool recentlySeen(const Aircraft* a, uint64_t now, uint64_t window) {
    return a->seen >= now || now - a->seen <= window;
}

void recordMatch(TrackModeAC& t, unsigned index, uint32_t addr) {
    if (t.match[index] == 0 || t.match[index] == addr)
        t.match[index] = addr;
    else
        t.match[index] = 0xFFFFFFFFu;
}

// The shortest expiry interval of any field of a new record (they keep their intervals):
// a field accepted at `now` expires at `now` plus at least this.
uint64_t shortestExpiry() {
    static const uint64_t shortest = [] {
        Aircraft a;
        uint64_t m = UINT64_MAX;
        eachValidity(&a, [&m](DataValidity& v) {
            const uint64_t e = v.expire_interval ? v.expire_interval : 70000;
            if (e < m) m = e;
        });
        return m;
    }();
    return shortest;
}

// Ends the fields that expired and notes when the next one will.
void expireFields(Aircraft* a, uint64_t now) {
    uint64_t due = UINT64_MAX;
    eachValidity(a, [now, &due](DataValidity& v) {
        if (v.source == DS_INVALID) return;
        if (now >= v.expires)
            v.source = DS_INVALID;
        else if (v.expires < due)
            due = v.expires;
    });
    a->expiry_due = due;
}

void removeStale(TrackerState& st, uint64_t now) {
    Aircraft* a = st.head;
    while (a) {
        // A clock stepped back leaves `seen` in the future: treat that as just seen
        // instead of letting the unsigned difference throw the whole table away.
        if (a->seen > now + kClockStepBackMs) rebaseAircraft(a, now);
        const uint64_t age = a->seen >= now ? 0 : now - a->seen;
        Aircraft* next = a->next;
        if (age <= 300000 && (a->reliable || age <= 60000)) {
            if (now >= a->expiry_due) expireFields(a, now);
        } else {
            removeAircraft(st, a);
        }
        a = next;
    }
}

void matchModeAC(TrackerState& st, uint64_t now) {
    TrackModeAC& t = st.modeac;
    std::memset(t.match, 0, sizeof t.match);
    for (Aircraft* a = st.head; a; a = a->next) {
        if (!recentlySeen(a, now, 5000)) continue;
        if (trackDataValid(a->squawk_valid, now)) {
            const unsigned i = trackModeAIndex(a->squawk);
            if (t.count[i] - t.lastcount[i] >= 4) {
                a->modeA_hit = 1;
                recordMatch(t, i, a->addr);
            }
        }
        if (trackDataValid(a->alt_baro_valid, now)) {
            const int c = (a->alt_baro + 49) / 100;
            for (int modeC : {c, c + 1, c - 1}) {
                const unsigned code = modeAFromModeC(modeC);
                if (code == 0) continue;
                const unsigned i = trackModeAIndex(code);
                if (t.count[i] - t.lastcount[i] >= 4) {
                    a->modeC_hit = 1;
                    recordMatch(t, i, a->addr);
                }
            }
        }
    }
    for (unsigned i = 0; i < 4096; ++i) {
        if (t.count[i] == 0) continue;
        if (t.count[i] - t.lastcount[i] >= 4) {
            t.age[i] = t.match[i] ? 10 : 0;
        } else if (++t.age[i] > 15) {
            t.count[i] = 0;
            t.age[i] = 0;
        }
        t.lastcount[i] = t.count[i];
    }
}

}  // namespace

void trackForEachValidity(Aircraft* a, const std::function<void(DataValidity&)>& fn) { eachValidity(a, fn); }

unsigned trackModeAIndex(unsigned v) {
    return (v & 7) | ((v >> 1) & 0x38) | ((v >> 2) & 0x1C0) | ((v >> 3) & 0xE00);
}

namespace {

// In a table larger than the cache the record's lines are misses, and the merge meets
// them one after another, far apart in its code. Asking at once for the lines this
// message will touch lets the memory system fetch them side by side.
template <typename T>
inline void prefetchSpan(const T* from, const void* to) {
    const char* p = reinterpret_cast<const char*>(from);
    const char* end = static_cast<const char*>(to);
    for (; p < end; p += 64) __builtin_prefetch(p, 1, 3);
    __builtin_prefetch(end - 1, 1, 3);
}

inline void prefetchFor(const Aircraft* a, const ModesMessage* mm) {
    __builtin_prefetch(a, 1, 3);  // bookkeeping and versions
    if (mm->cpr_valid) prefetchSpan(&a->cpr_odd_type, &a->alt_baro);
    // Altitudes and speed: every merge derives the geometric altitude, a position is
    // checked against the speed; the velocity fields after them.
    prefetchSpan(&a->alt_baro, &a->track_valid);
    if (mm->gs_valid || mm->heading_valid || mm->baro_rate_valid || mm->geom_rate_valid || mm->accuracy.nac_v_valid)
        prefetchSpan(&a->track_valid, a->signal_level);
    if (mm->signal_level > 0) __builtin_prefetch(a->signal_level, 1, 3);
}

// The merge itself; the caller holds the table lock and logs the report after.
Aircraft* applyLocked(TrackerState& st, ModesMessage* mm, FullReport* report) {
    const uint64_t now = mm->sys_timestamp;
    st.now.store(now, std::memory_order_relaxed);

    if (mm->msgtype == 32) {
        st.modeac.count[trackModeAIndex(mm->squawk)]++;
        return nullptr;
    }
    if (mm->addr == 0) return nullptr;

    Aircraft* a = st.index.find(mm->addr);
    if (!a) {
        a = createAircraft(st, mm, now, report);
        if (!a) return nullptr;
    }
    prefetchFor(a, mm);

    if (mm->signal_level > 0) {
        a->signal_level[a->signal_next] = mm->signal_level;
        a->signal_next = (a->signal_next + 1) % 8;
    }
    if (a->seen > now + kClockStepBackMs) rebaseAircraft(a, now);
    a->seen = now;
    a->messages++;
    if (mm->reliable && mm->msgtype == 11) a->reliable_df11++;
    if (mm->reliable && mm->msgtype == 17) a->reliable_df17++;

    if (!a->reliable) {
        if (a->reliable_df11 >= 3 || a->reliable_df17 >= 2 || a->messages >= 5) {
            a->reliable = 1;
            unreliableUnlink(st, a);
        } else if (st.unreliable_newest != a) {  // now the most recently heard
            unreliableUnlink(st, a);
            unreliableAppend(st, a);
        }
        if (!a->reliable && !mm->reliable) {
            a->discarded++;
            return nullptr;
        }
    }

    // Whatever this merge accepts expires no sooner than this; derived fields take the
    // earlier expiry of fields already counted.
    const uint64_t due = now + st.shortest_expiry;
    if (due < a->expiry_due) a->expiry_due = due;
    mergeFields(a, mm, now);
    const bool cpr_stored = storeCpr(a, mm, now);
    mergeAccuracy(a, mm, now);
    deriveGeometricAltitude(a, now);
    if (cpr_stored) positionUpdate(mm, a);
    return a;
}

}  // namespace

Aircraft* trackApplyMessage(ModesMessage* mm) {
    TrackerState& st = state();
    FullReport report;
    Aircraft* a;
    {
        std::lock_guard<std::mutex> guard(st.lock);
        a = applyLocked(st, mm, &report);
    }
    logFullReport(report);
    return a;
}

void modesUseMessage(ModesMessage* mm) {
    ReceiverStats& s = stats_current();
    s.messages_total++;
    if (mm->msgtype >= 0 && mm->msgtype < 32) s.messages_by_df[mm->msgtype]++;

    TrackerState& st = state();
    FullReport report;
    {
        // The lock stays held through the hand-off: in serial mode the periodic work runs
        // on another thread and could otherwise change or free the aircraft meanwhile.
        std::lock_guard<std::mutex> guard(st.lock);
        Aircraft* a = applyLocked(st, mm, &report);
        if (!modesSettings().dump_quiet) modesDisplayMessage(mm);
        if (TrackOutputHandler out = st.output.load(std::memory_order_acquire)) out(*mm, a);
    }
    logFullReport(report);
}

void trackPeriodicWork(uint64_t now) {
    TrackerState& st = state();
    FullReport report;
    {
        std::lock_guard<std::mutex> guard(st.lock);
        // Runs once a second; a clock stepped back by more than that rearms the timer
        // rather than stopping housekeeping until the clock catches up.
        if (now < st.next_periodic && st.next_periodic - now <= 1000) return;
        st.next_periodic = now + 1000;

        removeStale(st, now);
        matchModeAC(st, now);
        // What was counted since the last line is reported even once the flood stops.
        takeFullReport(st, now, &report);
    }
    logFullReport(report);
}

void track_setOutputHandler(TrackOutputHandler handler) { state().output.store(handler, std::memory_order_release); }

namespace {
thread_local int t_guardsHeld = 0;
}

TrackReadGuard::TrackReadGuard() : lock_(state().lock) { ++t_guardsHeld; }

TrackReadGuard::~TrackReadGuard() { --t_guardsHeld; }

bool track_guardHeldByThisThread() { return t_guardsHeld > 0; }

const Aircraft* track_head() { return state().head; }

const Aircraft* track_find(uint32_t addr) { return state().index.find(addr); }

void track_forEach(const std::function<void(const Aircraft&)>& fn) {
    TrackReadGuard guard;
    for (const Aircraft* a = state().head; a; a = a->next) fn(*a);
}

size_t track_count() {
    TrackReadGuard guard;
    return state().index.size();
}

uint64_t track_now() { return state().now.load(std::memory_order_relaxed); }
void track_setNow(uint64_t now) { state().now.store(now, std::memory_order_relaxed); }

const TrackModeAC& track_modeAC() { return state().modeac; }

void track_clear() {
    TrackerState& st = state();
    std::lock_guard<std::mutex> guard(st.lock);
    st.head = nullptr;
    st.unreliable_oldest = st.unreliable_newest = nullptr;
    st.table_stats = TrackTableStats{};
    st.report_evicted = st.report_dropped = 0;
    st.next_report = 0;
    st.index.clear();
    st.next_periodic = 0;
    st.modeac = TrackModeAC{};
    st.now.store(0, std::memory_order_relaxed);
}

TrackTableStats track_tableStats() {
    TrackReadGuard guard;
    return state().table_stats;
}
