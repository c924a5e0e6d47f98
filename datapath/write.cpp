// Writing: messages into the handle's transmit queue, at most kWindow of
// them in the gateway's hands unconfirmed; a blocking write waits until the
// gateway has confirmed all of them.
#include <cstring>

#include "datapath.h"

namespace vexo {

namespace {

bool idAdmitted(uint32_t id) {
    return id <= 0x7FF || (id >= 0x20000000u && id <= 0x3FFFFFFFu) ||
           (id >= 0x40000000u && id <= 0x400000FFu) ||
           (id >= 0x41000000u && id <= 0x41FFFFFFu);
}

void setTimer(int timer, uint64_t ns) {
    if (timer < 0)
        return;
    VornTimerSpec spec = {ns, 0};
    vornTimerSet(timer, 0, &spec, nullptr);
}

void kickTxThread(GwServer *gw) {
    atomicOr(gw->txKick, 1u);
    vornCondSignal(&gw->txCond);
}

// Copies the messages that fit into the queue at txHead. 22 when one of them
// has an identifier outside the admitted ranges: then nothing of this call
// stays queued, since txHead is stored only at the end.
int enqueue(EthHandle *eth, const CanMsg *msgs, int32_t n, int32_t *taken) {
    int idx = eth->txHead;
    int32_t k = 0;
    for (; k < n; ++k) {
        const CanMsg &m = msgs[k];
        if (!idAdmitted(m.id))
            return VEXO_EINVAL;
        int next = idx + 1 >= eth->txSize ? 0 : idx + 1;
        if (next == eth->txAck)
            break; // full: the queue holds txSize - 1 messages
        CanMsgT &e = eth->txQueue[idx];
        e.id = m.id;
        e.len = m.len;
        e.lost = 0;
        e.reserved = 0;
        std::memcpy(e.data, m.data, 8);
        e.timestamp = kTxEntryQueued;
        idx = next;
    }
    eth->txHead = idx;
    *taken = k;
    return VEXO_OK;
}

// Waits for the outcome of a blocking write, lock held; returns with lock
// held and the write's bits cleared. The timer is disarmed before kWriteBusy
// is cleared, so the close keeps the records alive until then.
void waitForConfirmation(GwServer *gw, HostHandle *h, EthHandle *eth) {
    eth->txResult = VEXO_OK;
    eth->state |= kWriteBusy | kWriterWaits;
    eth->txTimerArmed = 1;
    uint64_t timeout = eth->txTimeout;
    int timer = eth->txTimer;
    if (timeout != 0) {
        vornMutexUnlock(&gw->lock);
        setTimer(timer, timeout);
        vornMutexLock(&gw->lock);
    }
    // A time-out that fired while lock was released shows in txTimerArmed
    // or in a cleared kWriterWaits.
    while (handleValid(h) && eth->txTimerArmed == 1 && (eth->state & kWriterWaits) &&
           !(eth->state & kTxAborted))
        vornCondWait(&eth->txCond, &gw->lock);
    if (timeout != 0) {
        vornMutexUnlock(&gw->lock);
        setTimer(timer, 0);
        vornMutexLock(&gw->lock);
    }
    eth->state &= ~(kWriteBusy | kWriterWaits);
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
    Hold hold(gw->lock);
    if (!handleValid(h))
        return VEXO_EBADFD;
    if (!atomicLoad(gw->connected))
        return VEXO_NOT_CONNECTED;
    EthHandle *eth = ethOf(h);
    eth->state &= ~kTxAborted;
    *count = 0;
    if (eth->state & kWriteBusy)
        return VEXO_WRITE_BUSY;
    if (!eth->txQueue || eth->txSize < 2 || n <= 0)
        return VEXO_OK;

    int32_t taken = 0;
    int32_t headBefore = eth->txHead;
    int r = enqueue(eth, msgs, n, &taken);
    if (r != VEXO_OK)
        return r;
    if (taken == 0)
        return VEXO_OK;

    // With a full window the receive dispatch pushes them as confirmations
    // come; a blocking call waits for those like for its own pushes. (An
    // immediate "0, count 0" would leave the caller to send them again.)
    if (eth->txInFlight < kWindow) {
        // Everything queued goes out while the window has room, messages
        // queued earlier first; never-confirmed messages take no place in it.
        int pushes = 0;
        do {
            r = canTriggerTx(h);
            if (r != VEXO_OK) {
                gw->ringBlocked = 1;
                break;
            }
            ++pushes;
        } while (eth->txNext != eth->txHead && eth->txInFlight < kWindow);
        if (pushes == 0) {
            // A full ring. Non-blocking: they stay queued for the next push
            // on this handle. Blocking: wait if confirmations in flight will
            // push them; else nothing would, and the call answers 262 with
            // nothing of its own left queued (its count says none was taken).
            if (!blocking) {
                *count = taken;
                return r;
            }
            if (eth->txInFlight == 0) {
                eth->txHead = headBefore;
                return r;
            }
        } else {
            kickTxThread(gw);
        }
    } else if (!blocking) {
        *count = taken;
        return VEXO_OK;
    }

    if (!blocking) {
        *count = taken;
        return VEXO_OK;
    }
    if (eth->txInFlight == 0) {
        // Nothing awaits a confirmation, so none will end a wait.
        if (eth->txAck == eth->txHead) {
            *count = taken;
            return VEXO_OK;
        }
        // The ring filled up behind never-confirmed messages: drop the rest,
        // as the window refill does.
        eth->txHead = eth->txNext;
        eth->txAck = eth->txNext;
        return VEXO_RING_FULL;
    }

    waitForConfirmation(gw, h, eth);
    if (!handleValid(h))
        return VEXO_CLOSED;
    int result = (eth->state & kTxAborted) ? VEXO_EINTR : eth->txResult;
    if (result == VEXO_OK)
        *count = taken;
    // Entries still in flight are no longer awaited, queued ones are
    // discarded; confirmations still due for them are counted as orphans.
    eth->txOrphans += eth->txInFlight;
    eth->txInFlight = 0;
    eth->txAck = eth->txNext;
    eth->txHead = eth->txNext;
    return result;
}

void pushBlockedWrites(GwServer *gw) {
    if (!gw->ringBlocked)
        return;
    gw->ringBlocked = 0;
    for (HostHandle *h : gw->handles) {
        if (!h || !handleValid(h))
            continue;
        EthHandle *eth = ethOf(h);
        while (eth->txNext != eth->txHead && eth->txInFlight < kWindow) {
            if (canTriggerTx(h) != VEXO_OK) {
                gw->ringBlocked = 1; // full again: the next run retries
                return;
            }
        }
    }
}

int canWriteVxEth(HostHandle *h, CanMsg *msgs, int32_t *count, void *overlapped) {
    return canWriteInternalVxEth(h, msgs, count, overlapped, 1);
}

int canSendVxEth(HostHandle *h, CanMsg *msgs, int32_t *count) {
    return canWriteInternalVxEth(h, msgs, count, nullptr, 0);
}

} // namespace vexo
