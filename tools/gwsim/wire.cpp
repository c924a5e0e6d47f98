// "CRXM" frames as the gateway writes them. Bytes the receiver does not read
// (9, 12, 26..27, and 24..25 where a kind has no use for them) are zero.
#include "gwsim/engine.h"

#include <cstring>

namespace gwsim {

namespace {
void frameHead(uint8_t* b, uint32_t idWord, uint8_t kind, uint64_t stamp) {
    std::memset(b, 0, kFrameSize);
    std::memcpy(b, "CRXM", 4);
    put32(b + 4, idWord);
    b[8] = kind;
    put64(b + 28, stamp);
}
}  // namespace

void buildDataFrame(BusFrame& out, const Frame& f, uint64_t stamp) {
    uint8_t* b = out.bytes;
    const bool ext = (f.id & kExtFlag) != 0;
    frameHead(b, f.id, ext ? 15 : 0, stamp);
    if (ext) {
        // Same split as the transmit side: bits 31..16 (flag included) and 15..0.
        put16(b + 10, uint16_t(f.id >> 16));
        put16(b + 24, uint16_t(f.id));
        out.cls = kRouteExt;
        out.index = 0;
    } else {
        put16(b + 10, uint16_t(f.id & 0x7FF));
        out.cls = kRouteStd;
        out.index = uint16_t(f.id & 0x7FF);
    }
    b[13] = f.len;
    std::memcpy(b + 14, f.data.data(), 8);
    // The lost count is the one little-endian field of the frame.
    b[22] = uint8_t(f.lost);
    b[23] = uint8_t(f.lost >> 8);
}

void buildEventFrame(BusFrame& out, unsigned n, uint8_t len, const uint8_t* data, uint64_t stamp) {
    uint8_t* b = out.bytes;
    n &= 0xFF;
    frameHead(b, kEventBase + n, n < 128 ? 13 : 10, stamp);
    put16(b + 10, uint16_t(n));
    b[13] = len;
    std::memcpy(b + 14, data, 8);
    b[25] = uint8_t(n & 0x7F);
    out.cls = kRouteEvent;
    out.index = uint16_t(n);
}

void buildAbortFrame(uint8_t* b, uint16_t handleWord, uint8_t kind, uint64_t stamp) {
    frameHead(b, 0, kind, stamp);
    put16(b + 22, handleWord);
}

void buildEcho(BusFrame& out, const uint8_t* tx, uint64_t stamp) {
    uint8_t* b = out.bytes;
    const bool ext = tx[8] == 15;
    frameHead(b, get32(tx + 4), ext ? 16 : 5, stamp);
    std::memcpy(b + 10, tx + 10, 2);   // identifier field
    b[13] = tx[13];                    // length byte
    std::memcpy(b + 14, tx + 14, 8);   // data
    std::memcpy(b + 22, tx + 22, 2);   // the sender's handle word
    if (ext) {
        std::memcpy(b + 24, tx + 24, 2);
        out.cls = kRouteExt;
        out.index = 0;
    } else {
        uint16_t id = get16(tx + 10);
        out.cls = id <= 0x7FF ? kRouteStd : kRouteNone;
        out.index = uint16_t(id & 0x7FF);
    }
}

void alterEcho(BusFrame& echo) {
    uint8_t* b = echo.bytes;
    b[13] ^= 0xF0;
    for (int i = 14; i < 22; ++i) b[i] = uint8_t(~b[i]);
}

}  // namespace gwsim
