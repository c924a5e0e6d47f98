// The static table of gateway records: their making at load, their reset
// by a first open, their release at unload, the lookup by net number.
#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "datapath/datapath.h"
#include "link/link.h"

#include "plugin.h"

VornMutex debugPrintfLock;

namespace vexo {

GwServer canEthGwSvr[kGateways];

// Set by a successful attach; without it the records have no lock and no
// open may use them.
bool gAttached = false;

// Every lock and condition of a record lives from load to unload. A thread
// start and a last close could instead create and destroy the command
// channel's and the filter's locks each time, but then a thread still
// blocked on one of them (a command or an I/O control racing a close) would
// be left holding a destroyed object; existing locks are simply reused.
void initGatewayRecord(GwServer *gw) {
    std::memset(static_cast<void *>(gw), 0, sizeof *gw);
    for (VornMutex *m : {&gw->lock, &gw->stream.sendLock, &gw->cmd.transLock, &gw->cmd.replyLock,
                         &gw->times.timeLock, &gw->filter.filterLock, &gw->life.reasonLock})
        vornMutexInitX(m, 1);
    vornCondInit(&gw->txw.txCond);
    vornCondInit(&gw->life.cond);
    gw->life.timer = -1;
    gw->life.kaTimer = -1;
    gw->life.timerQueue = -1;
    gw->link.sock = -1;
    gw->link.connectSock = -1;
    gw->hold.timerFd = -1;
}

void releaseGatewayRecord(GwServer *gw) {
    for (EthHandle *&r : gw->records) {
        // One with a caller still inside is left to it, as at a close.
        if (r && !(r->state & (kReadBusy | kWriteBusy))) {
            releaseHandleQueues(r);
            std::free(r);
        }
        r = nullptr;
    }
    for (VornMutex *m : {&gw->lock, &gw->stream.sendLock, &gw->cmd.transLock, &gw->cmd.replyLock,
                         &gw->times.timeLock, &gw->filter.filterLock, &gw->life.reasonLock})
        vornMutexDestroy(m);
    vornCondDestroy(&gw->txw.txCond);
    vornCondDestroy(&gw->life.cond);
    releaseTimerQueue(gw);
}

// A first open's reset of the record (once its host has resolved): empty
// tables and ring, the gateway's timers, not connected.
int startGatewayRecord(GwServer *gw) {
    gw->peer.reservedWord = 0;
    resetIdFilter(gw);
    gw->txw.txKick = 0;
    atomicStore(gw->peer.baudrate, int32_t(VEXO_BAUD_UNKNOWN));
    resetTxRing(gw);
    int placed = placeTimerQueue(gw);
    if (placed != VEXO_OK)
        return placed;
    errno = 0;
    if (createGatewayTimers(gw) != VEXO_OK)
        return errno ? errno : VEXO_ENOMEM;
    gw->link.sock = -1;
    vornTimeGet(&gw->link.downSince);
    atomicStore(gw->link.connected, 0);
    atomicStore(gw->link.linkUp, 0);
    atomicStore(gw->link.txFailed, 0);
    return VEXO_OK;
}

int findGateway(int32_t net) {
    if (!gAttached)
        return -1;
    for (int i = 0; i < kGateways; ++i)
        if (canEthGwSvr[i].config.net == net)
            return i;
    return -1;
}

} // namespace vexo
