// The transmit thread: sends what application threads hand over (the frames
// a write pushed into the ring, asynchronous commands), what the socket did
// not take at once, and the receive thread's loss probes. Application
// threads never send themselves: a writer preempted inside a send would
// hold back every other handle's frames. The receive thread sends the window
// refills of a batch itself as far as the socket takes them without waiting
// (sendRingNow); the rest is this thread's. One thread at a time sends the
// ring (datapath/tx_ring.h), so frames leave in the order they were pushed;
// whoever's send made room in it pushes the writes a full ring held back.
#include "datapath/datapath.h"
#include "datapath/spin_wait.h"
#include "link.h"

namespace vexo {

namespace {

bool mayRun(GwServer *gw) { return mayRun(gw->life.tx); }

bool maySend(GwServer *gw) {
    return atomicLoad(gw->link.connected) == 1 && !atomicLoad(gw->link.txFailed);
}

bool carryWaits(GwServer *gw) { return atomicLoad(gw->stream.txCarryLen) > 0; }

// lock held: something is handed over, or the ring or a cut frame waits.
bool workWaits(GwServer *gw) {
    if (atomicLoad(gw->txw.txKick) & 1u)
        return true;
    return maySend(gw) && (ringRunWaits(&gw->ring) || carryWaits(gw));
}

// After its work the thread spins on the doorbell for a while (lock not
// held), so that a hand-over soon after costs the writer no system call;
// then it sleeps, marked as sleeping, until signalled.
void waitForWork(GwServer *gw) {
    spinUntil(spinBoundNs(gw), [&] { return (atomicLoad(gw->txw.txKick) & 1u) || !mayRun(gw); });
    Hold hold(gw->lock);
    while (mayRun(gw) && !workWaits(gw)) {
        atomicStore(gw->txw.sleeping, 1);
        vornCondWait(&gw->txw.txCond, &gw->lock);
        atomicStore(gw->txw.sleeping, 0);
    }
    atomicAnd(gw->txw.txKick, ~1u);
}

// A send that falls short (the socket takes nothing more for the command
// time-out, a gateway that stopped reading, after part of the run or
// message went) gives the link up, as a failed one does; one that could
// send nothing at all is tried again.

// The rest of a cut message, and nothing else.
void sendCarry(GwServer *gw) {
    uint32_t epoch = atomicLoad(gw->link.linkEpoch);
    if (sendOnLink(gw, epoch, nullptr, 0, clampMs(atomicLoad(gw->config.cmdTimeout)), false) != 1)
        dropLinkOf(gw, epoch, "txThread", __LINE__);
}

} // namespace

void sendQueuedCommands(GwServer *gw) {
    uint32_t transId, epoch;
    while (int len = takeQueuedCommand(gw, &gw->txw.txCmd, &transId, &epoch)) {
        if (sendOnLink(gw, epoch, &gw->txw.txCmd, len, clampMs(atomicLoad(gw->config.cmdTimeout))) == len)
            continue;
        commandUnsent(gw, transId);
        dropLinkOf(gw, epoch, "canEthSendCmd", __LINE__);
    }
}

void pushBlockedWrites(GwServer *gw) {
    if (!ringTakeBlocked(&gw->ring))
        return;
    for (HostHandle *h : gw->handles) {
        if (!h || !handleValid(h))
            continue;
        int r;
        txPushWindow(h, &r);
        if (r != VEXO_OK) {
            ringNoteBlocked(&gw->ring); // full again: the next run retries
            return;
        }
    }
}

namespace {

// lock held: takes the ring's waiting run for a send on the current link.
bool takeRun(GwServer *gw, RingRun *run, uint32_t *epoch) {
    if (!maySend(gw) || !ringTakeRun(&gw->ring, run))
        return false;
    *epoch = atomicLoad(gw->link.linkEpoch);
    return true;
}

// lock held, after the send of a run: sent frames of it left, < 0 the send
// failed. They leave the ring at once, so that none is ever sent twice,
// unless the link changed meanwhile (its ring was reset); a send that made
// room pushes what writes left queued for a full ring.
void endRun(GwServer *gw, const RingRun &run, uint32_t epoch, int sent) {
    bool sameLink = atomicLoad(gw->link.linkEpoch) == epoch;
    // A failure on a connection that is already gone says nothing about the
    // next one, whose handshake has cleared txFailed.
    if (sent < 0 && sameLink)
        atomicStore(gw->link.txFailed, 1);
    if (ringEndRun(&gw->ring, run, sameLink ? sent : 0))
        pushBlockedWrites(gw);
}

bool takeProbe(GwServer *gw) {
    Hold hold(gw->lock);
    bool due = gw->txw.probeDue;
    gw->txw.probeDue = 0;
    return due && maySend(gw);
}

// The waiting run of the ring, waiting up to the command time-out for room
// (two sends when it wraps past the ring's end: the loop comes back).
void sendRingWaiting(GwServer *gw) {
    RingRun run;
    uint32_t epoch;
    {
        Hold hold(gw->lock);
        if (!takeRun(gw, &run, &epoch))
            return;
    }
    int sent = sendFramesOnLink(gw, epoch, ringRunFrames(&gw->ring, run), run.frames,
                                clampMs(atomicLoad(gw->config.cmdTimeout)),
                                ringRunAnswered(&gw->ring, run));
    {
        Hold hold(gw->lock);
        endRun(gw, run, epoch, sent);
    }
    if (sent < 0 || (sent > 0 && sent < run.frames))
        dropLinkOf(gw, epoch, "txThread", __LINE__);
}

} // namespace

void sendRingNow(GwServer *gw) {
    for (;;) {
        RingRun run;
        uint32_t epoch;
        {
            Hold hold(gw->lock);
            if (!takeRun(gw, &run, &epoch))
                return;
        }
        int sent = sendFramesNoWait(gw, epoch, ringRunFrames(&gw->ring, run), run.frames,
                                    ringRunAnswered(&gw->ring, run));
        Hold hold(gw->lock);
        endRun(gw, run, epoch, sent);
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
        atomicStore(gw->life.tx.up, 1);
        wakeLife(gw);
    }
    while (mayRun(gw)) {
        waitForWork(gw);
        if (!mayRun(gw))
            break;
        if (carryWaits(gw) && maySend(gw))
            sendCarry(gw);
        sendQueuedCommands(gw);
        if (takeProbe(gw))
            sendLossProbe(gw);
        sendRingWaiting(gw);
    }
    vornMutexLock(&gw->lock);
    return threadEnded(gw, &gw->life.tx); // releases lock: nothing may follow
}

} // namespace vexo
