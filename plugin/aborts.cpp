// The handle time-out callbacks and the exported abortCanXfers (the aborts
// themselves are the data path's, datapath/transfer_abort.cpp). Each only
// sets a flag and signals under the gateway lock, on the timer thread or on
// whichever thread gives a link up.
#include "datapath/datapath.h"
#include "plugin.h"

namespace vexo {

namespace {

using Wake = void (*)(GwServer *, EthHandle *);

// A time-out ends a wait that no abort has ended already. noteExpiry records
// the expiry for a waiter that has not gone to sleep yet. Waiters do not
// disarm their timer when they are done: an expiry before the current
// wait's deadline is an earlier wait's and changes nothing. (A genuine one
// never comes early: the deadline is read before the timer is armed, on the
// same clock.)
template <class NoteExpiry>
void expire(void *arg, uint32_t waitBit, uint32_t abortBit, int32_t EthHandle::*result,
            uint64_t EthHandle::*deadline, int32_t code, Wake wake, NoteExpiry noteExpiry) {
    HostHandle *h = static_cast<HostHandle *>(arg);
    // The close deletes these timers and waits for callbacks in progress
    // before it frees the EthHandle, so reading priv here is safe.
    GwServer *gw = gatewayOf(h);
    Hold hold(gw->lock);
    if (!handleValid(h))
        return;
    EthHandle *eth = ethOf(h);
    if (nowNs() < eth->*deadline)
        return;
    noteExpiry(eth);
    if ((eth->state & waitBit) && !(eth->state & abortBit)) {
        eth->*result = code;
        eth->state &= ~waitBit;
        wake(gw, eth);
    }
}

} // namespace

void canTimerRx(int, void *arg) {
    expire(arg, kReaderWaits, kRxAborted, &EthHandle::rxResult, &EthHandle::rxDeadline, VEXO_RX_TIMEOUT,
           signalReader, [](EthHandle *e) { e->rxTimerFlags |= kRxTimerFired; });
}

void canTimerTx(int, void *arg) {
    expire(arg, kWriterWaits, kTxAborted, &EthHandle::txResult, &EthHandle::txDeadline, VEXO_TX_TIMEOUT,
           signalWriter, [](EthHandle *e) { e->txTimerArmed = 0; });
}

} // namespace vexo

// line and name serve diagnostics only.
extern "C" void abortCanXfers(vexo::GwServer *gw, int, const char *) {
    vexo::abortGatewayTransfers(gw);
}
