// The gateway's stream: the one owner of the socket. Only the gateway's own
// threads touch it: the receive thread reads every byte (streamReadTurn) and
// sends window refills that the socket takes at once; the transmit thread
// sends everything else (what has to wait for room, commands, loss probes).
// No application thread reads or writes the socket, so none can hold back
// another handle's frames, replies or transmissions by being preempted or
// cancelled while it holds the stream.
//
// Writers of the socket hold sendLock around one whole message or run of
// frames, so the bytes of two writers never interleave; the link epoch
// (linkEpoch) makes a send meant for one connection fail on the next. A link
// that is given up is reset at once (cutLink): nothing it still holds
// unsent reaches the gateway afterwards.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "datapath/datapath.h"
#include "link.h"

namespace vexo {

namespace {

// poll, unlike select, takes any descriptor number. EINTR resumes with the
// time that is left. 1 ready, 0 time-out, -1 failure.
int waitReady(int fd, short events, uint64_t deadline) {
    for (;;) {
        uint64_t now = nowNs();
        int ms = now >= deadline ? 0 : clampMs((deadline - now) / kMs + 1);
        pollfd p = {fd, events, 0};
        int r = poll(&p, 1, ms);
        if (r > 0)
            return 1;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

} // namespace

void markReceiveThread(GwServer *gw, bool on) {
    static_assert(sizeof(pthread_t) == sizeof gw->rxSelf);
    if (!gw)
        return;
    atomicStore(gw->rxSelf, on ? static_cast<unsigned long>(pthread_self()) : 0ul);
}
bool onReceiveThread(const GwServer *gw) {
    return atomicLoad(gw->rxSelf) == static_cast<unsigned long>(pthread_self());
}

int recvWithTimeout(int sock, void *buf, int size, unsigned timeoutMs, uint32_t *armedMs) {
    // The wait is the socket's own receive time-out: one system call per
    // receive, where a readiness wait in front of it made two. A shutdown
    // by another thread ends a blocked receive as it ends a poll.
    int flags = MSG_NOSIGNAL;
    if (timeoutMs == 0) {
        flags |= MSG_DONTWAIT;
    } else if (*armedMs != timeoutMs) {
        timeval tv = {time_t(timeoutMs / 1000), suseconds_t(timeoutMs % 1000) * 1000};
        if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
            return -1;
        *armedMs = timeoutMs;
    }
    for (;;) {
        ssize_t n = recv(sock, buf, size_t(size), flags);
        if (n > 0)
            return int(n);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return -1; // error, or 0 bytes: the peer closed the connection
    }
}

// A send that stopped after part of a message went out leaves a broken
// message on the stream: whatever any writer sent next would be read as its
// rest (a command's bytes as the tail of a CAN frame). The connection is
// shut down at once, still under sendLock, so that no byte can follow; the
// receive thread then sees the end of the stream and reconnects.
static int cutShort(int fd) {
    shutdown(fd, SHUT_RDWR);
    return -1;
}

// Sends buf within the deadline; *sent counts what went. The send is tried
// first: a socket with room (the usual case) then costs one system call,
// and only a full one waits for readiness. 1 all sent, 0 time-out, -1
// failure.
static int sendWithin(int fd, const uint8_t *buf, int len, uint64_t deadline, int *sent) {
    *sent = 0;
    while (*sent < len) {
        ssize_t n = send(fd, buf + *sent, size_t(len - *sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *sent += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        int ready = waitReady(fd, POLLOUT, deadline);
        if (ready <= 0)
            return ready;
    }
    return 1;
}

// Sends all of buf within the deadline; the caller holds sendLock. A frame
// that a send which may not wait left cut goes first: the stream must go on
// with its rest. A shortfall is a failure unless nothing at all went out.
static int sendAll(GwServer *gw, int fd, const uint8_t *buf, int len, uint64_t deadline) {
    int carry = gw->txCarryLen;
    if (carry > 0) {
        int done;
        int r = sendWithin(fd, gw->txCarry + VEXO_FRAME_SIZE - carry, carry, deadline, &done);
        atomicStore(gw->txCarryLen, carry - done);
        if (r != 1)
            return cutShort(fd);
    }
    int sent;
    int r = sendWithin(fd, buf, len, deadline, &sent);
    if (r == 1)
        return sent;
    return sent == 0 ? r : cutShort(fd);
}

// A send is stamped with the time it began: an answer can arrive (and stamp
// lastRx) before the send call has even returned, and a later stamp would
// make it look still owed (and probed, loss_probe.cpp).
// lastOwedTx only for what the gateway will answer (loss_probe.cpp).
static void stampLastTx(GwServer *gw, uint64_t began, bool answered) {
    Hold hold(gw->timeLock);
    if (began > gw->lastTx)
        gw->lastTx = began;
    if (answered && began > gw->lastOwedTx)
        gw->lastOwedTx = began;
}

int sendToSocketWithTimeout(GwServer *gw, int sock, const void *buf, int len,
                            int timeoutMs, bool answered) {
    uint64_t deadline = nowNs() + msToNs(uint64_t(timeoutMs < 0 ? 0 : timeoutMs));
    int r;
    uint64_t began;
    {
        Hold hold(gw->sendLock);
        // An explicit socket must still be the live one: after a teardown
        // its number may already belong to a new connection.
        if (sock != -1 && sock != gw->sock)
            return -1;
        int fd = sock == -1 ? gw->sock : sock;
        if (fd < 0 || !atomicLoad(gw->sockOpen))
            return -1;
        began = nowNs();
        r = sendAll(gw, fd, static_cast<const uint8_t *>(buf), len, deadline);
    }
    if (r > 0)
        stampLastTx(gw, began, answered);
    return r;
}

int sendOnLink(GwServer *gw, uint32_t epoch, const void *buf, int len, int timeoutMs,
               bool answered) {
    uint64_t deadline = nowNs() + msToNs(uint64_t(timeoutMs < 0 ? 0 : timeoutMs));
    int r;
    uint64_t began;
    {
        Hold hold(gw->sendLock);
        if (atomicLoad(gw->linkEpoch) != epoch || !atomicLoad(gw->connected) ||
            !atomicLoad(gw->sockOpen))
            return -1;
        began = nowNs();
        r = sendAll(gw, gw->sock, static_cast<const uint8_t *>(buf), len, deadline);
    }
    if (r > 0)
        stampLastTx(gw, began, answered);
    return r;
}

int sendFramesNoWait(GwServer *gw, uint32_t epoch, const void *frames, int count,
                     bool answered) {
    const uint8_t *buf = static_cast<const uint8_t *>(frames);
    int len = count * VEXO_FRAME_SIZE;
    int sent = 0;
    uint64_t began;
    {
        Hold hold(gw->sendLock);
        if (atomicLoad(gw->linkEpoch) != epoch || !atomicLoad(gw->connected) ||
            !atomicLoad(gw->sockOpen))
            return -1;
        if (gw->txCarryLen > 0)
            return 0; // its rest must go first, by a sender that may wait
        began = nowNs();
        // A deadline already passed: what a full socket does not take stays.
        if (sendWithin(gw->sock, buf, len, 0, &sent) < 0)
            return sent == 0 ? -1 : cutShort(gw->sock);
        int cut = sent % VEXO_FRAME_SIZE;
        if (cut > 0) {
            std::memcpy(gw->txCarry, buf + sent - cut, VEXO_FRAME_SIZE);
            atomicStore(gw->txCarryLen, VEXO_FRAME_SIZE - cut);
        }
    }
    if (sent > 0)
        stampLastTx(gw, began, answered);
    return (sent + VEXO_FRAME_SIZE - 1) / VEXO_FRAME_SIZE;
}

void closeLinkSocket(GwServer *gw) {
    Hold hold(gw->sendLock);
    if (atomicLoad(gw->sockOpen)) {
        close(gw->sock);
        atomicStore(gw->sockOpen, 0);
    }
}

// A link given up on a failure (not a stop) is reset now, not at its close:
// what it still held unsent must not reach the gateway later, over a
// network that comes back, after its writers were told it was aborted and
// may have sent it again on the next connection. A connect to AF_UNSPEC
// disconnects a TCP socket in place: it sends the reset, drops the unsent
// data and wakes the receive thread out of its receive, while the
// descriptor stays valid until that thread closes it. A shutdown (which
// would queue a FIN behind the unsent data) is the fallback.
static void cutLink(int fd) {
    linger off = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    sockaddr none = {};
    none.sa_family = AF_UNSPEC;
    if (connect(fd, &none, sizeof none) != 0)
        shutdown(fd, SHUT_RDWR);
}

void dropLink(GwServer *gw, const char *name, int line) {
    Hold hold(gw->lock);
    if (!atomicLoad(gw->connected))
        return;
    {
        Hold send(gw->sendLock);
        if (atomicLoad(gw->rxRun) > 0)
            cutLink(gw->sock);
        else
            shutdown(gw->sock, SHUT_RDWR); // a stop: the gateway may take what is queued
        atomicStore(gw->connected, 0);
        atomicStore(gw->linkUp, 0);
        atomicStore(gw->linkEpoch, gw->linkEpoch + 1);
    }
    // The receive thread may still be inside a read of this descriptor; it
    // closes the socket itself once it has left the read.
    if (onReceiveThread(gw))
        closeLinkSocket(gw);
    vornTimeGet(&gw->downSince);
    (void)name; // line and name serve diagnostics only
    (void)line;
    abortGatewayTransfers(gw);
}

void dropLinkOf(GwServer *gw, uint32_t epoch, const char *name, int line) {
    Hold hold(gw->lock);
    if (atomicLoad(gw->linkEpoch) == epoch)
        dropLink(gw, name, line);
}

// ---- the read turn -------------------------------------------------------------

namespace {

// Handles a run of "CRXM" frames, the first in msg, the others buffered,
// as one batch under one hold of lock. False when the stream broke inside.
// The dispatch only notes whom the batch ends and whether it pushed frames;
// the waiters are signalled once lock is released, and the pushed frames
// are sent as far as the socket takes them at once.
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
    if (pushed)
        sendRingNow(gw);
    return !broken;
}

} // namespace

int streamReadTurn(GwServer *gw, unsigned waitMs) {
    MsgBuffer *msg = &gw->rxMsg;
    bool handled = false;
    for (;;) {
        // Only the first message may need a receive (and a wait); the rest
        // of the turn comes from the read-ahead, and the next turn's receive
        // takes whatever is newer at once. Bytes that cannot begin a message
        // end the link now, not at the next arrival.
        if (handled && !messageBuffered(gw))
            return streamBroken(gw) ? -1 : 1;
        int r = recvMessage(gw, msg, handled ? 0 : waitMs);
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

} // namespace vexo
