// Reading: messages out of a handle's receive queue, with or without
// waiting, in the 16-byte or the 24-byte (time-stamped) form.
#include <cstring>

#include "datapath.h"
#include "link/link.h"
#include "plugin/plugin.h"

namespace vexo {

namespace {

constexpr uint32_t kModeNoRead = VEXO_MODE_NO_READ | VEXO_MODE_NO_READ_2;

// The wait goes on while nothing ended it: a message, a time-out, an abort
// or the close.
bool stillWaiting(HostHandle *h, EthHandle *eth) {
    return handleValid(h) && eth->rxHead == eth->rxTail &&
           !(eth->rxTimerFlags & (kRxDelivered | kRxTimerFired)) && (eth->state & kReaderWaits) &&
           !(eth->state & kRxAborted);
}

// How long the socket reader waits before it looks again: a kick ends
// every wait sooner; this only bounds a kick that was missed.
constexpr unsigned kSocketWaitMs = 100;

// The wait on the socket itself (link/stream_reader.cpp) while this read
// holds the gateway's one socket-reader place and the connection it noted
// lasts; lock held, released while it waits and handles the stream.
void waitOnSocket(GwServer *gw, HostHandle *h, EthHandle *eth) {
    gw->sockReader = eth;
    uint32_t epoch = atomicLoad(gw->linkEpoch);
    int ep = gw->readEp, kick = gw->readerKick;
    while (stillWaiting(h, eth) && atomicLoad(gw->connected) && atomicLoad(gw->linkEpoch) == epoch) {
        vornMutexUnlock(&gw->lock);
        // Woken for the socket, the reader reads it even if its own wait has
        // ended meanwhile: the kernel woke it instead of the receive thread,
        // and nobody else would be told of these bytes.
        int ready = waitStreamAsReader(ep, kick, kSocketWaitMs);
        if (ready > 0)
            readStreamFor(gw, epoch);
        vornMutexLock(&gw->lock);
        if (ready < 0)
            break;
    }
    gw->sockReader = nullptr;
    if (gw->sockReaderAwaited)
        wakeLife(gw);
}

bool maySocketWait(const GwServer *gw) {
    return gw->streamWaits && !gw->sockReader && atomicLoad(gw->connected) &&
           atomicLoad(gw->rxIdle);
}

// Blocking read on an empty queue, lock held; returns with lock held and
// kReadBusy cleared. The timer stays armed when the wait ends early: re-arming
// it for the next wait, or its expiry, which then finds no wait of its own
// (EthHandle::rxDeadline), costs less than disarming it after every message.
void waitForMessage(GwServer *gw, HostHandle *h, EthHandle *eth) {
    eth->rxTimerFlags &= ~(kRxDelivered | kRxTimerFired);
    eth->rxResult = VEXO_OK;
    // Waiting is announced before lock is released to arm the timer: a
    // delivery or a time-out inside that window then ends the wait that has
    // not begun yet, instead of being missed.
    eth->state |= kReadBusy | kReaderWaits;
    uint64_t timeout = eth->rxTimeout;
    if (timeout != 0) {
        eth->rxDeadline = nowNs() + timeout;
        int timer = eth->rxTimer;
        vornMutexUnlock(&gw->lock);
        armTimer(timer, timeout);
        vornMutexLock(&gw->lock);
    }
    if (stillWaiting(h, eth) && maySocketWait(gw))
        waitOnSocket(gw, h, eth);
    while (stillWaiting(h, eth))
        vornCondWait(&eth->rxCond, &gw->lock);
    // Nobody waits any more: a later time-out must not post a result.
    eth->state &= ~(kReadBusy | kReaderWaits);
    if (!handleValid(h))
        wakeLife(gw); // the close that invalidated the handle waits for this
}

// Copies what the queue holds, up to room messages, oldest first.
int32_t copyOut(EthHandle *eth, CanMsg *msgs, CanMsgT *msgsT, int32_t room) {
    int32_t n = 0;
    int tail = eth->rxTail;
    int head = eth->rxHead;
    while (n < room && tail != head) {
        CanMsgT *e = &eth->rxQueue[tail];
        if (msgsT)
            std::memcpy(&msgsT[n], e, sizeof(CanMsgT));
        else
            std::memcpy(&msgs[n], e, sizeof(CanMsg));
        e->lost = 0;
        tail = tail + 1 >= eth->rxSize ? 0 : tail + 1;
        ++n;
    }
    eth->rxTail = tail;
    return n;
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
    if (!atomicLoad(gw->connected)) {
        result = VEXO_NOT_CONNECTED;
        goto out;
    }
    eth->state &= ~kRxAborted;
    *count = 0;
    if ((eth->mode & kModeNoRead) || !eth->rxQueue || eth->rxSize <= 0) {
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
    if (blocking && eth->rxHead == eth->rxTail) {
        waitForMessage(gw, h, eth);
        if (!handleValid(h)) {
            result = VEXO_CLOSED;
            goto out;
        }
        if (eth->state & kRxAborted) {
            result = VEXO_EINTR;
            goto out;
        }
        // A time-out counts only when it left nothing to copy; a read that
        // copies a message answers 0.
        if (eth->rxHead == eth->rxTail && eth->rxResult != VEXO_OK) {
            result = eth->rxResult;
            goto out;
        }
    }
    *count = copyOut(eth, msgs, msgsT, room);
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
