// Reading: messages out of a handle's receive queue, with or without
// waiting, in the 16-byte or the 24-byte (time-stamped) form.
#include <pthread.h>

#include "datapath.h"

namespace vexo {

namespace {

constexpr uint32_t kModeNoRead = VEXO_MODE_NO_READ | VEXO_MODE_NO_READ_2;

// The wait goes on while nothing ended it: a message, a time-out, an abort
// or the close.
// A coalescing wait (rxWant > 1) ends only when the receive thread ends it:
// a message alone does not.
bool stillWaiting(HostHandle *h, EthHandle *eth) {
    return handleValid(h) && (eth->rxWant > 1 || rxqEmpty(&eth->rxq)) &&
           !(eth->rxTimerFlags & (kRxDelivered | kRxTimerFired)) && (eth->state & kReaderWaits) &&
           !(eth->state & kRxAborted);
}

struct ReadWait {
    GwServer *gw;
    EthHandle *eth;
};

// A thread cancelled in the wait (or leaving it through pthread_exit) comes
// back with lock held and unwinds: the read ends as an abort would end it,
// so that the handle can read again and its close does not wait for it.
void leaveCancelledRead(void *arg) {
    auto *w = static_cast<ReadWait *>(arg);
    rxHoldDrop(w->gw, w->eth);
    w->eth->state &= ~(kReadBusy | kReaderWaits);
    wakeLife(w->gw); // a close may wait for this reader or writer to leave
    vornMutexUnlock(&w->gw->lock);
}

// Blocking read on an empty queue, lock held; returns with lock held and
// kReadBusy cleared. The timer stays armed when the wait ends early: re-arming
// it for the next wait, or its expiry, which then finds no wait of its own
// (EthHandle::rxDeadline), costs less than disarming it after every message.
void waitForMessage(GwServer *gw, HostHandle *h, EthHandle *eth, int32_t room) {
    eth->rxTimerFlags &= ~(kRxDelivered | kRxTimerFired);
    eth->rxWant = rxWantFor(eth, room);
    eth->rxResult = VEXO_OK;
    // Waiting is announced before lock is released to arm the timer: a
    // delivery or a time-out inside that window then ends the wait that has
    // not begun yet, instead of being missed.
    eth->state |= kReadBusy | kReaderWaits;
    uint64_t timeout = eth->rxTimeout;
    // A wait without a time-out has no deadline: an earlier wait's timer,
    // still armed, must not end it when it expires.
    eth->rxDeadline = UINT64_MAX;
    if (timeout != 0) {
        eth->rxDeadline = nowNs() + timeout;
        int timer = eth->rxTimer;
        vornMutexUnlock(&gw->lock);
        armTimer(gw, timer, timeout);
        vornMutexLock(&gw->lock);
    }
    ReadWait wait = {gw, eth};
    pthread_cleanup_push(leaveCancelledRead, &wait);
    while (stillWaiting(h, eth))
        vornCondWait(&eth->rxCond, &gw->lock);
    pthread_cleanup_pop(0);
    // Nobody waits any more: a later time-out must not post a result, nor
    // the receive thread's hold a wake-up.
    rxHoldDrop(gw, eth);
    eth->rxWant = 1;
    eth->state &= ~(kReadBusy | kReaderWaits);
    if (!handleValid(h))
        wakeLife(gw); // the close that invalidated the handle waits for this
}

} // namespace

int canReadInternalVxEth(HostHandle *h, CanMsg *msgs, CanMsgT *msgsT, int32_t *count,
                         void *, int blocking) {
    if (!handleValid(h))
        return VEXO_EBADFD;
    if (!count)
        return VEXO_EINVAL;
    int32_t room = *count;
    if (room > 0 && !msgs && !msgsT)
        return VEXO_EINVAL;
    GwServer *gw = gatewayOf(h);
    vornMutexLock(&gw->lock);
    int result = VEXO_OK;
    EthHandle *eth = ethOf(h);
    if (!handleValid(h)) {
        result = VEXO_EBADFD;
        goto out;
    }
    // What was received before a link was given up is still handed out; only
    // an empty queue answers that the gateway is not connected. (Kept until
    // the link is back, it would arrive late, behind the new connection's.)
    // The frames a reconnection's replay of the identifiers brings wait in
    // the queue until it is done: the link is not back before.
    if (!atomicLoad(gw->link.connected) &&
        (atomicLoad(gw->link.replaying) || !rxqHasSlots(&eth->rxq) || rxqEmpty(&eth->rxq))) {
        result = VEXO_NOT_CONNECTED;
        goto out;
    }
    eth->state &= ~kRxAborted;
    *count = 0;
    if ((eth->mode & kModeNoRead) || !rxqHasSlots(&eth->rxq)) {
        result = VEXO_CANNOT_READ;
        goto out;
    }
    if (atomicLoad(eth->idCount) == 0) {
        result = VEXO_NO_ID;
        goto out;
    }
    if (eth->state & kReadBusy) {
        result = VEXO_READ_BUSY;
        goto out;
    }
    if (blocking && rxqEmpty(&eth->rxq)) {
        waitForMessage(gw, h, eth, room);
        if (!handleValid(h)) {
            result = VEXO_CLOSED;
            goto out;
        }
        // An abort or a time-out counts only when it left nothing to copy: a
        // read that copies a message answers 0. Frames that came before a
        // link was given up are handed out, not kept until it is back.
        if ((eth->state & kRxAborted) && rxqEmpty(&eth->rxq)) {
            result = VEXO_EINTR;
            goto out;
        }
        if (rxqEmpty(&eth->rxq) && eth->rxResult != VEXO_OK) {
            result = eth->rxResult;
            goto out;
        }
    }
    *count = rxqTake(&eth->rxq, msgs, msgsT, room);
out:
    vornMutexUnlock(&gw->lock);
    return result;
}

int canReadVxEth(HostHandle *h, CanMsg *msgs, int32_t *count, void *overlapped) {
    return canReadInternalVxEth(h, msgs, nullptr, count, overlapped, 1);
}

int canTakeVxEth(HostHandle *h, CanMsg *msgs, int32_t *count) {
    return canReadInternalVxEth(h, msgs, nullptr, count, nullptr, 0);
}

int canReadTEth(HostHandle *h, CanMsgT *msgs, int32_t *count, void *overlapped) {
    return canReadInternalVxEth(h, nullptr, msgs, count, overlapped, 1);
}

int canTakeTEth(HostHandle *h, CanMsgT *msgs, int32_t *count) {
    return canReadInternalVxEth(h, nullptr, msgs, count, nullptr, 0);
}

} // namespace vexo
