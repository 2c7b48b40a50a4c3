/*
 * Turns a raw 14-byte Mode S frame into a filled ModesMessage, after scoring how believable it is.
 * Scoring and decoding share one helper that repairs the frame, reads the downlink format from the
 * repaired copy and weighs the address against the recently heard ones. Decoding then sets the
 * address and source by format, extracts the surveillance fields and hands Comm-B and extended
 * squitter payloads to their own decoders. The address filter closes the loop: frames decoded
 * without repair add their address, which raises confidence in later frames from the same sender.
 * modesInit must run before any of this.
 */
#include "modes/decode.h"

#include <cstring>

#include "modes/addr_filter.h"
#include "modes/bits.h"
#include "modes/comm_b.h"
#include "modes/crc.h"
#include "modes/decoder_state.h"
#include "modes/mode_ac.h"

// The argument 1 limits repair to patterns of a single flipped bit.
void modesInit() {
    modesChecksumBuildTables(1);
    addressFilterInit();
    modeACInit();
}

int modesMessageLength(int df) { return df >= 16 ? MODES_LONG_MSG_BITS : MODES_SHORT_MSG_BITS; }

// Gathers the interleaved pulse bits into one hex nibble per squawk digit, A highest and D lowest.
// For example 0x0808 has A1 and B2 set and gives 0x1200, squawk 1200.
unsigned id13ToSquawk(unsigned id13) {
    unsigned hex = 0;
    if (id13 & 0x1000) hex |= 0x0010;  // C1
    if (id13 & 0x0800) hex |= 0x1000;  // A1
    if (id13 & 0x0400) hex |= 0x0020;  // C2
    if (id13 & 0x0200) hex |= 0x2000;  // A2
    if (id13 & 0x0100) hex |= 0x0040;  // C4
    if (id13 & 0x0080) hex |= 0x4000;  // A4
    // 0x0040 is the X or M bit
    if (id13 & 0x0020) hex |= 0x0100;  // B1
    if (id13 & 0x0010) hex |= 0x0001;  // D1
    if (id13 & 0x0008) hex |= 0x0200;  // B2
    if (id13 & 0x0004) hex |= 0x0002;  // D2
    if (id13 & 0x0002) hex |= 0x0400;  // B4
    if (id13 & 0x0001) hex |= 0x0004;  // D4
    return hex;
}

int ac13ToAltitude(unsigned ac13, AltitudeUnit* unit) {
    *unit = ALT_FEET;
    if (ac13 & 0x0040) {  // metres: not decoded
        *unit = ALT_METERS;
        return INVALID_ALTITUDE;
    }
    if (ac13 & 0x0010) {  // 25 ft steps
        // Closes the gaps left by the 0x0040 and 0x0010 flag bits to get an 11-bit count. For
        // example 0x1838 gives n = 1560, and 1560 * 25 - 1000 is 38000 ft.
        unsigned n = ((ac13 >> 2) & 0x7E0) | ((ac13 >> 1) & 0x10) | (ac13 & 0xF);
        return static_cast<int>(n) * 25 - 1000;
    }
    // Without the 25 ft flag the field is a pulse code laid out like a squawk, so it takes the
    // same reordering. The result counts hundreds of feet; -12, or -1200 ft, is the lowest
    // accepted.
    int c = modeCFromModeA(id13ToSquawk(ac13));
    if (c < -12) return INVALID_ALTITUDE;
    return c * 100;
}

// The 12-bit field has no metres bit, so only the 0x10 flag has to be squeezed out: 0xC38 gives n
// = 1560, again 38000 ft.
int ac12ToAltitude(unsigned ac12) {
    if (ac12 & 0x10) {
        unsigned n = ((ac12 >> 1) & 0x7F0) | (ac12 & 0xF);
        return static_cast<int>(n) * 25 - 1000;
    }
    // Reopens a zero bit at 0x0040 by moving the upper six bits up one place, which gives the
    // 13-bit layout id13ToSquawk expects.
    unsigned ac13 = ((ac12 & 0xFC0) << 1) | (ac12 & 0x3F);
    int c = modeCFromModeA(id13ToSquawk(ac13));
    if (c < -12) return INVALID_ALTITUDE;
    return c * 100;
}

namespace {

inline uint32_t addrFromBytes(const uint8_t* m) {
    return (static_cast<uint32_t>(m[1]) << 16) | (static_cast<uint32_t>(m[2]) << 8) | m[3];
}

// Scores the frame and leaves the repaired copy and the syndromes it computed behind.
int scoreInto(const uint8_t* msg, uint8_t* repaired, uint32_t* s56, uint32_t* s112, int* fixedOut, int bits) {
    *s56 = *s112 = MODES_NO_SYNDROME;
    *fixedOut = -1;
    // Seven zero bytes are a whole short frame whose syndrome is also zero, so parity alone would
    // not reject it. The copy is still filled, because the decoder passes mm->msg as its
    // destination.
    bool zeros = true;
    for (int i = 0; i < 7; ++i)
        if (msg[i]) {
            zeros = false;
            break;
        }
    if (zeros) {
        std::memcpy(repaired, msg, 14);
        return SCORE_ALL_ZEROS;
    }

    int fixed = modesRepairMessage(msg, repaired, s56, s112, bits);
    *fixedOut = fixed;
    const int df = repaired[0] >> 3;
    if (bits && modesMessageLength(df) != bits) return SCORE_UNCORRECTABLE;

    switch (df) {
        case 17:
        case 18: {
            const bool d18 = df == 18;
            // DF18 addresses are looked up with their own flag, matching how modesDecodeMessage
            // adds them, so an address heard only in DF18 does not count as known for DF17.
            uint32_t a = addrFromBytes(repaired) | (d18 ? ICAO_FILTER_ADSB_NT : 0);
            const bool known = addressFilterTest(a);
            switch (fixed) {
                case 0: return d18 ? (known ? SCORE_DF18_KNOWN : SCORE_DF18_UNKNOWN)
                                   : (known ? SCORE_DF17_KNOWN : SCORE_DF17_UNKNOWN);
                case 1: return d18 ? (known ? SCORE_DF18_1ERROR_KNOWN : SCORE_DF18_1ERROR_UNKNOWN)
                                   : (known ? SCORE_DF17_1ERROR_KNOWN : SCORE_DF17_1ERROR_UNKNOWN);
                case 2: return d18 ? (known ? SCORE_DF18_2ERROR_KNOWN : SCORE_DF18_2ERROR_UNKNOWN)
                                   : (known ? SCORE_DF17_2ERROR_KNOWN : SCORE_DF17_2ERROR_UNKNOWN);
                default: return SCORE_UNCORRECTABLE;
            }
        }
        case 11: {
            if (*s56 == MODES_NO_SYNDROME) *s56 = modesChecksum(repaired, 56);
            // Only a reply whose whole syndrome was one bit error is repaired, so its
            // interrogator code is 0; the received syndrome's low bits are the error's.
            const unsigned iid = fixed > 0 ? (modesChecksum(repaired, 56) & 0x7F) : (*s56 & 0x7F);
            const bool known = addressFilterTest(addrFromBytes(repaired));
            if (fixed == 0) {
                if (iid == 0) return known ? SCORE_DF11_ACQ_KNOWN : SCORE_DF11_ACQ_UNKNOWN;
                return known ? SCORE_DF11_IID_KNOWN : SCORE_DF11_IID_UNKNOWN;
            }
            if (fixed == 1) {
                if (iid == 0) return known ? SCORE_DF11_ACQ_1ERROR_KNOWN : SCORE_DF11_ACQ_1ERROR_UNKNOWN;
                return known ? SCORE_DF11_IID_1ERROR_KNOWN : SCORE_DF11_IID_1ERROR_UNKNOWN;
            }
            return SCORE_UNCORRECTABLE;
        }
        case 0:
        case 4:
        case 5:
            // These replies have the sender's address overlaid on the parity, so the syndrome of
            // an undamaged frame is the address itself. A bit error just yields another address,
            // and the filter is the only check available.
            if (*s56 == MODES_NO_SYNDROME) *s56 = modesChecksum(repaired, 56);
            return addressFilterTest(*s56) ? SCORE_UNRELIABLE_KNOWN : SCORE_UNRELIABLE_UNKNOWN;
        case 16:
        case 20:
        case 21:
            if (*s112 == MODES_NO_SYNDROME) *s112 = modesChecksum(repaired, 112);
            return addressFilterTest(*s112) ? SCORE_UNRELIABLE_KNOWN : SCORE_UNRELIABLE_UNKNOWN;
        default:
            if (df >= 24) return SCORE_UNCORRECTABLE;
            return SCORE_UNKNOWN_DF;
    }
}

// Only ones are written to alert and spi, so the message must arrive with both cleared. Unassigned
// values withdraw the valid flags and leave airground alone.
void decodeFlightStatus(ModesMessage* mm) {
    mm->alert_valid = 1;
    mm->spi_valid = 1;
    switch (mm->FS) {
        case 0: mm->airground = AIRGROUND_UNCERTAIN; break;
        case 1: mm->airground = AIRGROUND_GROUND; break;
        case 2: mm->airground = AIRGROUND_UNCERTAIN; mm->alert = 1; break;
        case 3: mm->airground = AIRGROUND_GROUND; mm->alert = 1; break;
        case 4: mm->airground = AIRGROUND_UNCERTAIN; mm->alert = 1; mm->spi = 1; break;
        case 5: mm->airground = AIRGROUND_UNCERTAIN; mm->spi = 1; break;
        default: mm->alert_valid = 0; mm->spi_valid = 0; break;
    }
}

}  // namespace

// Needs 14 readable bytes even for a short frame, and adds nothing to the address filter.
int modesScoreMessage(const uint8_t* msg, int bits) {
    uint8_t copy[14];
    uint32_t s56, s112;
    int fixed;
    return scoreInto(msg, copy, &s56, &s112, &fixed, bits);
}

// Expects a cleared message, since many fields are written only when present. A score of 0 means
// not yet scored; a preset score is kept and only the repair is run. Returns 0 when decoded, -1 or
// -2 when rejected; verbatim is filled in every case.
int modesDecodeMessage(ModesMessage* mm, const uint8_t* in, int bits) {
    uint32_t s56 = MODES_NO_SYNDROME, s112 = MODES_NO_SYNDROME;
    int fixed = -1;
    std::memcpy(mm->verbatim, in, 14);
    if (mm->score == 0) {
        // Scoring already repairs; keep its copy and syndromes instead of repairing again.
        mm->score = scoreInto(in, mm->msg, &s56, &s112, &fixed, bits);
    } else {
        fixed = modesRepairMessage(in, mm->msg, &s56, &s112, bits);
    }
    if (mm->score < SCORE_UNKNOWN_THRESHOLD) return -1;
    if (mm->score < SCORE_ACCEPT_THRESHOLD) return -2;
    // A preset score skipped the scoring's length check.
    if (bits && modesMessageLength(mm->msg[0] >> 3) != bits) {
        mm->score = SCORE_UNCORRECTABLE;
        return -1;
    }

    const uint8_t* msg = mm->msg;
    mm->msgtype = msg[0] >> 3;
    // The top bit of the format separates 0-15 from 16-31, the same split as modesMessageLength.
    mm->msgbits = (msg[0] & 0x80) ? MODES_LONG_MSG_BITS : MODES_SHORT_MSG_BITS;
    if (mm->msgbits == 112)
        mm->crc = (s112 != MODES_NO_SYNDROME) ? s112 : modesChecksum(msg, 112);
    else
        mm->crc = (s56 != MODES_NO_SYNDROME) ? s56 : modesChecksum(msg, 56);
    mm->correctedbits = fixed < 0 ? 0 : fixed;
    mm->addr = 0;

    const int df = mm->msgtype;
    switch (df) {
        case 0:
        case 4:
        case 5:
        case 16:
        case 20:
        case 21:
            mm->addr = mm->crc;
            mm->reliable = 0;
            mm->source = DS_MODE_S;
            break;
        case 11:
            mm->source = DS_MODE_S_CHECKED;
            // After a repair mm->crc still holds the received frame's syndrome, which describes
            // the error, so the interrogator code is computed afresh from the repaired bytes.
            mm->IID = (fixed > 0 ? modesChecksum(msg, 56) : mm->crc) & 0x7F;
            mm->reliable = (mm->IID == 0 && fixed <= 0) ? 1 : 0;
            mm->AA = mm->addr = getbits(msg, 9, 32);
            break;
        case 17:
        case 18:
            mm->reliable = fixed <= 0 ? 1 : 0;
            mm->source = DS_ADSB;
            mm->AA = mm->addr = getbits(msg, 9, 32);
            break;
        default:
            // Only the top two bits identify this format, so 24 to 31 all become 24. The local df
            // keeps the raw value.
            if (df >= 24) {
                mm->msgtype = 24;
                mm->addr = mm->crc;
                mm->reliable = 0;
                mm->source = DS_MODE_S;
                break;
            }
            return -2;
    }

    // Surveillance fields.
    if (df == 0 || df == 4 || df == 16 || df == 20) {
        mm->AC = getbits(msg, 20, 32);
        // An all-zero field means no altitude is available; decoding it would look like a real
        // reading.
        if (mm->AC) {
            AltitudeUnit unit;
            int alt = ac13ToAltitude(mm->AC, &unit);
            mm->alt_baro_unit = unit;
            mm->alt_baro = alt;
            if (alt != INVALID_ALTITUDE) mm->alt_baro_valid = 1;
        }
    }
    if (df == 11 || df == 17) {
        mm->CA = getbits(msg, 6, 8);
        switch (mm->CA) {
            case 4: mm->airground = AIRGROUND_GROUND; break;
            case 5: mm->airground = AIRGROUND_AIRBORNE; break;
            case 0:
            case 6:
            case 7: mm->airground = AIRGROUND_UNCERTAIN; break;
            default: break;
        }
    }
    if (df == 18) mm->CF = getbits(msg, 6, 8);
    if (df == 4 || df == 5 || df == 20 || df == 21) {
        mm->DR = getbits(msg, 9, 13);
        mm->FS = getbits(msg, 6, 8);
        mm->UM = getbits(msg, 14, 19);
        decodeFlightStatus(mm);
    }
    if (df == 0) mm->CC = getbit(msg, 7);
    if (df == 0 || df == 16) {
        mm->VS = getbit(msg, 6);
        mm->SL = getbits(msg, 9, 11);
        mm->RI = getbits(msg, 14, 17);
        mm->airground = mm->VS ? AIRGROUND_GROUND : AIRGROUND_UNCERTAIN;
    }
    if (df == 5 || df == 21) {
        mm->ID = getbits(msg, 20, 32);
        if (mm->ID) {
            mm->squawk = id13ToSquawk(mm->ID);
            mm->squawk_valid = 1;
        }
    }
    // The seven bytes after the first four are the payload, bits 33 to 88, just ahead of the 24
    // parity bits.
    if (df == 16) std::memcpy(mm->MV, msg + 4, 7);
    if (df == 20 || df == 21) {
        std::memcpy(mm->MB, msg + 4, 7);
        commbDecode(mm);
    }
    if (df == 17 || df == 18) {
        std::memcpy(mm->ME, msg + 4, 7);
        mm->metype = getbits(mm->ME, 1, 5);
        modesDecodeExtendedSquitter(mm);
    }

    // A wrongly repaired address would let false address/parity replies pass as known, so repaired
    // frames teach the filter nothing. A DF11 with a nonzero interrogator code is left out too, as
    // those low bits could equally be damage.
    if (mm->correctedbits == 0) {
        if (df == 17 || (df == 11 && mm->IID == 0)) addressFilterAdd(mm->addr);
        if (df == 18) addressFilterAdd(mm->addr | ICAO_FILTER_ADSB_NT);
    }

    // Has to follow the format switch, which would otherwise overwrite this source.
    if (mm->remote && mm->timestamp == MODES_MLAT_TIMESTAMP) mm->source = DS_MLAT;
    return 0;
}
