// Ending blocked transfers: the aborts of I/O control 9 and 10 and of a
// link that is given up. Each sets the abort bit under the gateway lock and
// wakes a transfer in progress; the waiter sees the bit and leaves with 4.
#include "datapath.h"

namespace vexo {

namespace {

// An application thread's abort signals once it has released lock, so
// that it makes no system call while it holds what the gateway's threads
// need. A close may complete before the signal is sent, and does not wait
// for it: the condition is the slot's record's, which stays until the
// unload, and a waiter that it wakes in vain tests its state again.
int abortTransfer(HostHandle *h, uint32_t abortBit, uint32_t busyBit, bool reader) {
    if (!handleValid(h))
        return VEXO_EBADFD;
    GwServer *gw = gatewayOf(h);
    VornCond *wake = nullptr;
    {
        Hold hold(gw->lock);
        if (!handleValid(h))
            return VEXO_EBADFD;
        EthHandle *eth = ethOf(h);
        eth->state |= abortBit;
        if (eth->state & busyBit)
            wake = reader ? &eth->rxCond : &eth->txCond;
    }
    if (wake)
        vornCondSignal(wake);
    return VEXO_OK;
}

} // namespace

int abortReception(HostHandle *h) { return abortTransfer(h, kRxAborted, kReadBusy, true); }

int abortTransmission(HostHandle *h) { return abortTransfer(h, kTxAborted, kWriteBusy, false); }

void abortGatewayTransfers(GwServer *gw) {
    Hold hold(gw->lock);
    for (HostHandle *h : gw->handles) {
        if (!h || !handleValid(h))
            continue;
        EthHandle *eth = ethOf(h);
        eth->state |= kTxAborted | kRxAborted;
        if (eth->state & kWriteBusy)
            signalWriter(gw, eth);
        if (eth->state & kReadBusy)
            signalReader(gw, eth);
    }
}

} // namespace vexo
