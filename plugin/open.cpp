// Opening a handle. The first open on a gateway refreshes its configuration,
// resolves its host, resets its tables, starts its three threads and returns
// only after the receive thread has connected and completed the handshake,
// or 384 once the connect time-out has run out, its reason kept beside the
// code (open_reason.cpp). Every failure runs one clean-up that undoes what
// this open did.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "datapath/datapath.h"
#include "link/link.h"
#include "plugin.h"

namespace vexo {

namespace {

// What this open has done so far, for the clean-up.
struct OpenProgress {
    GwServer *gw = nullptr;
    bool locked = false;
    bool first = false; // no other handle open: this open brings the gateway up
    bool fdOpened = false;
    bool hasSlot = false;
};

} // namespace

int allocHandleQueue(int32_t requested, CanMsgT **queue, int32_t *size) {
    int32_t n = queueSlotsFor(requested);
    *queue = static_cast<CanMsgT *>(std::calloc(size_t(n), sizeof(CanMsgT)));
    if (!*queue)
        return VEXO_ENOMEM;
    *size = n;
    return VEXO_OK;
}

void resetHandleWaits(EthHandle *eth) {
    eth->rxTimerFlags = 0;
    eth->txTimerArmed = 0;
    eth->state = 0;
    eth->rxResult = 0;
}

void initHandleWaits(EthHandle *eth) {
    resetHandleWaits(eth);
    vornCondInit(&eth->rxCond);
    vornCondInit(&eth->txCond);
}

int createHandleTimers(HostHandle *h, EthHandle *eth) {
    eth->rxTimer = createTimer(gatewayOf(h), canTimerRx, h);
    if (eth->rxTimer < 0) {
        eth->rxTimer = -1;
        return VEXO_ENOMEM;
    }
    eth->txTimer = createTimer(gatewayOf(h), canTimerTx, h);
    if (eth->txTimer < 0) {
        eth->txTimer = -1;
        return VEXO_ENOMEM;
    }
    return VEXO_OK;
}

int allocHandleQueues(EthHandle *eth, int32_t rxQueueSize, int32_t txQueueSize) {
    if (rxqAlloc(&eth->rxq, rxQueueSize) != VEXO_OK)
        return VEXO_ENOMEM;
    txReset(eth);
    if (allocHandleQueue(txQueueSize, &eth->txq.msgs, &eth->txq.size) != VEXO_OK)
        return VEXO_ENOMEM;
    return VEXO_OK;
}

namespace {

// A slot is free when no handle holds it and nobody is still inside its
// record: a reader or writer that a close gave up waiting for.
bool slotFree(const GwServer *gw, int slot) {
    const EthHandle *r = gw->records[slot];
    return !gw->handles[slot] && (!r || !(r->state & (kReadBusy | kWriteBusy)));
}

// The record of the first free slot, made on its first use; lock held.
EthHandle *takeSlotRecord(GwServer *gw, int index) {
    int slot = 0;
    while (slot < kHandleSlots && !slotFree(gw, slot))
        ++slot;
    if (slot == kHandleSlots)
        return nullptr;
    EthHandle *&r = gw->records[slot];
    if (!r) {
        r = static_cast<EthHandle *>(std::calloc(1, sizeof(EthHandle)));
        if (!r)
            return nullptr;
        r->gw = index;
        r->slot = slot;
        initHandleWaits(r);
    }
    // What a close left to a reader or writer that was still inside.
    freeHandleQueues(r);
    resetHandleWaits(r);
    r->rxTimer = r->txTimer = -1;
    return r;
}

int fail(HostHandle *h, OpenProgress &p, int code) {
    EthHandle *eth = ethOf(h);
    GwServer *gw = p.gw;
    bool stopped = false;
    if (p.first)
        keepOpenReason(gw, code); // before the stop ends what the attempts came to
    if (p.hasSlot) {
        if (gw->openCount == 0) {
            // The first open: the stop sequence undoes what it did to the
            // gateway (threads, timers), whatever part of the start ran.
            lifeStop(gw);
            stopped = true;
        }
        gw->handles[eth->slot] = nullptr;
    }
    bool hadTimers = eth && (eth->rxTimer != -1 || eth->txTimer != -1);
    if (eth) {
        deleteHandleTimers(eth);
        freeHandleQueues(eth); // the record itself stays the slot's
    }
    if (p.fdOpened)
        close(h->fd);
    h->fd = -1;
    if (p.locked)
        vornMutexUnlock(&gw->lock);
    // A handle timer callback may still be on its way to this record, or a
    // command-timer callback to the gateway's locks after a stop.
    if (hadTimers || stopped)
        waitTimerCallbacks(gw);
    if (stopped)
        lifeStopped(gw);
    h->priv = nullptr;
    std::free(h->info);
    h->info = nullptr;
    return code;
}

} // namespace

} // namespace vexo

using namespace vexo;

extern "C" int canOpenEth(int32_t net, uint32_t mode, int32_t txQueueSize,
                          int32_t rxQueueSize, int64_t txTimeoutMs, int64_t rxTimeoutMs,
                          HostHandle *h) {
    // Its waits are bounded by the connect time-out.
    NoCancel noCancel;
    if (!h || h->magic != VEXO_HANDLE_MAGIC)
        return VEXO_EBADFD;
    h->priv = nullptr;
    h->fd = -1;
    h->fnTable = &canVtableVxEth;
    OpenProgress p;
    auto *info = static_cast<PluginInfo *>(std::calloc(1, sizeof(PluginInfo)));
    h->info = info;
    if (!info)
        return fail(h, p, VEXO_ENOMEM);
    info->tag = VEXO_PLUGIN_TAG;
    info->version = VEXO_PLUGIN_VERSION;
    info->fnCount = VEXO_FN_COUNT;

    int index = findGateway(net);
    if (index < 0)
        return fail(h, p, VEXO_ENODEV);
    GwServer *gw = &canEthGwSvr[index];
    p.gw = gw;
    vornMutexLock(&gw->lock);
    p.locked = true;
    // A last close may still be stopping this gateway, or a first open
    // starting it, with lock released; the gateway is not ours to use until
    // that has finished.
    lifeWaitSettled(gw);
    p.first = gw->openCount == 0;

    int r;
    if (p.first && (r = refreshConfig(gw, index)) != VEXO_OK)
        return fail(h, p, r);
    if (lifeState(gw) == GwState::Idle && (r = lifePrepare(gw)) != VEXO_OK)
        return fail(h, p, r);

    h->fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (h->fd < 0)
        return fail(h, p, VEXO_ENOMEM);
    p.fdOpened = true;

    EthHandle *eth = takeSlotRecord(gw, index);
    if (!eth)
        return fail(h, p, VEXO_ENOMEM);
    h->priv = eth;
    eth->mode = mode;
    atomicStore(eth->idCount, 0);
    gw->handles[eth->slot] = h;
    p.hasSlot = true;

    if (rxTimeoutMs < 0 || txTimeoutMs < 0)
        return fail(h, p, VEXO_EINVAL);
    eth->rxTimeout = msToNs(uint64_t(rxTimeoutMs));
    eth->txTimeout = msToNs(uint64_t(txTimeoutMs));
    setRxHold(eth, gw->config.rxHoldFrames, gw->config.rxHoldUs);

    if (createHandleTimers(h, eth) != VEXO_OK)
        return fail(h, p, VEXO_ENOMEM);

    uint64_t t0 = nowNs();
    if (lifeState(gw) == GwState::Ready && (r = lifeStart(gw, t0)) != VEXO_OK)
        return fail(h, p, r);

    if (!handleValid(h))
        return fail(h, p, VEXO_ENOMEM);
    if (allocHandleQueues(eth, rxQueueSize, txQueueSize) != VEXO_OK)
        return fail(h, p, VEXO_ENOMEM);

    if (p.first)
        keepOpenReason(gw, VEXO_OK);
    ++gw->openCount;
    vornMutexUnlock(&gw->lock);
    return VEXO_OK;
}

extern "C" int canOpenPlugin(int32_t net, uint32_t mode, int32_t txQueueSize,
                             int32_t rxQueueSize, int64_t txTimeoutMs, int64_t rxTimeoutMs,
                             HostHandle *h) {
    return canOpenEth(net, mode, txQueueSize, rxQueueSize, txTimeoutMs, rxTimeoutMs, h);
}
