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
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "datapath/datapath.h"
#include "datapath/spin_wait.h"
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
    static_assert(sizeof(pthread_t) == sizeof gw->stream.rxSelf);
    if (!gw)
        return;
    atomicStore(gw->stream.rxSelf, on ? static_cast<unsigned long>(pthread_self()) : 0ul);
}
bool onReceiveThread(const GwServer *gw) {
    return atomicLoad(gw->stream.rxSelf) == static_cast<unsigned long>(pthread_self());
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

namespace {

// What the socket takes of buf without waiting; -1 on a failure.
int sendNow(int fd, const uint8_t *buf, int len, int *sent) {
    *sent = 0;
    while (*sent < len) {
        ssize_t n = send(fd, buf + *sent, size_t(len - *sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *sent += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return -1;
    }
    return 0;
}

} // namespace

// Sends buf within the deadline; *sent counts what went. The send is tried
// first: a socket with room (the usual case) then costs one system call,
// and only a full one waits for readiness. 1 all sent, 0 time-out, -1
// failure.
static int sendWithin(int fd, const uint8_t *buf, int len, uint64_t deadline, int *sent) {
    *sent = 0;
    for (;;) {
        int more;
        int r = sendNow(fd, buf + *sent, len - *sent, &more);
        *sent += more;
        if (r < 0)
            return -1;
        if (*sent == len)
            return 1;
        int ready = waitReady(fd, POLLOUT, deadline);
        if (ready <= 0)
            return ready;
    }
}

// Sends all of buf within the deadline; the caller holds sendLock (the
// handshake and the stop only: they may wait with it, nobody else sends
// then). The rest of a message that a send without waiting left cut goes
// first: the stream must go on with it. A shortfall is a failure unless
// nothing at all went out.
static int sendAll(GwServer *gw, int fd, const uint8_t *buf, int len, uint64_t deadline) {
    VEXO_CHECK_HELD(gw->stream.sendLock);
    int carry = gw->stream.txCarryLen;
    if (carry > 0) {
        int done;
        int r = sendWithin(fd, gw->stream.txCarry + gw->stream.txCarryOff, carry, deadline, &done);
        gw->stream.txCarryOff += done;
        atomicStore(gw->stream.txCarryLen, carry - done);
        if (r != 1)
            return cutShort(fd);
        gw->stream.txCarryOff = 0;
    }
    int sent;
    int r = sendWithin(fd, buf, len, deadline, &sent);
    if (r == 1)
        return sent;
    return sent == 0 ? r : cutShort(fd);
}

// A send is stamped with the time it began: an answer can arrive (and stamp
// lastRx) before the send call has even returned, and a later stamp would
// make it look still owed (and probed, loss_probe.cpp). lastOwedTx only for
// what the gateway will answer.
static void stampLastTx(GwServer *gw, uint64_t began, bool answered) {
    Hold hold(gw->times.timeLock);
    if (began > gw->times.lastTx)
        gw->times.lastTx = began;
    if (answered && began > gw->times.lastOwedTx)
        gw->times.lastOwedTx = began;
}

int sendToSocketWithTimeout(GwServer *gw, int sock, const void *buf, int len,
                            int timeoutMs, bool answered) {
    uint64_t deadline = nowNs() + msToNs(uint64_t(timeoutMs < 0 ? 0 : timeoutMs));
    int r;
    uint64_t began;
    {
        Hold hold(gw->stream.sendLock);
        // An explicit socket must still be the live one: after a teardown
        // its number may already belong to a new connection.
        if (sock != -1 && sock != gw->link.sock)
            return -1;
        int fd = sock == -1 ? gw->link.sock : sock;
        if (fd < 0 || !atomicLoad(gw->link.sockOpen))
            return -1;
        began = nowNs();
        r = sendAll(gw, fd, static_cast<const uint8_t *>(buf), len, deadline);
    }
    if (r > 0)
        stampLastTx(gw, began, answered);
    return r;
}

namespace {

// sendLock held: the carry out, without waiting. 1 none is left, 0 some is,
// -1 failure.
int flushCarry(GwServer *gw, int fd) {
    VEXO_CHECK_HELD(gw->stream.sendLock);
    int left = gw->stream.txCarryLen;
    if (left == 0)
        return 1;
    int sent;
    if (sendNow(fd, gw->stream.txCarry + gw->stream.txCarryOff, left, &sent) < 0)
        return -1;
    gw->stream.txCarryOff += sent;
    atomicStore(gw->stream.txCarryLen, left - sent);
    if (sent < left)
        return 0;
    gw->stream.txCarryOff = 0;
    return 1;
}

bool linkIs(const GwServer *gw, uint32_t epoch) {
    const GwLink &l = gw->link;
    return atomicLoad(l.linkEpoch) == epoch && atomicLoad(l.connected) && atomicLoad(l.sockOpen);
}

// sendLock held, without waiting: as much of buf as the socket takes, in
// units of unit bytes (a frame, or one whole message). A unit the socket cut
// counts as taken: its rest becomes the carry, which goes out before any
// other byte on the stream. Answers the bytes taken, 0 when the socket (or a
// carry still waiting) takes nothing, -1 on a failure.
int sendUnitsNow(GwServer *gw, int fd, const uint8_t *buf, int len, int unit) {
    VEXO_CHECK_HELD(gw->stream.sendLock);
    int c = flushCarry(gw, fd);
    if (c < 0)
        return cutShort(fd);
    if (c == 0 || len == 0)
        return 0;
    int sent;
    if (sendNow(fd, buf, len, &sent) < 0)
        return sent == 0 ? -1 : cutShort(fd);
    int cut = sent % unit;
    if (cut > 0) {
        std::memcpy(gw->stream.txCarry, buf + sent, size_t(unit - cut));
        gw->stream.txCarryOff = 0;
        atomicStore(gw->stream.txCarryLen, unit - cut);
        sent += unit - cut;
    }
    return sent;
}

// A wait for room on the connection noted as epoch, with sendLock released
// while it polls: the wait counts as a poller, and the receive thread leaves
// the descriptor open until the last poller is out (closeLinkSocket), so the
// number polled is never one that a new connection or file has taken
// meanwhile. 1 ready, 0 time-out, -1 failure or the link changed.
int waitForRoom(GwServer *gw, uint32_t epoch, int fd, uint64_t deadline) {
    {
        Hold hold(gw->stream.sendLock);
        if (!linkIs(gw, epoch) || gw->link.sock != fd)
            return -1;
        ++gw->link.pollers;
    }
    int ready = waitReady(fd, POLLOUT, deadline);
    Hold hold(gw->stream.sendLock);
    if (--gw->link.pollers == 0 && gw->link.closeDeferred) {
        close(gw->link.deferredSock);
        gw->link.closeDeferred = 0;
    }
    return ready;
}

// A sender that may wait (the transmit thread's) waits for room with no lock
// held: sendLock is held only across sends that do not wait, so the receive
// thread's refills never wait behind it (waitForRoom). Answers the bytes taken
// (units): less than len when the socket took nothing more for timeoutMs;
// for len 0 (the carry alone) 1 once it is out; -1 when the link failed or
// changed.
int sendUnitsWaiting(GwServer *gw, uint32_t epoch, const uint8_t *buf, int len, int unit,
                     int timeoutMs, bool answered) {
    uint64_t deadline = nowNs() + msToNs(uint64_t(timeoutMs < 0 ? 0 : timeoutMs));
    uint64_t began = 0;
    int taken = 0;
    bool done = false;
    for (;;) {
        int fd, r;
        bool carryLeft;
        {
            Hold hold(gw->stream.sendLock);
            if (!linkIs(gw, epoch))
                return -1;
            if (began == 0)
                began = nowNs();
            fd = gw->link.sock;
            r = sendUnitsNow(gw, fd, buf + taken, len - taken, unit);
            carryLeft = gw->stream.txCarryLen > 0;
        }
        if (r < 0)
            return -1;
        taken += r;
        if (taken == len && (len > 0 || !carryLeft)) {
            done = true;
            break;
        }
        // The time-out bounds a stall, not the whole send: a slow but steady
        // gateway may take a long run.
        if (r > 0)
            deadline = nowNs() + msToNs(uint64_t(timeoutMs < 0 ? 0 : timeoutMs));
        if (nowNs() >= deadline || waitForRoom(gw, epoch, fd, deadline) < 0)
            break;
    }
    if (taken > 0)
        stampLastTx(gw, began, answered);
    return len == 0 ? int(done) : taken;
}

} // namespace

int sendOnLink(GwServer *gw, uint32_t epoch, const void *buf, int len, int timeoutMs,
               bool answered) {
    VEXO_CHECK_NOT_HELD(gw->lock); // it may wait
    return sendUnitsWaiting(gw, epoch, static_cast<const uint8_t *>(buf), len, len > 0 ? len : 1,
                            timeoutMs, answered);
}

int sendFramesOnLink(GwServer *gw, uint32_t epoch, const void *frames, int count, int timeoutMs,
                     bool answered) {
    VEXO_CHECK_NOT_HELD(gw->lock); // it may wait
    int r = sendUnitsWaiting(gw, epoch, static_cast<const uint8_t *>(frames), count * VEXO_FRAME_SIZE,
                             VEXO_FRAME_SIZE, timeoutMs, answered);
    return r < 0 ? -1 : r / VEXO_FRAME_SIZE;
}

int sendFramesNoWait(GwServer *gw, uint32_t epoch, const void *frames, int count,
                     bool answered) {
    int taken;
    uint64_t began;
    {
        Hold hold(gw->stream.sendLock);
        if (!linkIs(gw, epoch))
            return -1;
        began = nowNs();
        taken = sendUnitsNow(gw, gw->link.sock, static_cast<const uint8_t *>(frames),
                             count * VEXO_FRAME_SIZE, VEXO_FRAME_SIZE);
    }
    if (taken < 0)
        return -1;
    if (taken > 0)
        stampLastTx(gw, began, answered);
    return taken / VEXO_FRAME_SIZE;
}

void closeLinkSocket(GwServer *gw) {
    Hold hold(gw->stream.sendLock);
    if (atomicLoad(gw->link.sockOpen)) {
        // A sender polling it keeps the number taken; the last one out
        // closes it (waitForRoom). The link was dropped before, which ended
        // its poll.
        if (gw->link.pollers > 0) {
            gw->link.deferredSock = gw->link.sock;
            gw->link.closeDeferred = 1;
        } else {
            close(gw->link.sock);
        }
        atomicStore(gw->link.sockOpen, 0);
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
// The call goes to the kernel directly: thread checkers take a successful
// connect for a descriptor made anew and report the receive thread's
// concurrent receive on it as a race, which this disconnect is not.
static void cutLink(int fd) {
    linger off = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    sockaddr none = {};
    none.sa_family = AF_UNSPEC;
    if (syscall(SYS_connect, fd, &none, sizeof none) != 0)
        shutdown(fd, SHUT_RDWR);
}

void dropLink(GwServer *gw, const char *name, int line) {
    Hold hold(gw->lock);
    if (!atomicLoad(gw->link.connected))
        return;
    {
        Hold send(gw->stream.sendLock);
        if (mayRun(gw->life.rx))
            cutLink(gw->link.sock);
        else
            shutdown(gw->link.sock, SHUT_RDWR); // a stop: the gateway may take what is queued
        atomicStore(gw->link.connected, 0);
        atomicStore(gw->link.linkUp, 0);
        atomicStore(gw->link.linkEpoch, gw->link.linkEpoch + 1);
    }
    // The receive thread may still be inside a read of this descriptor; it
    // closes the socket itself once it has left the read.
    if (onReceiveThread(gw))
        closeLinkSocket(gw);
    vornTimeGet(&gw->link.downSince);
    (void)name; // line and name serve diagnostics only
    (void)line;
    abortGatewayTransfers(gw);
}

void dropLinkOf(GwServer *gw, uint32_t epoch, const char *name, int line) {
    Hold hold(gw->lock);
    if (atomicLoad(gw->link.linkEpoch) == epoch)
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
    while (mayRun(gw->life.rx) && messageBuffered(gw)) {
        if (getBe32(gw->stream.rxAhead + gw->stream.rxAheadStart) != VEXO_MAGIC_RX)
            break;
        if (recvMessage(gw, msg, 0) <= 0) {
            broken = true;
            break;
        }
        dispatchRxFrame(gw, msg);
    }
    bool pushed = endRxBatch(gw);
    uint64_t heldDue = gw->hold.due;
    vornMutexUnlock(&gw->lock);
    signalRxBatch(gw);
    if (pushed)
        sendRingNow(gw);
    armHoldTimer(gw, heldDue);
    return !broken;
}

} // namespace

int streamReadTurn(GwServer *gw, unsigned waitMs) {
    VEXO_CHECK(onReceiveThread(gw)); // the stream's only reader
    VEXO_CHECK_NOT_HELD(gw->lock);   // it waits in the receive
    MsgBuffer *msg = &gw->stream.rxMsg;
    bool handled = false;
    for (;;) {
        // Only the first message may need a receive (and a wait); the rest
        // of the turn comes from the read-ahead, and the next turn's receive
        // takes whatever is newer at once. Bytes that cannot begin a message
        // end the link now, not at the next arrival.
        if (handled && !messageBuffered(gw))
            return streamBroken(gw) ? -1 : 1;
        unsigned wait = handled ? 0 : waitMs;
        int r = 0;
        // While a blocking write spins for its confirmation, the receive
        // polls (bounded) rather than sleeping: the echo is then read
        // without a wake-up on either side.
        if (wait != 0 && atomicLoad(gw->txw.spinners) > 0)
            spinUntil(spinBoundNs(gw), [&] {
                r = recvMessage(gw, msg, 0);
                return r != 0 || !atomicLoad(gw->txw.spinners);
            });
        // While held readers' deadline is armed, the wait is a poll of the
        // socket and the timer together; the receive then takes what is
        // there without waiting.
        if (r == 0 && wait != 0 && holdTimerArmed(gw) && !messageBuffered(gw)) {
            int ready = waitSocketOrHold(gw);
            if (ready < 0)
                return -1;
            if (ready & 2)
                expireHeldReaders(gw, nowNs());
            if (!(ready & 1))
                return 0;
            wait = 0;
        }
        if (r == 0)
            r = recvMessage(gw, msg, wait);
        if (r <= 0)
            return r < 0 ? -1 : handled;
        handled = true;
        if (msg->words[0] == VEXO_MAGIC_CMD) {
            if (takeReplayReply(gw, msg))
                continue;
            if (!isProbeReply(msg))
                handOverReply(gw, msg);
            continue;
        }
        if (!dispatchBatch(gw, msg))
            return -1;
    }
}

} // namespace vexo
