// Load and unload: version check, gateway locks, configuration from the
// host's registry; at unload, stop what still runs and release the locks.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/link.h"
#include "plugin.h"

namespace vexo {

extern bool gAttached;
extern bool gBarrierUsed;

namespace {

constexpr uint16_t kMinVornVersion = 0x2100;

void checkPlatformVersion() {
    uint8_t info[VORN_INFO_SIZE] = {};
    if (vornInfo(info, sizeof info) != VORN_INFO_SIZE)
        return; // another record layout: the version cannot be trusted
    uint16_t version;
    std::memcpy(&version, info, sizeof version);
    if (version < kMinVornVersion) {
        std::fprintf(stderr,
                     "libvorn version %#x found.\nMinimum version required by "
                     "libvexoEthPlugin is %#x!\n",
                     version, kMinVornVersion);
        std::exit(-1);
    }
}

int attach() {
    checkPlatformVersion();
    noteLoadCpus();
    vornMutexInitX(&debugPrintfLock, 1);
    void *reg = nullptr;
    if (openRegistryCanIfEther(&reg) != 0)
        return 0;
    for (int i = 0; i < kGateways; ++i) {
        GwServer *gw = &canEthGwSvr[i];
        initGatewayRecord(gw);
        readRegistryEntry(reg, i, &gw->config);
    }
    closeRegistryCanIfEther(reg);
    gAttached = true;
    return 1;
}

bool busyHandles(GwServer *gw) {
    for (HostHandle *h : gw->handles)
        if (h && (ethOf(h)->state & (kReadBusy | kWriteBusy)))
            return true;
    return false;
}

// A handle the host never closed cannot be used once the library is gone:
// its records are released here, after the timer barrier, so that no
// callback can still reach them.
void releaseAbandonedHandles(GwServer *gw) {
    for (HostHandle *&slot : gw->handles) {
        HostHandle *h = slot;
        if (!h)
            continue;
        EthHandle *eth = ethOf(h);
        atomicStore(h->magic, VEXO_HANDLE_CLOSED);
        if (eth->state & (kReadBusy | kWriteBusy))
            continue; // a caller still inside: leave its records alone
        freeHandleQueues(eth); // the record goes with the gateway's (releaseGatewayRecord)
        close(h->fd);
        h->fd = -1;
        h->priv = nullptr;
        std::free(h->info);
        h->info = nullptr;
        slot = nullptr;
    }
    gw->openCount = 0;
}

// Handles still open at unload: their gateway's threads and timers run code
// of this library, which is about to be unmapped. Stop them first.
void stopRunningGateway(GwServer *gw) {
    vornMutexLock(&gw->lock);
    if (lifeState(gw) != GwState::Stopping)
        lifeStop(gw); // and it stays Stopping: nothing may start again
    for (HostHandle *h : gw->handles)
        if (h)
            deleteHandleTimers(ethOf(h));
    // Readers and writers woken by the aborts must be out of our code
    // before it is unmapped.
    for (int i = 0; i < 100 && busyHandles(gw); ++i) {
        vornMutexUnlock(&gw->lock);
        uint64_t pause = 10 * kMs;
        vornSleep(&pause);
        vornMutexLock(&gw->lock);
    }
    vornMutexUnlock(&gw->lock);
}

int detach() {
    if (!gAttached) {
        vornMutexDestroy(&debugPrintfLock);
        return 1;
    }
    bool touched = false; // some gateway was opened since load
    for (GwServer &gw : canEthGwSvr) {
        if (gw.openCount > 0 || lifeState(&gw) != GwState::Idle)
            stopRunningGateway(&gw);
        touched |= gw.config.net != 0 && gw.config.hostResolved;
    }
    for (GwServer &gw : canEthGwSvr) {
        if (gw.config.net == 0 || !gw.config.hostResolved)
            continue;
        vornMutexLock(&gw.lock);
        if (atomicLoad(gw.link.connected)) {
            // Only a receive thread that outlived its stop can hold a link
            // here. The shutdown ends its use of the socket; it closes the
            // socket itself on its way out, which is waited for with lock
            // released, and only what it left open is closed here.
            atomicStore(gw.link.connected, 0);
            atomicStore(gw.link.linkUp, 0);
            vornTimeGet(&gw.link.downSince);
            {
                Hold send(gw.stream.sendLock);
                shutdown(gw.link.sock, SHUT_RDWR);
            }
            waitThreadsEnded(&gw, 1000);
            closeLinkSocket(&gw);
        }
        deleteGatewayTimers(&gw);
    }
    if (touched || atomicLoad(gBarrierUsed)) {
        // Held locks: callbacks that wait for one would block the barrier.
        for (GwServer &gw : canEthGwSvr)
            if (gw.config.net != 0 && gw.config.hostResolved)
                vornMutexUnlock(&gw.lock);
        waitTimerCallbacks();
        for (GwServer &gw : canEthGwSvr)
            releaseAbandonedHandles(&gw);
        // The barrier's own callback, threads that have just reported their
        // end and readers woken by the aborts are still a few instructions
        // inside this library; give them time to leave before it is unmapped.
        uint64_t grace = 20 * kMs;
        vornSleep(&grace);
    }
    for (GwServer &gw : canEthGwSvr)
        releaseGatewayRecord(&gw);
    vornMutexDestroy(&debugPrintfLock);
    gAttached = false;
    return 1;
}

} // namespace
} // namespace vexo

extern "C" int DllMain(int reason) {
    switch (reason) {
    case 1:
        return vexo::attach();
    case 2:
        return vexo::detach();
    default:
        return 1;
    }
}
