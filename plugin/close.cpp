// Closing a handle: invalidate it, let a blocked reader and writer leave,
// take it out of its slot and the identifier lists, free its queues; the
// last close on a gateway stops the gateway. The handle's record stays its
// slot's (GwServer::records): a call that checked the handle just before the
// close still reads a live record, and finds the handle closed under lock.
#include <unistd.h>

#include <cstdlib>

#include "datapath/datapath.h"
#include "link/link.h"
#include "plugin.h"

namespace vexo {

namespace {

// Signals the waiter and gives it up to 10 s to leave, waiting on the life
// record's condition with lock released: the handle is invalid already, so
// the waiter, which re-tests it after every wake-up, leaves, and its
// leaving (which clears busyBit under lock) wakes this wait. True when it
// has left.
bool letWaiterLeave(GwServer *gw, EthHandle *eth, void (*wake)(GwServer *, EthHandle *),
                    uint32_t busyBit) {
    wake(gw, eth);
    return waitLeft(gw, eth, busyBit, nowNs() + 10000 * kMs);
}

} // namespace

void deleteHandleTimers(EthHandle *eth) {
    if (eth->rxTimer != -1) vornTimerDelete(eth->rxTimer);
    if (eth->txTimer != -1) vornTimerDelete(eth->txTimer);
    eth->rxTimer = eth->txTimer = -1;
}

void freeHandleQueues(EthHandle *eth) {
    rxqFree(&eth->rxq);
    std::free(eth->txq.msgs);
    eth->txq.msgs = nullptr;
}

void releaseHandleQueues(EthHandle *eth) {
    vornCondDestroy(&eth->rxCond);
    vornCondDestroy(&eth->txCond);
    freeHandleQueues(eth);
}

int canCloseVxEth(HostHandle *h) {
    // Its waits are bounded (10 s for a reader or writer, 20 s for the stop).
    NoCancel noCancel;
    if (!h)
        return VEXO_EBADFD;
    uint32_t magic = atomicLoad(h->magic);
    if ((magic != VEXO_HANDLE_MAGIC && magic != 0) || !h->priv)
        return VEXO_EBADFD;
    EthHandle *eth = ethOf(h);
    GwServer *gw = gatewayOf(h);
    // An identifier change on this handle (VEXO_IOCTL_CHANGE_IDS) finishes
    // before its records go.
    Hold filters(gw->filter.filterLock);
    vornMutexLock(&gw->lock);
    magic = atomicLoad(h->magic);
    if (magic != VEXO_HANDLE_MAGIC && magic != 0) {
        vornMutexUnlock(&gw->lock); // closed meanwhile by another thread
        return VEXO_EBADFD;
    }
    atomicStore(h->magic, VEXO_HANDLE_CLOSED);

    bool readerLeft = letWaiterLeave(gw, eth, signalReader, kReadBusy);
    bool writerLeft = letWaiterLeave(gw, eth, signalWriter, kWriteBusy);
    // A reader or writer that is still inside after 10 s may yet touch its
    // queues: they are then left allocated rather than freed under it (the
    // next open of the slot, which waits for it to leave, frees them). The
    // record and its conditions stay in any case: they are the slot's until
    // the unload.
    bool release = readerLeft && writerLeft;

    gw->handles[eth->slot] = nullptr;
    atomicStore(eth->idCount, 0);
    removeSlotFromFilter(gw, eth->slot);
    --gw->openCount;

    deleteHandleTimers(eth);
    // A signal still on its way to this handle's waiters (the receive
    // thread's batch, an abort, both sent with lock released) reaches
    // conditions that stay: nothing here waits for it.
    if (release)
        freeHandleQueues(eth);
    int fd = h->fd;
    h->fd = -1;

    bool last = gw->openCount == 0;
    if (last) {
        lifeStop(gw); // keeps a new open off the gateway until lifeStopped
    }
    vornMutexUnlock(&gw->lock);
    close(fd); // with lock released: no system call under it

    // Timer callbacks that started before the deletes may still be on their
    // way to this handle's record, or to the command channel's locks.
    waitTimerCallbacks(gw);
    if (last)
        lifeStopped(gw);
    return VEXO_OK;
}

} // namespace vexo
