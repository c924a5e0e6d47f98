// The stop sequence: tells a gateway's three threads to stop, drops the
// link and a connect in progress, wakes a waiting command and the transmit
// thread, and gives the threads up to 20 s to end.
#include <sys/socket.h>

#include <algorithm>

#include "link/link.h"
#include "plugin.h"

namespace vexo {

namespace {

// A thread counts as alive from its creation, whether it has run yet or
// not, until its last act (threadEnded); its run and state flags tell
// neither: a thread that has not started has them as a stopped one has.
bool allEnded(const GwServer *gw) { return threadsEnded(gw); }

void requestStop(int32_t &run) {
    if (atomicLoad(run) > 0)
        atomicStore(run, 0);
}

} // namespace

// Every step that waits does so with lock released: the threads end on their
// own once told (a shutdown ends the receive thread's read, its exit wakes the
// transmit thread, the keep-alive thread's pause ends at once), and each of
// them reports its end on lifeCond.
int endComThreads(GwServer *gw, VornMutex *held) {
    requestStop(gw->rxRun);
    requestStop(gw->txRun);
    requestStop(gw->kaRun);
    wakeLife(gw);

    if (atomicLoad(gw->connecting)) {
        // Only shut down: the receive thread owns the socket and closes it
        // once its connect attempt returns.
        {
            Hold send(gw->sendLock);
            if (atomicLoad(gw->connecting) && gw->connectSock >= 0)
                shutdown(gw->connectSock, SHUT_RDWR);
        }
        atomicStore(gw->linkUp, 0);
        vornTimeGet(&gw->downSince);
        abortCanXfers(gw, __LINE__, "endComThreads");
    }
    if (atomicLoad(gw->connected))
        dropLink(gw, "endComThreads", __LINE__);
    endCommandWaits(gw);
    if (atomicLoad(gw->connected)) {
        // A handshake completed after the teardown above.
        {
            Hold send(gw->sendLock);
            shutdown(gw->sock, SHUT_RDWR);
        }
        static const char dummy[] = "dummy";
        sendToSocketWithTimeout(gw, gw->sock, dummy, 1, 50, false);
        vornCondSignal(&gw->txCond);
        atomicStore(gw->txFailed, 1);
    }

    // The wait releases lock, which the caller holds once (held) or which is
    // taken for it here; the threads store their last flags under it. It ends
    // as soon as the last thread has reported its end; every 50 ms it ends a
    // command that began to wait after the wake above (the keep-alive
    // thread's), and wakes the transmit thread, in case either missed its
    // signal.
    if (held != &gw->lock)
        vornMutexLock(&gw->lock);
    uint64_t end = nowNs() + 20000 * kMs;
    while (!waitLife(gw, std::min(end, nowNs() + 50 * kMs), allEnded) && nowNs() < end) {
        endCommandWaits(gw);
        if (atomicLoad(gw->txRun) >= 0 && atomicLoad(gw->rxState) != 0)
            vornCondSignal(&gw->txCond);
    }
    // Judged under lock: a thread that is seen ended has released lock as
    // its last act and runs no code of the plug-in any more.
    bool ended = allEnded(gw);
    if (held != &gw->lock)
        vornMutexUnlock(&gw->lock);

    gw->threadsUp = 0;
    gw->initDone = 0;
    deleteGatewayTimers(gw);
    return ended ? 0 : 1;
}

} // namespace vexo
