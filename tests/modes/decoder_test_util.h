// Building Mode S frames bit by bit for the decoder tests, with a correct parity field.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "modes/crc.h"
#include "modes/decode.h"
#include "sim_encode.h"

namespace dtest {

using Frame = std::array<uint8_t, 14>;

// Sets message bits first..last (1 = most significant bit of byte 0) to value.
inline void setBits(uint8_t* data, unsigned first, unsigned last, uint64_t value) {
    sim::putBits(data, static_cast<int>(first), static_cast<int>(last), value);
}

// Writes the parity field so that the syndrome equals `overlay` (0 for DF11/17/18, the
// address for Address/Parity formats, the interrogator code for DF11 replies to one).
inline void setParity(Frame& f, int bits, uint32_t overlay = 0) {
    const int n = bits / 8;
    f[n - 3] = f[n - 2] = f[n - 1] = 0;
    uint32_t crc = modesChecksum(f.data(), bits) ^ overlay;
    f[n - 3] = static_cast<uint8_t>(crc >> 16);
    f[n - 2] = static_cast<uint8_t>(crc >> 8);
    f[n - 1] = static_cast<uint8_t>(crc);
}

inline Frame fromHex(const std::string& hex) {
    Frame f{};
    for (size_t i = 0; i + 1 < hex.size() && i / 2 < 14; i += 2) f[i / 2] = static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16));
    return f;
}

inline std::string toHex(const Frame& f, int bytes) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < bytes; ++i) {
        s.push_back(d[f[i] >> 4]);
        s.push_back(d[f[i] & 15]);
    }
    return s;
}

// A DF17 (or DF18 with cf) extended squitter from address `addr` with ME bits set by
// the caller afterwards through me(); call seal() when done.
struct Squitter {
    Frame f{};
    explicit Squitter(uint32_t addr, int df = 17, unsigned caOrCf = 5) {
        setBits(f.data(), 1, 5, df);
        setBits(f.data(), 6, 8, caOrCf);
        setBits(f.data(), 9, 32, addr);
    }
    // ME bits a..b (1-based within ME).
    Squitter& me(unsigned a, unsigned b, uint64_t v) {
        setBits(f.data(), a + 32, b + 32, v);
        return *this;
    }
    Frame seal() {
        setParity(f, 112);
        return f;
    }
};

// Fresh decoder state for each test: tables, empty address filter, default settings.
inline void resetDecoder() {
    modesInit();
    modesSettings() = ModesSettings{};
}

inline int decode(const Frame& f, ModesMessage* mm) {
    *mm = ModesMessage{};
    return modesDecodeMessage(mm, f.data());
}

}  // namespace dtest
