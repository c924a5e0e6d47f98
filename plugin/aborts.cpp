// Ending blocked transfers from outside the data path: the aborts of I/O
// control 9 and 10, the handle time-out callbacks and abortCanXfers. Each
// only sets a flag and signals under the gateway lock.
#include "plugin.h"

namespace vexo {

namespace {

// Sets the abort bit and wakes a transfer in progress; the waiter sees the
// bit and leaves with 4.
int abortTransfer(HostHandle *h, uint32_t abortBit, uint32_t busyBit, VornCond EthHandle::*cond) {
    if (!handleValid(h))
        return VEXO_EBADFD;
    GwServer *gw = gatewayOf(h);
    Hold hold(gw->lock);
    if (!handleValid(h))
        return VEXO_EBADFD;
    EthHandle *eth = ethOf(h);
    eth->state |= abortBit;
    if (eth->state & busyBit)
        vornCondSignal(&(eth->*cond));
    return VEXO_OK;
}

} // namespace

int abortReception(HostHandle *h) {
    return abortTransfer(h, kRxAborted, kReadBusy, &EthHandle::rxCond);
}

int abortTransmission(HostHandle *h) {
    return abortTransfer(h, kTxAborted, kWriteBusy, &EthHandle::txCond);
}

// The close deletes these timers and waits for callbacks in progress before
// it frees the EthHandle, so reading priv here is safe.
void canTimerRx(int, void *arg) {
    HostHandle *h = static_cast<HostHandle *>(arg);
    GwServer *gw = gatewayOf(h);
    Hold hold(gw->lock);
    if (!handleValid(h))
        return;
    EthHandle *eth = ethOf(h);
    eth->rxTimerFlags |= kRxTimerFired;
    if ((eth->state & kReaderWaits) && !(eth->state & kRxAborted)) {
        eth->rxResult = VEXO_RX_TIMEOUT;
        eth->state &= ~kReaderWaits;
        vornCondSignal(&eth->rxCond);
    }
}

void canTimerTx(int, void *arg) {
    HostHandle *h = static_cast<HostHandle *>(arg);
    GwServer *gw = gatewayOf(h);
    Hold hold(gw->lock);
    if (!handleValid(h))
        return;
    EthHandle *eth = ethOf(h);
    eth->txTimerArmed = 0;
    if ((eth->state & kWriterWaits) && !(eth->state & kTxAborted)) {
        eth->txResult = VEXO_TX_TIMEOUT;
        eth->state &= ~kWriterWaits;
        vornCondSignal(&eth->txCond);
    }
}

} // namespace vexo

// line and name serve diagnostics only.
extern "C" void abortCanXfers(vexo::GwServer *gw, int, const char *) {
    using namespace vexo;
    Hold hold(gw->lock);
    for (HostHandle *h : gw->handles) {
        if (!h)
            continue;
        abortTransmission(h);
        abortReception(h);
    }
}
