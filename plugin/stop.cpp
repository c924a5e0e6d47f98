// The stop sequence: tells a gateway's three threads to stop, drops the
// link and a connect in progress, wakes a waiting command and the transmit
// thread, and gives the threads up to 20 s to end.
#include <sys/socket.h>

#include "link/link.h"
#include "plugin.h"

namespace vexo {

namespace {

bool rxAlive(const GwServer *gw) {
    int32_t state = atomicLoad(gw->rxState);
    return state < 0 || (atomicLoad(gw->rxRun) >= 0 && state != 0);
}
bool txAlive(const GwServer *gw) {
    return atomicLoad(gw->txRun) >= 0 && atomicLoad(gw->txState) != 0;
}
bool kaAlive(const GwServer *gw) {
    return atomicLoad(gw->kaRun) >= 0 && atomicLoad(gw->kaState) != 0;
}

void requestStop(int32_t &run) {
    if (atomicLoad(run) > 0)
        atomicStore(run, 0);
}

// The command channel takes lock while it holds replyLock, so replyLock is
// not taken here; the flag bits are set with one atomic OR instead.
void wakeWaitingCommand(GwServer *gw) {
    if (atomicLoad(gw->replyFlags) & kCmdWaiting) {
        atomicOr(gw->replyFlags, kReplyReady | kCmdAbort);
        vornCondSignal(&gw->replyCond);
    }
}

} // namespace

int endComThreads(GwServer *gw, VornMutex *held) {
    requestStop(gw->rxRun);
    requestStop(gw->txRun);
    requestStop(gw->kaRun);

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
        pauseMs(50);
        abortCanXfers(gw, __LINE__, "endComThreads");
    }
    if (atomicLoad(gw->connected))
        dropLink(gw, "endComThreads", __LINE__);
    wakeWaitingCommand(gw);
    if (atomicLoad(gw->connected)) {
        // A handshake completed after the teardown above.
        {
            Hold send(gw->sendLock);
            shutdown(gw->sock, SHUT_RDWR);
        }
        pauseMs(50);
        static const char dummy[] = "dummy";
        sendToSocketWithTimeout(gw, gw->sock, dummy, 1, 50);
        vornCondSignal(&gw->txCond);
        atomicStore(gw->txFailed, 1);
    }

    if (held)
        vornMutexUnlock(held);
    for (int pass = 0; pass < 400; ++pass) {
        if (!rxAlive(gw) && !txAlive(gw) && !kaAlive(gw))
            break;
        wakeWaitingCommand(gw);
        if (atomicLoad(gw->txRun) >= 0 && atomicLoad(gw->rxState) != 0) {
            Hold hold(gw->lock);
            vornCondSignal(&gw->txCond);
        }
        pauseMs(50);
    }
    // The threads store their last flags under lock (every caller passes
    // it as held): taking it again orders those stores before anything that
    // reuses the record.
    if (held)
        vornMutexLock(held);

    gw->threadsUp = 0;
    gw->initDone = 0;
    if (gw->cmdTimer != -1) {
        vornTimerDelete(gw->cmdTimer);
        gw->cmdTimer = -1;
    }
    bool rxStill = atomicLoad(gw->rxRun) >= 0 && atomicLoad(gw->rxState) != 0;
    return rxStill || txAlive(gw) || kaAlive(gw) ? 1 : 0;
}

} // namespace vexo
