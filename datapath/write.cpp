// Writing: messages into the handle's transmit queue, at most kWindow of
// them in the gateway's hands unconfirmed; a blocking write waits until the
// gateway has confirmed all of them.
#include <pthread.h>

#include <cstring>

#include "datapath.h"
#include "spin_wait.h"

namespace vexo {

namespace {

struct WriteWait {
    GwServer *gw;
    EthHandle *eth;
};

// A thread cancelled in the wait (or leaving it through pthread_exit) comes
// back with lock held and unwinds: the write ends as an abort would end it,
// so that the handle can write again and its close does not wait for it.
void leaveCancelledWrite(void *arg) {
    auto *w = static_cast<WriteWait *>(arg);
    w->eth->state &= ~(kWriteBusy | kWriterWaits);
    txDropQueued(w->eth);
    wakeLife(w->gw); // a close may wait for this reader or writer to leave
    vornMutexUnlock(&w->gw->lock);
}

// Waits for the outcome of a blocking write, lock held; returns with lock
// held and the write's bits cleared. The timer stays armed when the wait
// ends early: the next write re-arms it, or its expiry finds no wait of its
// own (EthHandle::txDeadline). The transmit thread, woken for the frames
// the write pushed (*kick), is signalled while lock is released to arm the
// timer, before the wait.
void waitForConfirmation(GwServer *gw, HostHandle *h, EthHandle *eth, bool *kick) {
    eth->txResult = VEXO_OK;
    eth->state |= kWriteBusy | kWriterWaits;
    eth->txTimerArmed = 1;
    uint64_t timeout = eth->txTimeout;
    int timer = eth->txTimer;
    // A wait without a time-out has no deadline: an earlier wait's timer,
    // still armed, must not end it when it expires.
    eth->txDeadline = timeout != 0 ? nowNs() + timeout : UINT64_MAX;
    if (timeout != 0 || *kick) {
        vornMutexUnlock(&gw->lock);
        if (*kick)
            signalTxThread(gw);
        *kick = false;
        if (timeout != 0)
            armTimer(gw, timer, timeout);
        vornMutexLock(&gw->lock);
    }
    // A confirmation that comes within about a round trip is waited for
    // awake, with lock released: whoever ends the wait meanwhile clears
    // txSpinning and rings nothing. Whatever else ends it (an abort, the
    // time-out, a close) is seen once the spin is over.
    uint64_t began = nowNs();
    if (uint64_t bound = spinBoundNs(gw); bound != 0 && (eth->state & kWriterWaits)) {
        atomicStore(eth->txSpinning, 1);
        std::atomic_ref<int32_t>(gw->txw.spinners).fetch_add(1);
        vornMutexUnlock(&gw->lock);
        spinUntil(bound, [&] { return !atomicLoad(eth->txSpinning); });
        std::atomic_ref<int32_t>(gw->txw.spinners).fetch_sub(1);
        vornMutexLock(&gw->lock);
        atomicStore(eth->txSpinning, 0);
    }
    // A time-out that fired while lock was released shows in txTimerArmed
    // or in a cleared kWriterWaits.
    WriteWait wait = {gw, eth};
    pthread_cleanup_push(leaveCancelledWrite, &wait);
    while (handleValid(h) && eth->txTimerArmed == 1 && (eth->state & kWriterWaits) &&
           !(eth->state & kTxAborted))
        vornCondWait(&eth->txCond, &gw->lock);
    pthread_cleanup_pop(0);
    if (handleValid(h) && !(eth->state & kWriterWaits) && eth->txResult == VEXO_OK)
        noteConfirmWait(gw, nowNs() - began);
    eth->state &= ~(kWriteBusy | kWriterWaits);
    if (!handleValid(h))
        wakeLife(gw); // the close that invalidated the handle waits for this
}

// The write under lock. *kick: frames were pushed and the transmit thread
// is to be signalled, which the caller does once lock is released.
int writeLocked(GwServer *gw, HostHandle *h, const CanMsg *msgs, int32_t *count, int32_t n,
                int blocking, bool *kick) {
    if (!handleValid(h))
        return VEXO_EBADFD;
    if (!atomicLoad(gw->link.connected))
        return VEXO_NOT_CONNECTED;
    EthHandle *eth = ethOf(h);
    eth->state &= ~kTxAborted;
    *count = 0;
    if (eth->state & kWriteBusy)
        return VEXO_WRITE_BUSY;
    if (!eth->txq.msgs || eth->txq.size < 2 || n <= 0)
        return VEXO_OK;

    int32_t taken = 0;
    int32_t headBefore = eth->txq.head;
    int r = txEnqueue(eth, msgs, n, &taken);
    if (r != VEXO_OK)
        return r;
    if (taken == 0)
        return VEXO_OK;

    // With a full window the receive dispatch pushes them as confirmations
    // come; a blocking call waits for those like for its own pushes. (An
    // immediate "0, count 0" would leave the caller to send them again.)
    int pushes = 0;
    if (txWindowOpen(eth)) {
        pushes = txPushWindow(h, &r);
        if (r != VEXO_OK)
            ringNoteBlocked(&gw->ring); // the ring's next sender pushes the rest
        if (pushes > 0) {
            noteTxWork(gw);
            *kick = true;
        }
    }
    if (!blocking) {
        *count = taken;
        return pushes == 0 ? r : VEXO_OK;
    }
    if (txInFlight(eth) == 0) {
        // Nothing awaits a confirmation, so none will end a wait.
        if (txIdle(eth)) {
            *count = taken;
            return VEXO_OK;
        }
        // The ring is full behind never-confirmed messages. The messages of
        // this call that went into the ring will go out and are reported;
        // the rest of this call is dropped, earlier calls' stay queued.
        *count = txDropUnpushedOf(eth, headBefore);
        return VEXO_RING_FULL;
    }

    waitForConfirmation(gw, h, eth, kick);
    if (!handleValid(h))
        return VEXO_CLOSED;
    int result = (eth->state & kTxAborted) ? VEXO_EINTR : eth->txResult;
    if (result == VEXO_OK)
        *count = taken;
    // Queued entries are discarded; those the gateway holds keep their
    // place in the window until their own echoes come (tx_queue.h).
    txDropQueued(eth);
    return result;
}

} // namespace

int canWriteInternalVxEth(HostHandle *h, CanMsg *msgs, int32_t *count, void *,
                          int blocking) {
    if (!handleValid(h))
        return VEXO_EBADFD;
    if (!count)
        return VEXO_EINVAL;
    int32_t n = *count;
    if (n > 0 && !msgs)
        return VEXO_EINVAL;
    GwServer *gw = gatewayOf(h);
    bool kick = false;
    int result;
    vornMutexLock(&gw->lock);
    result = writeLocked(gw, h, msgs, count, n, blocking, &kick);
    vornMutexUnlock(&gw->lock);
    // Signalled with lock released: the transmit thread, woken, finds it free.
    if (kick)
        signalTxThread(gw);
    return result;
}

int canWriteVxEth(HostHandle *h, CanMsg *msgs, int32_t *count, void *overlapped) {
    return canWriteInternalVxEth(h, msgs, count, overlapped, 1);
}

int canSendVxEth(HostHandle *h, CanMsg *msgs, int32_t *count) {
    return canWriteInternalVxEth(h, msgs, count, nullptr, 0);
}

} // namespace vexo
