// Bit times of classic CAN data frames, for bus pacing.
#include "gwsim/gwsim.h"

#include <algorithm>

namespace gwsim {

namespace {

// Appends `count` bits of `value`, most significant first.
struct Bits {
    uint8_t b[160];
    unsigned n = 0;
    void put(uint32_t value, unsigned count) {
        while (count--) b[n++] = uint8_t(value >> count & 1);
    }
};

uint16_t crc15(const Bits& s) {
    uint16_t crc = 0;
    for (unsigned i = 0; i < s.n; ++i) {
        bool top = ((crc >> 14) & 1) ^ s.b[i];
        crc = uint16_t((crc << 1) & 0x7FFF);
        if (top) crc ^= 0x4599;
    }
    return crc;
}

// A transmitter inserts a complementary bit after five equal ones; the
// inserted bit starts the next run.
unsigned stuffBits(const Bits& s) {
    unsigned stuffed = 0, run = 0;
    uint8_t last = 2;
    for (unsigned i = 0; i < s.n; ++i) {
        if (s.b[i] == last) {
            ++run;
        } else {
            last = s.b[i];
            run = 1;
        }
        if (run == 5) {
            ++stuffed;
            last = uint8_t(!last);
            run = 1;
        }
    }
    return stuffed;
}

}  // namespace

unsigned frameBits(uint32_t id, uint8_t len, const uint8_t* data, Stuffing stuffing) {
    const bool ext = (id & 0x20000000u) != 0;
    const unsigned n = std::min<unsigned>(len & 0x0F, 8);
    const unsigned base = (ext ? 67 : 47) + 8 * n;
    // Stuffing covers start of frame through the CRC sequence.
    const unsigned stuffable = (ext ? 54 : 34) + 8 * n;
    if (stuffing == Stuffing::Worst) return base + (stuffable - 1) / 4;

    Bits s;
    s.put(0, 1);  // start of frame
    if (ext) {
        const uint32_t v = id & 0x1FFFFFFF;
        s.put(v >> 18, 11);
        s.put(1, 1);  // SRR
        s.put(1, 1);  // IDE
        s.put(v & 0x3FFFF, 18);
        s.put(0, 1);  // RTR
        s.put(0, 2);  // r1, r0
    } else {
        s.put(id & 0x7FF, 11);
        s.put(0, 1);  // RTR
        s.put(0, 1);  // IDE
        s.put(0, 1);  // r0
    }
    s.put(n, 4);
    for (unsigned i = 0; i < n; ++i) s.put(data ? data[i] : 0, 8);
    s.put(crc15(s), 15);
    return base + stuffBits(s);
}

}  // namespace gwsim
