// Arbitrary replies to every command the plug-in sends: the handshake of a
// reconnection (synchronous), then every I/O control, the status query, the
// keep-alive and the baud rate (asynchronous, through the reply hand-over).
// Every caller record is a heap block of its exact size, so a reply copied
// past it shows under the address sanitizer.
//
// Input: a 16-bit big-endian length n, n bytes of handshake stream, then the
// stream for the asynchronous commands.
#include "harness.h"

using namespace vexo::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Rig rig;
    if (size < 2)
        return 0;
    size_t first = size_t(data[0]) << 8 | data[1];
    if (first > size - 2)
        first = size - 2;
    rig.reset();
    setUpCommandSession(rig);
    int peer = rig.attachSocketPair();
    feedAndShut(peer, data + 2, first);
    runHandshakePhase(rig);
    peer = rig.attachSocketPair();
    feedAndShut(peer, data + 2 + first, size - 2 - first);
    runCommandPhase(rig, false);
    rig.reset();
    return 0;
}
