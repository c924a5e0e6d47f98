// The keep-alive thread: probes a link on which nothing was received or
// sent for keepAlive milliseconds. Its pauses end at once when it is told to
// stop, so that a last close need not wait for them.
#include "link.h"

namespace vexo {

namespace {

bool connectedUnderLock(GwServer *gw) {
    Hold hold(gw->lock);
    return atomicLoad(gw->link.connected);
}

} // namespace

int keepAliveThread(void *arg) {
    GwServer *gw = static_cast<GwServer *>(arg);
    {
        Hold hold(gw->lock);
        atomicStore(gw->life.ka.up, 1);
        wakeLife(gw);
    }
    while (mayRun(gw->life.ka)) {
        while (!connectedUnderLock(gw)) {
            if (!mayRun(gw->life.ka))
                goto out;
            keepAlivePause(gw, 250);
        }
        while (mayRun(gw->life.ka) && atomicLoad(gw->link.connected)) {
            keepAlivePause(gw, 100);
            uint64_t now = 0, sinceRx, sinceTx;
            vornTimeGet(&now);
            {
                Hold hold(gw->times.timeLock);
                sinceRx = now - gw->times.lastRx;
                sinceTx = now - gw->times.lastTx;
            }
            uint64_t limit = msToNs(atomicLoad(gw->config.keepAlive));
            if ((sinceRx < limit && sinceTx < limit) || !mayRun(gw->life.ka) ||
                !atomicLoad(gw->link.connected))
                continue;
            uint8_t probe[4] = VEXO_KEEPALIVE_PAYLOAD;
            uint32_t room = sizeof probe;
            int r = canEthSendCmd(nullptr, VEXO_CMD_KEEPALIVE, probe, sizeof probe, gw,
                                  kCmdAsync, &room);
            if (r == VEXO_CMD_FAILED) {
                Hold hold(gw->lock);
                if (atomicLoad(gw->link.connected))
                    dropLink(gw, "keepAliveThread", __LINE__);
            }
        }
    }
out:
    vornMutexLock(&gw->lock);
    return threadEnded(gw, &gw->life.ka); // releases lock: nothing may follow
}

} // namespace vexo
