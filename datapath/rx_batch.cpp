// One batch of the receive thread: the frames that one receive brought,
// dispatched under a single hold of lock. Readers and writers that the batch
// ends are noted once each and signalled after it, with lock released, so
// that a woken waiter finds lock free instead of blocking on it again.
#include <sched.h>

#include "datapath.h"

namespace vexo {

void wakeWaiter(GwServer *gw, VornCond *cond) {
    if (gw->wakeDeferred && gw->wakeCount < int(sizeof gw->wakeList / sizeof gw->wakeList[0])) {
        gw->wakeList[gw->wakeCount++] = cond;
        return;
    }
    vornCondSignal(cond);
}

void signalReader(GwServer *, EthHandle *eth) { vornCondSignal(&eth->rxCond); }

void signalWriter(GwServer *, EthHandle *eth) { vornCondSignal(&eth->txCond); }

void noteTxPushed(GwServer *gw) {
    if (gw->wakeDeferred) {
        gw->txFlushDue = 1;
        return;
    }
    kickTxThread(gw);
}

void beginRxBatch(GwServer *gw) {
    gw->wakeDeferred = 1;
    gw->wakeCount = 0;
    gw->txFlushDue = 0;
}

bool endRxBatch(GwServer *gw) {
    gw->wakeDeferred = 0;
    atomicStore(gw->wakeInFlight, gw->wakeCount > 0 ? 1 : 0);
    bool flush = gw->txFlushDue;
    gw->txFlushDue = 0;
    return flush;
}

void signalRxBatch(GwServer *gw) {
    for (int i = 0; i < gw->wakeCount; ++i)
        vornCondSignal(gw->wakeList[i]);
    gw->wakeCount = 0;
    atomicStore(gw->wakeInFlight, 0);
}

void waitRxBatchSignals(GwServer *gw) {
    while (atomicLoad(gw->wakeInFlight) || atomicLoad(gw->signalsOnTheirWay)) {
        vornMutexUnlock(&gw->lock);
        sched_yield();
        vornMutexLock(&gw->lock);
    }
}

} // namespace vexo
