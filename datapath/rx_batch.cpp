// One batch of the stream's reader: the frames that one receive brought,
// dispatched under a single hold of lock. Readers and writers that the batch
// ends are noted once each and signalled after it, with lock released, so
// that a woken waiter finds lock free instead of blocking on it again.
#include <sched.h>

#include "datapath.h"
#include "link/link.h"

namespace vexo {

void wakeWaiter(GwServer *gw, VornCond *cond) {
    if (gw->wakeDeferred && gw->wakeCount < int(sizeof gw->wakeList / sizeof gw->wakeList[0])) {
        gw->wakeList[gw->wakeCount++] = cond;
        return;
    }
    vornCondSignal(cond);
}

void endReaderWait(GwServer *gw, EthHandle *eth) {
    if (gw->sockReader != eth) {
        wakeWaiter(gw, &eth->rxCond);
        return;
    }
    if (gw->streamBySockReader)
        return; // the reader is the one dispatching: it looks once it is done
    if (gw->wakeDeferred)
        gw->kickDue = 1;
    else
        kickSocketReader(gw);
}

void signalReader(GwServer *gw, EthHandle *eth) {
    if (gw->sockReader == eth)
        kickSocketReader(gw);
    else
        vornCondSignal(&eth->rxCond);
}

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
    gw->kickDue = 0;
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
    if (gw->kickDue)
        kickSocketReader(gw);
    gw->wakeCount = 0;
    gw->kickDue = 0;
    atomicStore(gw->wakeInFlight, 0);
}

void waitRxBatchSignals(GwServer *gw) {
    while (atomicLoad(gw->wakeInFlight)) {
        vornMutexUnlock(&gw->lock);
        sched_yield();
        vornMutexLock(&gw->lock);
    }
}

} // namespace vexo
