// A "CRXM" frame of an 11-bit identifier as the tests write it by hand, byte
// for byte, to send through Gateway::sendRaw in pieces of their choosing:
// magic, identifier word, kind 0, the identifier field, the length byte,
// eight data bytes, lost count 0, time stamp. Written here once, not taken
// from the code under test.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vexo::test {

inline std::array<uint8_t, 36> rxFrame(uint16_t id, uint8_t len, const std::array<uint8_t, 8> &data,
                                       uint64_t stamp = 0) {
    std::array<uint8_t, 36> b{};
    b[0] = 'C', b[1] = 'R', b[2] = 'X', b[3] = 'M';
    b[6] = uint8_t(id >> 8), b[7] = uint8_t(id);   // identifier word
    b[8] = 0;                                      // kind: 11-bit data frame
    b[10] = uint8_t(id >> 8), b[11] = uint8_t(id); // identifier field
    b[13] = len;
    for (int i = 0; i < 8; ++i)
        b[14 + i] = data[size_t(i)];
    for (int i = 0; i < 8; ++i)
        b[28 + i] = uint8_t(stamp >> (56 - 8 * i));
    return b;
}

// n frames of id in one byte string; frame k carries k in its first two
// data bytes (little-endian).
inline std::vector<uint8_t> rxFrames(uint16_t id, int n) {
    std::vector<uint8_t> out;
    for (int k = 0; k < n; ++k) {
        auto f = rxFrame(id, 8, {uint8_t(k), uint8_t(k >> 8), 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5},
                         uint64_t(k + 1));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

} // namespace vexo::test
