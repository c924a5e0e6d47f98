// Opening a handle. The first open on a gateway refreshes its configuration,
// resolves its host, resets its tables, starts its three threads and returns
// only after the receive thread has connected and completed the handshake.
// Every failure runs one clean-up that undoes what this open did.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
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
    bool condsCreated = false;
    bool fdOpened = false;
    bool hasSlot = false;
};

int platformError(int fallback) { return errno ? errno : fallback; }

// Configuration refresh: the registry entry of the record's own index.
int refreshConfig(GwServer *gw, int index) {
    void *reg = nullptr;
    if (openRegistryCanIfEther(&reg) != 0)
        return VEXO_OK; // the values read at load stay in force
    int32_t net = 0;
    char host[256] = {};
    uint16_t port = 0;
    uint32_t cmdTimeout = 0, connectTimeout = 0, linkParam = 0, keepAlive = 0, noDelay = 0;
    getPeerDataFromRegistry(reg, uint32_t(index), &net, host, sizeof host, &port, &cmdTimeout,
                            &connectTimeout, &linkParam, &keepAlive, &noDelay);
    host[sizeof host - 1] = '\0';
    if (net != gw->net) {
        closeRegistryCanIfEther(reg);
        return VEXO_ENODEV;
    }
    std::memcpy(gw->host, host, sizeof host);
    gw->port = port;
    atomicStore(gw->cmdTimeout, cmdTimeout);
    atomicStore(gw->connectTimeout, connectTimeout);
    gw->linkParam = linkParam;
    atomicStore(gw->keepAlive, keepAlive);
    atomicStore(gw->noDelay, noDelay);
    closeRegistryCanIfEther(reg);
    return VEXO_OK;
}

int resolveHost(GwServer *gw) {
    gw->ipAddr = inet_addr(gw->host);
    if (gw->ipAddr == 0xFFFFFFFFu) {
        // gethostbyname keeps its answer in static storage; resolve under a
        // process-wide lock so two gateways' opens cannot clash.
        static VornMutex *resolveLock = [] {
            static VornMutex m;
            vornMutexInitX(&m, 1);
            return &m;
        }();
        Hold hold(*resolveLock);
        hostent *he = gethostbyname(gw->host);
        if (he && he->h_addrtype == AF_INET && he->h_length == 4 && he->h_addr_list[0])
            std::memcpy(&gw->ipAddr, he->h_addr_list[0], 4);
    }
    if (gw->ipAddr == 0xFFFFFFFFu)
        return VEXO_RESOLVE;
    gw->hostResolved = 1;
    return VEXO_OK;
}


int initGateway(GwServer *gw) {
    int r = resolveHost(gw);
    if (r != VEXO_OK)
        return r;
    return startGatewayRecord(gw);
}

} // namespace

int allocHandleQueue(int32_t requested, CanMsgT **queue, int32_t *size) {
    int32_t n = requested < 1 ? 2 : (requested > kQueueMax ? kQueueMax : requested) + 1;
    *queue = static_cast<CanMsgT *>(std::calloc(size_t(n), sizeof(CanMsgT)));
    if (!*queue)
        return VEXO_ENOMEM;
    *size = n;
    return VEXO_OK;
}

int startGatewayRecord(GwServer *gw) {
    gw->reservedWord = 0;
    resetIdFilter(gw);
    gw->txKick = 0;
    atomicStore(gw->baudrate, int32_t(VEXO_BAUD_UNKNOWN));
    resetTxRing(gw);
    errno = 0;
    if (createGatewayTimers(gw) != VEXO_OK)
        return platformError(VEXO_ENOMEM);
    gw->sock = -1;
    vornTimeGet(&gw->downSince);
    atomicStore(gw->connected, 0);
    atomicStore(gw->linkUp, 0);
    atomicStore(gw->txFailed, 0);
    gw->initDone = 1;
    return VEXO_OK;
}

void initHandleWaits(EthHandle *eth) {
    eth->rxTimerFlags = 0;
    eth->txTimerArmed = 0;
    eth->state = 0;
    eth->rxResult = 0;
    vornCondInit(&eth->rxCond);
    vornCondInit(&eth->txCond);
}

int createHandleTimers(HostHandle *h, EthHandle *eth) {
    eth->rxTimer = vornTimerCreate(canTimerRx, h);
    if (eth->rxTimer < 0) {
        eth->rxTimer = -1;
        return VEXO_ENOMEM;
    }
    eth->txTimer = vornTimerCreate(canTimerTx, h);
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
    if (allocHandleQueue(txQueueSize, &eth->txQueue, &eth->txSize) != VEXO_OK)
        return VEXO_ENOMEM;
    return VEXO_OK;
}

namespace {

bool rxConnected(const GwServer *gw) { return atomicLoad(gw->rxState) > 0; }
bool rxConnectedOrRefused(const GwServer *gw) {
    return rxConnected(gw) || atomicLoad(gw->openFailure) == VEXO_CONN_REFUSED;
}
bool txStarted(const GwServer *gw) { return atomicLoad(gw->txState) != 0; }
bool kaStarted(const GwServer *gw) { return atomicLoad(gw->kaState) != 0; }
bool gatewayFree(const GwServer *gw) { return !gw->starting && !gw->stopping; }

// The thread is live (live 1) before it exists: a stop that follows at
// once, before the new thread has run a line, waits for its end all the
// same. lock is held.
int startThread(GwServer *gw, VornThreadId *id, int32_t *live, const char *name,
                VornThreadFunc fn) {
    ThreadAttr attr = {9, 0, 65536, {}};
    std::strncpy(attr.name, name, sizeof attr.name - 1);
    atomicStore(*live, 1);
    errno = 0;
    int r = vornThreadCreate(id, &attr, fn, gw);
    if (r != 0)
        atomicStore(*live, 0);
    return r;
}

// Starts the three threads, each after the one before has reported, all
// within the connect time-out from t0. lock is held once and released while
// waiting (starting keeps other opens off the gateway meanwhile).
int startThreadsLocked(GwServer *gw, uint64_t t0) {
    // The command channel's locks and conditions exist since load.
    atomicStore(gw->rxRun, 1);
    atomicStore(gw->kaRun, 1);
    atomicStore(gw->txRun, 1);
    uint64_t deadline = t0 + msToNs(atomicLoad(gw->connectTimeout));

    atomicStore(gw->rxState, 0);
    atomicStore(gw->openFailure, int32_t(VEXO_CONNECT_TIMEOUT)); // until an attempt says more
    if (startThread(gw, &gw->rxThreadId, &gw->rxLive, "rxThrd", rxThread) != 0) {
        int err = platformError(VEXO_THREAD_START);
        atomicStore(gw->rxRun, -1);
        atomicStore(gw->txRun, -1);
        atomicStore(gw->kaRun, -1);
        return err;
    }
    if (!waitLife(gw, deadline, rxConnectedOrRefused) || !rxConnected(gw)) {
        atomicStore(gw->txRun, -1);
        atomicStore(gw->kaRun, -1);
        return atomicLoad(gw->openFailure);
    }

    atomicStore(gw->txState, 0);
    if (startThread(gw, &gw->txThreadId, &gw->txLive, "txThrd", txThread) != 0) {
        int err = platformError(VEXO_THREAD_START);
        atomicStore(gw->txRun, -1);
        atomicStore(gw->kaRun, -1);
        return err;
    }
    if (!waitLife(gw, deadline, txStarted)) {
        atomicStore(gw->rxRun, 0);
        atomicStore(gw->txRun, -1);
        atomicStore(gw->kaRun, -1);
        return VEXO_THREAD_START;
    }

    atomicStore(gw->kaState, 0);
    if (startThread(gw, &gw->kaThreadId, &gw->kaLive, "kpAlvThrd", keepAliveThread) != 0) {
        atomicStore(gw->kaState, -1);
        atomicStore(gw->kaRun, -1);
        atomicStore(gw->rxRun, 0);
        atomicStore(gw->txRun, 0);
        return VEXO_THREAD_START;
    }
    if (!waitLife(gw, deadline, kaStarted)) {
        atomicStore(gw->kaState, -1);
        atomicStore(gw->rxRun, 0);
        atomicStore(gw->txRun, 0);
        return VEXO_THREAD_START;
    }
    gw->threadsUp = 1;
    return VEXO_OK;
}

int startThreads(GwServer *gw, uint64_t t0) {
    gw->starting = 1;
    int r = startThreadsLocked(gw, t0);
    gw->starting = 0;
    wakeLife(gw);
    return r;
}


int fail(HostHandle *h, OpenProgress &p, int code) {
    EthHandle *eth = ethOf(h);
    GwServer *gw = p.gw;
    bool stopped = false;
    if (p.hasSlot) {
        if (gw->openCount == 0) {
            gw->stopping = 1;
            endComThreads(gw, &gw->lock);
            stopped = true;
        }
        gw->handles[eth->slot] = nullptr;
    }
    bool hadTimers = eth->rxTimer != -1 || eth->txTimer != -1;
    deleteHandleTimers(eth);
    if (p.condsCreated) // queues come after the conditions, if at all
        releaseHandleQueues(eth);
    if (p.fdOpened)
        close(h->fd);
    h->fd = -1;
    if (p.locked)
        vornMutexUnlock(&gw->lock);
    // A handle timer callback may still be on its way to this record, or a
    // command-timer callback to the gateway's locks after a stop.
    if (hadTimers || stopped)
        waitTimerCallbacks();
    if (stopped) {
        Hold hold(gw->lock);
        gw->stopping = 0;
        wakeLife(gw);
    }
    std::free(h->priv);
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
    auto *eth = static_cast<EthHandle *>(std::calloc(1, sizeof(EthHandle)));
    if (!eth) {
        // As after every failed open: nothing of the host's values remains.
        h->info = nullptr;
        h->fd = -1;
        return VEXO_ENOMEM;
    }
    h->priv = eth;
    h->fnTable = &canVtableVxEth;
    OpenProgress p;
    auto *info = static_cast<PluginInfo *>(std::calloc(1, sizeof(PluginInfo)));
    h->info = info;
    eth->rxTimer = eth->txTimer = -1;
    if (!info)
        return fail(h, p, VEXO_ENOMEM);
    info->tag = VEXO_PLUGIN_TAG;
    info->version = VEXO_PLUGIN_VERSION;
    info->fnCount = VEXO_FN_COUNT;

    initHandleWaits(eth);
    p.condsCreated = true;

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
    waitLife(gw, 0, gatewayFree);

    int r;
    if (gw->openCount == 0 && (r = refreshConfig(gw, index)) != VEXO_OK)
        return fail(h, p, r);
    if (!gw->initDone && (r = initGateway(gw)) != VEXO_OK)
        return fail(h, p, r);

    h->fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (h->fd < 0)
        return fail(h, p, VEXO_ENOMEM);
    p.fdOpened = true;

    eth->gw = index;
    eth->mode = mode;
    eth->idCount = 0;
    int slot = 0;
    while (slot < kHandleSlots && gw->handles[slot])
        ++slot;
    if (slot == kHandleSlots)
        return fail(h, p, VEXO_ENOMEM);
    eth->slot = slot;
    gw->handles[slot] = h;
    p.hasSlot = true;

    if (rxTimeoutMs < 0 || txTimeoutMs < 0)
        return fail(h, p, VEXO_EINVAL);
    eth->rxTimeout = msToNs(uint64_t(rxTimeoutMs));
    eth->txTimeout = msToNs(uint64_t(txTimeoutMs));

    if (createHandleTimers(h, eth) != VEXO_OK)
        return fail(h, p, VEXO_ENOMEM);

    uint64_t t0 = nowNs();
    if (!gw->threadsUp && (r = startThreads(gw, t0)) != VEXO_OK)
        return fail(h, p, r);

    if (!handleValid(h))
        return fail(h, p, VEXO_ENOMEM);
    if (allocHandleQueues(eth, rxQueueSize, txQueueSize) != VEXO_OK)
        return fail(h, p, VEXO_ENOMEM);

    ++gw->openCount;
    vornMutexUnlock(&gw->lock);
    return VEXO_OK;
}

extern "C" int canOpenPlugin(int32_t net, uint32_t mode, int32_t txQueueSize,
                             int32_t rxQueueSize, int64_t txTimeoutMs, int64_t rxTimeoutMs,
                             HostHandle *h) {
    return canOpenEth(net, mode, txQueueSize, rxQueueSize, txTimeoutMs, rxTimeoutMs, h);
}
