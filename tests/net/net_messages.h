// Messages and Beast frames shared by the network tests and benchmarks. The frames are
// escaped here by hand, apart from the daemon's own writer, so that input tests do not
// lean on the code the output tests check.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "modes/modes_message.h"
#include "util/net_util.h"

namespace nettest {

// A valid extended squitter (DF17, address 406B90) from the recorded sample.
inline constexpr const char* kDf17Hex = "8D406B909945DE10000405999BE4";
inline constexpr uint8_t kDf17Bytes[14] = {0x8D, 0x40, 0x6B, 0x90, 0x99, 0x45, 0xDE,
                                           0x10, 0x00, 0x04, 0x05, 0x99, 0x9B, 0xE4};

inline std::vector<uint8_t> hexBytes(const std::string& hex) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// 0x1A, the type, then the payload with every 0x1A in it doubled.
inline std::string beastEscaped(char type, const std::string& payload) {
    std::string f;
    f.push_back(0x1a);
    f.push_back(type);
    for (char c : payload) {
        f.push_back(c);
        if (c == 0x1a) f.push_back(0x1a);
    }
    return f;
}

// A whole Beast frame: six timestamp bytes, the signal byte and the message. Any type
// byte may be given, so tests can frame lengths and types the reader must skip.
inline std::string beastFrame(char type, uint64_t ts, uint8_t sig, const std::vector<uint8_t>& msg) {
    std::string payload;
    for (int i = 5; i >= 0; --i) payload.push_back(static_cast<char>(ts >> (8 * i)));
    payload.push_back(static_cast<char>(sig));
    payload.append(msg.begin(), msg.end());
    return beastEscaped(type, payload);
}

// The DF17 message as the tracker offers it to the outputs: reliable, from ADS-B,
// type code 19, received now.
inline ModesMessage df17Message() {
    ModesMessage mm;
    memcpy(mm.msg, kDf17Bytes, 14);
    memcpy(mm.verbatim, kDf17Bytes, 14);
    mm.msgbits = 112;
    mm.msgtype = 17;
    mm.metype = 19;
    mm.addr = 0x406B90;
    mm.reliable = 1;
    mm.source = DS_ADSB;
    mm.sys_timestamp = time_nowMs();
    return mm;
}

}  // namespace nettest
