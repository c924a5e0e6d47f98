// Arbitrary bytes as the gateway's stream: the message reader and the
// receive dispatch, with handles of several modes, filters and queue sizes
// and frames of theirs in flight, so that echoes and transmit aborts meet
// real state.
#include "harness.h"

using namespace vexo::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Rig rig;
    rig.reset();
    setUpReceiveSession(rig);
    takeRing(rig); // those frames went out; their echoes may be in the input
    int peer = rig.attachSocketPair();
    feedAndShut(peer, data, size);
    runReceiveSession(rig);
    rig.checkInvariants();
    // Again through the receive thread's own turn, the input cut in slices.
    rig.reset();
    setUpReceiveSession(rig);
    takeRing(rig);
    peer = rig.attachSocketPair();
    runStreamTurns(rig, peer, data, size);
    rig.checkInvariants();
    rig.reset();
    return 0;
}
