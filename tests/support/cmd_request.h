// A "CECM" request as the tests write it by hand, byte for byte: magic,
// transaction id, command, reserved and result words 0, payload length,
// payload. Written here once, not taken from the code under test.
#pragma once

#include <cstdint>
#include <vector>

namespace vexo::test {

inline std::vector<uint8_t> cmdRequest(uint32_t txn, uint32_t code,
                                       const std::vector<uint8_t> &payload = {}) {
    std::vector<uint8_t> b = {'C', 'E', 'C', 'M'};
    for (uint32_t w : {txn, code, 0u, uint32_t(payload.size()), 0u})
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(uint8_t(w >> s));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

} // namespace vexo::test
