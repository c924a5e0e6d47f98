// Sending the transmit ring. Whoever pushed frames (a writer, the receive
// thread after a batch of confirmations) sends what the socket takes at once
// itself (sendRingNow); the transmit thread sends only what has to wait for
// room in the socket, the whole waiting run in one send (two when it wraps
// past the ring's end). One thread at a time sends the ring (txSending), so
// frames leave in the order they were pushed.
#include "datapath.h"
#include "link/link.h"
#include "plugin/plugin.h"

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

bool carryWaits(GwServer *gw) { return atomicLoad(gw->txCarryLen) > 0; }

// The first part of the waiting run: from ringTail to ringHead, or to the
// ring's end when the run wraps.
struct Run {
    uint32_t epoch;
    int first;
    int frames;
    int size;
};

bool ringWaits(const GwServer *gw) { return gw->ringHead != gw->ringTail; }

// lock held: takes the run for sending, unless another thread sends the
// ring or nothing waits.
bool takeRun(GwServer *gw, Run *run) {
    if (gw->txSending || !ringWaits(gw))
        return false;
    run->epoch = atomicLoad(gw->linkEpoch);
    run->size = ringSizeOf(gw);
    run->first = gw->ringTail;
    run->frames = gw->ringHead > gw->ringTail ? gw->ringHead - gw->ringTail : run->size - gw->ringTail;
    gw->txSending = 1;
    return true;
}

// lock held, after a send of the run: frames of it left the ring (sent, or
// a cut one now in the carry). ringTail moves past them at once, so that
// none is ever sent twice, unless the ring was reset meanwhile for a new
// connection. sent < 0: the send failed.
void retireRun(GwServer *gw, const Run &run, int sent) {
    gw->txSending = 0;
    bool sameLink = atomicLoad(gw->linkEpoch) == run.epoch;
    // A failure on a connection that is already gone says nothing about the
    // next one, whose handshake has cleared txFailed.
    if (sent < 0 && sameLink)
        atomicStore(gw->txFailed, 1);
    if (sent > 0 && sameLink && gw->ringTail == run.first) {
        gw->ringTail = uint16_t((run.first + sent) % run.size);
        pushBlockedWrites(gw);
    }
}

// The transmit thread's send of one run, waiting up to the command time-out
// for room: true when it went out whole.
bool sendRunWaiting(GwServer *gw, const Run &run) {
    int bytes = run.frames * VEXO_FRAME_SIZE;
    int r = maySend(gw) ? sendOnLink(gw, run.epoch, &gw->txRing[run.first], bytes,
                                     clampMs(atomicLoad(gw->cmdTimeout)))
                        : 0;
    Hold hold(gw->lock);
    retireRun(gw, run, r == bytes ? run.frames : r < 0 ? -1 : 0);
    gw->txRetry = r == bytes ? 0 : 1;
    return r == bytes;
}

// The rest of a cut frame, and nothing else: the transmit thread's duty
// when the ring is empty or another thread sends it.
void sendCarry(GwServer *gw) {
    uint32_t epoch = atomicLoad(gw->linkEpoch);
    if (sendOnLink(gw, epoch, nullptr, 0, clampMs(atomicLoad(gw->cmdTimeout))) < 0) {
        Hold hold(gw->lock);
        if (atomicLoad(gw->linkEpoch) == epoch)
            atomicStore(gw->txFailed, 1);
    }
}

// Waits for work and does it once: a carry, or the run that is waiting.
void sendPass(GwServer *gw) {
    vornMutexLock(&gw->lock);
    // Another thread's send of the ring leaves nothing for this one unless
    // it kicks (it does when the socket did not take everything).
    bool idle = !ringWaits(gw) || gw->txSending;
    if (idle && !carryWaits(gw)) {
        if (!(atomicLoad(gw->txKick) & 1u) && (!gw->txRetry || gw->txSending) && mayRun(gw) &&
            maySend(gw))
            vornCondWait(&gw->txCond, &gw->lock);
        atomicAnd(gw->txKick, ~1u);
        idle = !ringWaits(gw) || gw->txSending;
        if (!ringWaits(gw))
            gw->txRetry = 0; // an empty ring after a reset leaves nothing to retry
    }
    if (idle) {
        vornMutexUnlock(&gw->lock);
        if (carryWaits(gw) && maySend(gw))
            sendCarry(gw);
        return;
    }
    Run run;
    takeRun(gw, &run);
    bool wraps = gw->ringHead < gw->ringTail && gw->ringHead > 0;
    gw->txRetry = 0;
    atomicAnd(gw->txKick, ~1u);
    vornMutexUnlock(&gw->lock);

    // The run cannot change while lock is released: frames are built only in
    // the slot at ringHead, which is outside it. A run that wraps goes on
    // from slot 0 once its first part went out whole.
    if (!sendRunWaiting(gw, run) || !wraps)
        return;
    bool more;
    {
        Hold hold(gw->lock);
        more = takeRun(gw, &run);
    }
    if (more)
        sendRunWaiting(gw, run);
}

} // namespace

void kickTxThread(GwServer *gw) {
    atomicOr(gw->txKick, 1u);
    vornCondSignal(&gw->txCond);
}

void sendRingNow(GwServer *gw) {
    for (;;) {
        Run run;
        {
            Hold hold(gw->lock);
            if (!takeRun(gw, &run))
                return;
        }
        int sent = maySend(gw) ? sendFramesNoWait(gw, run.epoch, &gw->txRing[run.first], run.frames) : 0;
        Hold hold(gw->lock);
        retireRun(gw, run, sent);
        if (sent != run.frames || carryWaits(gw)) {
            // What would have to wait is the transmit thread's.
            kickTxThread(gw);
            return;
        }
    }
}

int txThread(void *gateway) {
    GwServer *gw = static_cast<GwServer *>(gateway);
    {
        Hold hold(gw->lock);
        atomicStore(gw->txState, 1);
        atomicAnd(gw->txKick, ~1u);
        wakeLife(gw);
    }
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
    vornMutexLock(&gw->lock);
    atomicStore(gw->txRun, -1);
    return threadEnded(gw, &gw->txLive); // releases lock: nothing may follow
}

} // namespace vexo
