// One batch of the receive thread: the frames that one receive brought,
// dispatched under a single hold of lock. Readers and writers that the batch
// ends are noted once each and signalled after it, with lock released, so
// that a woken waiter finds lock free instead of blocking on it again.
#include "datapath.h"

namespace vexo {

void wakeWaiter(GwServer *gw, VornCond *cond) {
    VEXO_CHECK_HELD(gw->lock);
    GwBatch &b = gw->batch;
    if (b.wakeDeferred && b.wakeCount < int(sizeof b.wakeList / sizeof b.wakeList[0])) {
        b.wakeList[b.wakeCount++] = cond;
        return;
    }
    vornCondSignal(cond);
}

void signalReader(GwServer *gw, EthHandle *eth) {
    VEXO_CHECK_HELD(gw->lock);
    rxHoldDrop(gw, eth); // its wait ends otherwise: no longer held
    vornCondSignal(&eth->rxCond);
}

void signalWriter(GwServer *gw, EthHandle *eth) {
    VEXO_CHECK_HELD(gw->lock);
    vornCondSignal(&eth->txCond);
}

void noteTxPushed(GwServer *gw) {
    if (gw->batch.wakeDeferred) {
        gw->txFlushDue = 1;
        return;
    }
    kickTxThread(gw);
}

void beginRxBatch(GwServer *gw) {
    gw->batch.wakeDeferred = 1;
    gw->batch.wakeCount = 0;
    gw->txFlushDue = 0;
}

bool endRxBatch(GwServer *gw) {
    VEXO_CHECK_HELD(gw->lock);
    gw->batch.wakeDeferred = 0;
    bool flush = gw->txFlushDue;
    gw->txFlushDue = 0;
    return flush;
}

void signalRxBatch(GwServer *gw) {
    for (int i = 0; i < gw->batch.wakeCount; ++i)
        vornCondSignal(gw->batch.wakeList[i]);
    gw->batch.wakeCount = 0;
}

} // namespace vexo
