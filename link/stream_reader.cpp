// Who reads the stream. The receive thread reads every message unless a
// blocked read waits on the socket itself: a read whose queue is empty, while
// the receive thread is idle, takes the gateway's one socket-reader place
// (datapath/read.cpp) and handles whatever arrives, for every handle,
// exactly as the receive thread would. The frame it waits for then costs one
// wake-up (the kernel's) instead of two (the kernel's for the receive
// thread, the receive thread's for the reader).
//
// Both wait in epoll sets that hold the socket with EPOLLEXCLUSIVE: the
// kernel wakes the first such set that has a waiter, and the reader's set
// (readEp) is registered first. So the receive thread is woken only while
// no reader waits (the application is away, or no read is under way), and a
// connection never lacks a reader. Whoever reads holds streamLock, so the
// read-ahead and the batch state have one user and messages are handled in
// stream order.
#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "datapath/datapath.h"
#include "link.h"
#include "plugin/plugin.h"

namespace vexo {

namespace {

constexpr uint32_t kSocketTag = 0;
constexpr uint32_t kKickTag = 1;

void closeFd(int *fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

bool noSockReader(const GwServer *gw) { return gw->sockReader == nullptr; }

// Handles a run of "CRXM" frames, the first in msg, the others buffered,
// as one batch under one hold of lock. False when the stream broke inside.
bool dispatchBatch(GwServer *gw, MsgBuffer *msg) {
    vornMutexLock(&gw->lock);
    beginRxBatch(gw);
    dispatchRxFrame(gw, msg);
    bool broken = false;
    while (atomicLoad(gw->rxRun) > 0 && messageBuffered(gw)) {
        if (getBe32(gw->rxAhead + gw->rxAheadStart) != VEXO_MAGIC_RX)
            break;
        if (recvMessage(gw, msg, 0) <= 0) {
            broken = true;
            break;
        }
        dispatchRxFrame(gw, msg);
    }
    bool pushed = endRxBatch(gw);
    vornMutexUnlock(&gw->lock);
    signalRxBatch(gw);
    // Window refills of the batch: sent from here when the socket takes
    // them at once, which spares a wake-up of the transmit thread.
    if (pushed)
        sendRingNow(gw);
    return !broken;
}

} // namespace

void openStreamWaits(GwServer *gw) {
    if (gw->readEp >= 0)
        return;
    gw->readEp = epoll_create1(EPOLL_CLOEXEC);
    gw->rxEp = epoll_create1(EPOLL_CLOEXEC);
    gw->readerKick = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u32 = kKickTag;
    if (gw->readEp < 0 || gw->rxEp < 0 || gw->readerKick < 0 ||
        epoll_ctl(gw->readEp, EPOLL_CTL_ADD, gw->readerKick, &ev) != 0) {
        // Without them the receive thread reads everything, as it waits
        // on the socket alone.
        closeFd(&gw->readEp);
        closeFd(&gw->rxEp);
        closeFd(&gw->readerKick);
    }
}

void closeStreamWaits(GwServer *gw) {
    gw->streamWaits = 0;
    gw->sockReaderAwaited = 1;
    waitLife(gw, nowNs() + 1000 * kMs, noSockReader);
    gw->sockReaderAwaited = 0;
    if (gw->sockReader)
        return; // left open rather than closed under a reader that is still inside
    closeFd(&gw->readEp);
    closeFd(&gw->rxEp);
    closeFd(&gw->readerKick);
}

bool watchStream(GwServer *gw) {
    if (gw->rxEp < 0)
        return false;
    epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u32 = kSocketTag;
    Hold hold(gw->lock);
    // A reader of the last connection that is still inside its wait (the
    // teardown woke it, but it has not run since) would be woken for this
    // connection's bytes instead of the receive thread, and must not read
    // them: this connection then does without socket readers.
    bool readers = gw->sockReader == nullptr;
    // The order is the point: the set registered first is woken first.
    readers = readers && epoll_ctl(gw->readEp, EPOLL_CTL_ADD, gw->sock, &ev) == 0;
    bool inSet = epoll_ctl(gw->rxEp, EPOLL_CTL_ADD, gw->sock, &ev) == 0;
    gw->streamWaits = readers && inSet;
    return inSet;
}

int waitStream(GwServer *gw, bool inSet, unsigned timeoutMs) {
    int ms = clampMs(timeoutMs);
    int n;
    if (inSet) {
        epoll_event ev;
        do {
            n = epoll_wait(gw->rxEp, &ev, 1, ms);
        } while (n < 0 && errno == EINTR);
    } else {
        pollfd p = {gw->sock, POLLIN, 0};
        do {
            n = poll(&p, 1, ms);
        } while (n < 0 && errno == EINTR);
    }
    return n < 0 ? -1 : n > 0;
}

int waitStreamAsReader(int ep, int kick, unsigned timeoutMs) {
    epoll_event ev[2];
    int n;
    do {
        n = epoll_wait(ep, ev, 2, clampMs(timeoutMs));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    int ready = 0;
    for (int i = 0; i < n; ++i) {
        if (ev[i].data.u32 == kKickTag) {
            eventfd_t v;
            eventfd_read(kick, &v);
        } else {
            ready = 1;
        }
    }
    return ready;
}

void kickSocketReader(GwServer *gw) {
    if (gw->readerKick >= 0)
        eventfd_write(gw->readerKick, 1);
}

int handleStream(GwServer *gw) {
    MsgBuffer *msg = &gw->rxMsg;
    bool handled = false;
    for (;;) {
        // Only the first message may need a receive; the rest of the batch
        // comes from the read-ahead buffer, and the caller's next wait
        // reports anything newer. Bytes that cannot begin a message end the
        // link now, not at the next arrival.
        if (handled && !messageBuffered(gw))
            return streamBroken(gw) ? -1 : 1;
        int r = recvMessage(gw, msg, 0);
        if (r <= 0)
            return r < 0 ? -1 : handled;
        handled = true;
        if (msg->words[0] == VEXO_MAGIC_CMD) {
            if (!isProbeReply(msg))
                handOverReply(gw, msg);
            continue;
        }
        if (!dispatchBatch(gw, msg))
            return -1;
    }
}

void readStreamFor(GwServer *gw, uint32_t epoch) {
    int r;
    {
        Hold stream(gw->streamLock);
        // A link given up meanwhile is the receive thread's to close: its
        // descriptor may already be gone.
        if (!atomicLoad(gw->connected) || atomicLoad(gw->linkEpoch) != epoch)
            return;
        gw->streamBySockReader = 1;
        r = handleStream(gw);
        gw->streamBySockReader = 0;
    }
    // As the receive thread would: the teardown ends every blocked transfer
    // (this read's too) and wakes the receive thread to reconnect.
    if (r < 0)
        dropLink(gw, "readStreamFor", __LINE__);
}

} // namespace vexo
