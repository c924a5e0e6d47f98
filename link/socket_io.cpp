// Socket primitives with readiness waits, and the teardown of a link.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "link.h"
#include "plugin/plugin.h"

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
static void stampLastTx(GwServer *gw, uint64_t began) {
    Hold hold(gw->timeLock);
    if (began > gw->lastTx)
        gw->lastTx = began;
}

int sendToSocketWithTimeout(GwServer *gw, int sock, const void *buf, int len,
                            int timeoutMs) {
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
        stampLastTx(gw, began);
    return r;
}

int sendOnLink(GwServer *gw, uint32_t epoch, const void *buf, int len, int timeoutMs) {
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
        stampLastTx(gw, began);
    return r;
}

int sendFramesNoWait(GwServer *gw, uint32_t epoch, const void *frames, int count) {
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
        stampLastTx(gw, began);
    return (sent + VEXO_FRAME_SIZE - 1) / VEXO_FRAME_SIZE;
}

void closeLinkSocket(GwServer *gw) {
    Hold hold(gw->sendLock);
    if (atomicLoad(gw->sockOpen)) {
        close(gw->sock);
        atomicStore(gw->sockOpen, 0);
    }
}

// A link given up on a failure (not a stop) is reset when it is closed:
// what it still held unsent must not reach the gateway later, over a
// network that comes back, after its writers were told it was aborted and
// may have sent it again on the next connection.
static void discardUnsent(int fd) {
    linger off = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

void dropLink(GwServer *gw, const char *name, int line) {
    Hold hold(gw->lock);
    if (!atomicLoad(gw->connected))
        return;
    {
        Hold send(gw->sendLock);
        if (atomicLoad(gw->rxRun) > 0)
            discardUnsent(gw->sock);
        shutdown(gw->sock, SHUT_RDWR);
        atomicStore(gw->connected, 0);
        atomicStore(gw->linkUp, 0);
        atomicStore(gw->linkEpoch, gw->linkEpoch + 1);
    }
    // The receive thread may still be inside a read of this descriptor; it
    // closes the socket itself once it has left the read.
    if (onReceiveThread(gw))
        closeLinkSocket(gw);
    vornTimeGet(&gw->downSince);
    abortCanXfers(gw, line, name);
}

} // namespace vexo
