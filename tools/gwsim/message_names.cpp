// The dissector's names for commands, results and frame kinds (see message_names.h).
#include "gwsim/message_names.h"

#include <cstdio>
#include <cstring>

namespace gwsim {

namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }

// Gives a null pointer for a result without a name, which describeMessage takes as its sign to
// print the number in hex.
const char* resultName(uint32_t r) {
    switch (r) {
    case 0: return "success";
    case 0xFFFFFFFEu: return "not connected (-2)";
    case 11: return "no tag free";
    case 22: return "invalid argument";
    case 38: return "not implemented";
    default: return nullptr;
    }
}

std::string idText(const uint8_t* m, bool ext) {
    char b[16];
    // The 29-bit identifier lies in two pieces, the high one at byte 10 and the low one at byte
    // 24, and the mask drops the three bits above it. Bytes 9A BC and DE F0 give 1ABCDEF0.
    if (ext) std::snprintf(b, sizeof b, "%08X", (uint32_t(be16(m + 10)) << 16 | be16(m + 24)) & 0x1FFFFFFFu);
    else std::snprintf(b, sizeof b, "%03X", be16(m + 10));
    return b;
}

unsigned dataLength(uint8_t len) {
    // Only the low four bits count, and the codes 9 to 15 still mean 8 bytes: 0x0C gives 8, 0x13
    // gives 3.
    const unsigned n = len & 0x0F;
    return n > 8 ? 8 : n;
}

}  // namespace

std::string commandName(uint32_t code) {
    switch (code) {
    case 2: return "set baud rate";
    case 3: return "get baud rate";
    case 4: return "information";
    case 5: return "handle tag";
    case 6: return "keep-alive";
    case 7: return "enable identifier";
    case 8: return "disable identifier";
    case 10: return "32-bit query";
    case 11: return "pass-through";
    case 12: return "link parameter";
    case 13: return "64-bit query";
    case 14: return "64-bit query (second)";
    case 15: return "receive flush";
    case 16: return "80-byte record";
    case 17: return "4-byte exchange";
    case 18: return "40-byte record";
    case 19: return "32-bit setting";
    case 20: return "32-bit query (second)";
    default: return "command " + std::to_string(code);
    }
}

std::string describeMessage(const uint8_t* m, bool fromGateway) {
    char b[96];
    if (std::memcmp(m, "CECM", 4) == 0) {
        std::string s = commandName(be32(m + 8)) + (fromGateway ? " reply" : " request");
        std::snprintf(b, sizeof b, " #%08X", be32(m + 4));
        s += b;
        const uint32_t r = be32(m + 20);
        if (fromGateway && r != 0) {
            const char* name = resultName(r);
            // The number in b has already been copied into s, so the buffer is free for the hex
            // form.
            if (!name) std::snprintf(b, sizeof b, "0x%08X", r);
            s += std::string(" result ") + (name ? name : b);
        }
        return s;
    }
    const uint8_t kind = m[8];
    if (std::memcmp(m, "CRXM", 4) == 0) {
        switch (kind) {
        case 0: case 5: case 15: case 16: {
            const bool ext = kind == 15 || kind == 16;
            return std::string(kind == 5 || kind == 16 ? "echo " : "rx ") + idText(m, ext) + " [" +
                   std::to_string(dataLength(m[13])) + "]";
        }
        case 10: case 13:
            // Two kinds share the range of event numbers: byte 25 gives the low seven bits and
            // kind 10 adds 128, so a 5 there is event 5 in kind 13 and event 133 in kind 10.
            return "event " + std::to_string((m[25] & 0x7F) + (kind == 10 ? 128 : 0));
        // The word at byte 22 holds the tag in its top six bits and the slot in the low ten:
        // 0x0402 is tag 1, slot 2.
        case 12: case 17:
            return "transmit abort tag " + std::to_string(be16(m + 22) >> 10) + " slot " +
                   std::to_string(be16(m + 22) & 0x3FF);
        default:
            return "rx kind " + std::to_string(kind);
        }
    }
    if (std::memcmp(m, "CTXM", 4) == 0) {
        switch (kind) {
        case 0: case 15:
            return "tx " + idText(m, kind == 15) + " [" + std::to_string(dataLength(m[13])) + "]";
        case 10: case 13: return "tx event " + std::to_string(m[11]);
        case 64:
            // Kind 64 has its 32-bit value in one piece at byte 10 and its length at byte 23, so
            // idText does not fit it.
            std::snprintf(b, sizeof b, "tx %08X [%u]", be32(m + 10), dataLength(m[23]));
            return b;
        default: return "tx kind " + std::to_string(kind);
        }
    }
    return "not a message";
}

}  // namespace gwsim
