// Socket primitives with readiness waits, and the teardown of a link.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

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

int recvWithTimeout(int sock, void *buf, int size, unsigned timeoutMs) {
    int ready = waitReady(sock, POLLIN, nowNs() + msToNs(timeoutMs));
    if (ready <= 0)
        return ready;
    for (;;) {
        ssize_t n = recv(sock, buf, size_t(size), MSG_NOSIGNAL);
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

// Sends all of buf within the deadline; the caller holds sendLock. A socket
// may take only part of a buffer per call; the rest follows once it is
// writable again. A shortfall is a failure unless nothing at all went out.
static int sendAll(int fd, const uint8_t *buf, int len, uint64_t deadline) {
    // The send is tried first: a socket with room (the usual case) then
    // costs one system call, and only a full one waits for readiness.
    int sent = 0;
    // nothingSent: the answer when no byte went out; after some, the stream
    // holds a broken message.
    auto stop = [&](int nothingSent) { return sent == 0 ? nothingSent : cutShort(fd); };
    while (sent < len) {
        ssize_t n = send(fd, buf + sent, size_t(len - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return stop(-1);
        int ready = waitReady(fd, POLLOUT, deadline);
        if (ready <= 0)
            return stop(ready);
    }
    return sent;
}

static void stampLastTx(GwServer *gw) {
    uint64_t now = nowNs();
    Hold hold(gw->timeLock);
    gw->lastTx = now;
}

int sendToSocketWithTimeout(GwServer *gw, int sock, const void *buf, int len,
                            int timeoutMs) {
    uint64_t deadline = nowNs() + msToNs(uint64_t(timeoutMs < 0 ? 0 : timeoutMs));
    int r;
    {
        Hold hold(gw->sendLock);
        // An explicit socket must still be the live one: after a teardown
        // its number may already belong to a new connection.
        if (sock != -1 && sock != gw->sock)
            return -1;
        int fd = sock == -1 ? gw->sock : sock;
        if (fd < 0 || !atomicLoad(gw->sockOpen))
            return -1;
        r = sendAll(fd, static_cast<const uint8_t *>(buf), len, deadline);
    }
    if (r > 0)
        stampLastTx(gw);
    return r;
}

int sendOnLink(GwServer *gw, uint32_t epoch, const void *buf, int len, int timeoutMs) {
    uint64_t deadline = nowNs() + msToNs(uint64_t(timeoutMs < 0 ? 0 : timeoutMs));
    int r;
    {
        Hold hold(gw->sendLock);
        if (atomicLoad(gw->linkEpoch) != epoch || !atomicLoad(gw->connected) ||
            !atomicLoad(gw->sockOpen))
            return -1;
        r = sendAll(gw->sock, static_cast<const uint8_t *>(buf), len, deadline);
    }
    if (r > 0)
        stampLastTx(gw);
    return r;
}

void closeLinkSocket(GwServer *gw) {
    Hold hold(gw->sendLock);
    if (atomicLoad(gw->sockOpen)) {
        close(gw->sock);
        atomicStore(gw->sockOpen, 0);
    }
}

void dropLink(GwServer *gw, const char *name, int line) {
    // Nothing to tear down: return before taking lock. A failed handshake
    // command lands here on the receive thread while a first open holds
    // lock for its whole wait; waiting for it would stall the retry until
    // the open gave up. Only the receive thread sets connected, so a clear
    // flag seen here cannot belong to the connection the caller meant.
    if (!atomicLoad(gw->connected))
        return;
    Hold hold(gw->lock);
    if (!atomicLoad(gw->connected))
        return;
    {
        Hold send(gw->sendLock);
        shutdown(gw->sock, SHUT_RDWR);
        atomicStore(gw->connected, 0);
        atomicStore(gw->linkUp, 0);
        atomicStore(gw->linkEpoch, gw->linkEpoch + 1);
    }
    uint64_t pause = 50 * kMs;
    vornSleep(&pause);
    // The receive thread may still be inside a read of this descriptor; it
    // closes the socket itself once it has left the read.
    if (onReceiveThread(gw))
        closeLinkSocket(gw);
    vornTimeGet(&gw->downSince);
    abortCanXfers(gw, line, name);
}

} // namespace vexo
