// Transmit thread: drains the gateway's transmit ring into the socket, the
// whole waiting run in one send (two when it wraps past the ring's end).
#include "datapath.h"
#include "link/link.h"

namespace vexo {

namespace {

constexpr uint64_t kDownPause = 250 * kMs;
// While a send failed on a connection that still counts as connected there
// is nothing to do until the receive or keep-alive thread tears it down.
constexpr uint64_t kFailedPause = 20 * kMs;

void pause(uint64_t ns) { vornSleep(&ns); }

bool mayRun(GwServer *gw) { return atomicLoad(gw->txRun) > 0; }

bool maySend(GwServer *gw) {
    return atomicLoad(gw->connected) == 1 && !atomicLoad(gw->txFailed);
}

int ringSizeOf(const GwServer *gw) {
    return (gw->ringSize > 0 && gw->ringSize <= kRingSize) ? gw->ringSize : kRingSize;
}

// One part of a run on the connection noted as epoch: true when it went out
// whole. Then ringTail moves past it at once, so that it is never sent
// twice, unless the ring was reset meanwhile for a new connection.
bool sendPart(GwServer *gw, uint32_t epoch, int first, int frames, int size) {
    int bytes = frames * VEXO_FRAME_SIZE;
    int r = maySend(gw) ? sendOnLink(gw, epoch, &gw->txRing[first], bytes,
                                     clampMs(atomicLoad(gw->cmdTimeout)))
                        : 0;
    Hold hold(gw->lock);
    bool sameLink = atomicLoad(gw->linkEpoch) == epoch;
    if (r == bytes) {
        if (sameLink && gw->ringTail == first) {
            gw->ringTail = uint16_t((first + frames) % size);
            pushBlockedWrites(gw);
        }
        gw->txRetry = 0;
        return true;
    }
    gw->txRetry = 1;
    // A failure on a connection that is already gone says nothing about the
    // next one, whose handshake has cleared txFailed.
    if (r < 0 && sameLink)
        atomicStore(gw->txFailed, 1);
    return false;
}

// Waits for frames and sends the run that is waiting, once.
void sendPass(GwServer *gw) {
    vornMutexLock(&gw->lock);
    if (gw->ringHead == gw->ringTail) {
        if (!(atomicLoad(gw->txKick) & 1u) && !gw->txRetry && mayRun(gw) && maySend(gw))
            vornCondWait(&gw->txCond, &gw->lock);
        atomicAnd(gw->txKick, ~1u);
        if (gw->ringHead == gw->ringTail) {
            // An empty ring after a reset leaves nothing to retry.
            gw->txRetry = 0;
            vornMutexUnlock(&gw->lock);
            return;
        }
    }
    uint32_t epoch = atomicLoad(gw->linkEpoch);
    int size = ringSizeOf(gw);
    int head = gw->ringHead;
    int tail = gw->ringTail;
    int firstFrames = head > tail ? head - tail : size - tail;
    int secondFrames = head > tail ? 0 : head;
    gw->txRetry = 0;
    atomicAnd(gw->txKick, ~1u);
    vornMutexUnlock(&gw->lock);

    // The run cannot change while lock is released: frames are built only in
    // the slot at ringHead, which is outside it.
    if (sendPart(gw, epoch, tail, firstFrames, size) && secondFrames > 0)
        sendPart(gw, epoch, 0, secondFrames, size);
}

} // namespace

int txThread(void *gateway) {
    GwServer *gw = static_cast<GwServer *>(gateway);
    atomicStore(gw->txState, 1);
    atomicAnd(gw->txKick, ~1u);
    while (mayRun(gw)) {
        if (atomicLoad(gw->connected) != 1) {
            pause(kDownPause);
            continue;
        }
        if (atomicLoad(gw->txFailed)) {
            pause(kFailedPause);
            continue;
        }
        sendPass(gw);
    }
    atomicStore(gw->txRun, -1);
    return 0;
}

} // namespace vexo
