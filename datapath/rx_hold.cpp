// Receive coalescing: a blocking read that asked for it is woken once its
// queue holds what it waits for (rxWant messages), or once rxHoldNs have
// passed since the first message of its wait arrived, whichever comes
// first. Until then it is held: listed in the gateway's held list, which
// changes only under lock. Guarantees:
//  - A held reader is woken by the receive thread, never by another reader:
//    the count is checked as each message is queued (dispatch), and the
//    deadline by the receive thread's own timer (link/hold_timer.cpp), so
//    a starved or preempted reader delays only its own wake-up.
//  - Whatever ends a wait otherwise (a time-out, an abort, a link given
//    up, the close) takes the handle off the list first: a closed handle is
//    never reached through it.
//  - A read that finds its queue not empty returns at once; coalescing
//    only delays the wake-up of a reader that sleeps.
#include "datapath.h"

namespace vexo {

void setRxHold(EthHandle *eth, uint32_t frames, uint32_t delayUs) {
    if (delayUs > kRxHoldMaxUs)
        delayUs = kRxHoldMaxUs;
    eth->rxHoldFrames = frames;
    eth->rxHoldNs = uint64_t(delayUs) * 1000;
}

int32_t rxWantFor(const EthHandle *eth, int32_t room) {
    if (eth->rxHoldFrames <= 1 || eth->rxHoldNs == 0 || room <= 1)
        return 1;
    int32_t want = eth->rxHoldFrames > uint32_t(room) ? room : int32_t(eth->rxHoldFrames);
    // A full queue counts no further: never wait for more than it holds.
    int32_t most = eth->rxq.size - 1;
    return want > most ? (most < 1 ? 1 : most) : want;
}

void rxHoldNote(GwServer *gw, EthHandle *eth) {
    VEXO_CHECK_HELD(gw->lock);
    GwHold &hd = gw->hold;
    if (eth->rxHeldAt != 0)
        return; // the deadline runs from the first message only
    if (hd.count >= kHandleSlots) {
        wakeHeldReader(gw, eth); // cannot happen: one entry per slot
        return;
    }
    hd.held[hd.count++] = eth;
    eth->rxHeldAt = hd.count;
    eth->rxHeldDue = nowNs() + eth->rxHoldNs;
    if (hd.due == 0 || eth->rxHeldDue < hd.due)
        hd.due = eth->rxHeldDue;
}

void rxHoldDrop(GwServer *gw, EthHandle *eth) {
    VEXO_CHECK_HELD(gw->lock);
    int32_t at = eth->rxHeldAt;
    if (at == 0)
        return;
    GwHold &hd = gw->hold;
    EthHandle *last = hd.held[--hd.count];
    hd.held[at - 1] = last;
    last->rxHeldAt = at;
    hd.held[hd.count] = nullptr;
    eth->rxHeldAt = 0;
    if (hd.count == 0)
        hd.due = 0;
}

void wakeHeldReader(GwServer *gw, EthHandle *eth) {
    VEXO_CHECK_HELD(gw->lock);
    rxHoldDrop(gw, eth);
    if (!(eth->state & kReaderWaits))
        return;
    eth->rxTimerFlags |= kRxDelivered;
    eth->state &= ~kReaderWaits;
    wakeWaiter(gw, &eth->rxCond);
}

uint64_t rxHoldExpire(GwServer *gw, uint64_t now) {
    VEXO_CHECK_HELD(gw->lock);
    GwHold &hd = gw->hold;
    uint64_t next = 0;
    for (int32_t i = 0; i < hd.count;) {
        EthHandle *eth = hd.held[i];
        if (eth->rxHeldDue <= now) {
            wakeHeldReader(gw, eth); // the last entry moves into place i
            continue;
        }
        if (next == 0 || eth->rxHeldDue < next)
            next = eth->rxHeldDue;
        ++i;
    }
    hd.due = next;
    return next;
}

} // namespace vexo
