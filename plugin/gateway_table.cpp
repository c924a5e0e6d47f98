// The static table of gateway records and the lookup by net number.
#include <cstring>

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
    for (VornMutex *m : {&gw->lock, &gw->sendLock, &gw->transLock, &gw->replyLock,
                         &gw->timeLock, &gw->filterLock})
        vornMutexInitX(m, 1);
    vornCondInit(&gw->txCond);
    vornCondInit(&gw->lifeCond);
    gw->lifeTimer = -1;
    gw->kaTimer = -1;
    gw->sock = -1;
    gw->connectSock = -1;
}

void releaseGatewayRecord(GwServer *gw) {
    for (VornMutex *m : {&gw->lock, &gw->sendLock, &gw->transLock, &gw->replyLock,
                         &gw->timeLock, &gw->filterLock})
        vornMutexDestroy(m);
    vornCondDestroy(&gw->txCond);
    vornCondDestroy(&gw->lifeCond);
}

int findGateway(int32_t net) {
    if (!gAttached)
        return -1;
    for (int i = 0; i < kGateways; ++i)
        if (canEthGwSvr[i].net == net)
            return i;
    return -1;
}

} // namespace vexo
