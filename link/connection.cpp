// The receive thread: connects, runs the handshake, reads every message
// (the stream's one reader), and reconnects after a failure, restoring the baud rate, an empty
// transmit path and the enabled identifiers (id_replay.cpp).
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "datapath/datapath.h"
#include "link.h"

namespace vexo {

namespace {

// Between connect attempts, and before the handshake of every connection
// after the first.
constexpr uint64_t kReconnectPauseMs = 250;

#ifndef TCP_RTO_MIN_US
#define TCP_RTO_MIN_US 45
#endif

// A frame or reply that the network loses while little else is in flight
// (the last frame of a burst, a write waiting for its one frame) waits for
// a retransmission time-out, by default at least 200 ms: on a LAN that is a
// hundred round trips. The time-out still never drops below the measured
// round trip plus four times its variation, which takes in the gateway's
// delays; one that fires early costs a duplicate segment that TCP drops.
// Kernels without the option keep their default.
constexpr int kRetransmitMinUs = 10000;

void shortenRetransmission(int fd) {
    int us = kRetransmitMinUs;
    setsockopt(fd, IPPROTO_TCP, TCP_RTO_MIN_US, &us, sizeof us);
}

void setBlocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0)
        fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// Ends a connect attempt; the receive thread alone closes connectSock, the
// stop sequence only shuts it down, so a descriptor is never closed twice.
void endConnect(GwServer *gw, int fd, bool keep) {
    Hold hold(gw->stream.sendLock);
    atomicStore(gw->link.connecting, 0);
    if (keep) {
        gw->link.sock = fd;
        atomicStore(gw->link.sockOpen, 1);
        atomicStore(gw->stream.txCarryLen, 0); // a new stream owes nothing
    } else {
        close(fd);
    }
    gw->link.connectSock = -1;
}

// One socket's connect, waited for up to waitMs: the socket stands (0), or
// why it does not (an errno; ETIMEDOUT for no answer).
int connectOnce(GwServer *gw, int fd, uint64_t waitMs) {
    {
        // A stop that looked for a connect in progress before it was noted
        // has told this thread to end first: seen here, and the connect is
        // not begun; or the stop sees this socket and shuts it down.
        Hold hold(gw->stream.sendLock);
        gw->link.connectSock = fd;
        atomicStore(gw->link.connecting, 1);
        if (!mayRun(gw->life.rx))
            return ECANCELED;
    }
    setBlocking(fd, false);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(gw->config.port);
    addr.sin_addr.s_addr = gw->config.ipAddr;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
        return 0;
    if (errno != EINPROGRESS && errno != EAGAIN)
        return errno;
    // Completion shows as writability; SO_ERROR tells success from failure
    // (a refused connect is writable too).
    pollfd p = {fd, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&p, 1, clampMs(waitMs));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return errno;
    if (ready == 0)
        return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    if (err == 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
        err = ECONNREFUSED; // a stop's shutdown, or a failure the socket did not name
    return err;
}

} // namespace

int connectGateway(GwServer *gw, uint64_t freshAfterMs) {
    atomicStore(gw->link.linkUp, 0);
    uint64_t end = nowNs() + msToNs(atomicLoad(gw->config.connectTimeout));
    uint32_t noDelay = atomicLoad(gw->config.noDelay);
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        uint64_t now = nowNs();
        uint64_t leftMs = end > now ? (end - now) / kMs : 0;
        bool last = freshAfterMs == 0 || freshAfterMs >= leftMs;
        int err = connectOnce(gw, fd, last ? leftMs : freshAfterMs);
        if (err == 0) {
            setBlocking(fd, true);
            if (noDelay) {
                int on = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            }
            shortenRetransmission(fd);
            adoptSocket(gw, fd);
            return fd;
        }
        endConnect(gw, fd, false);
        // A socket whose SYN went unanswered gives way to a fresh one, whose
        // SYN leaves at once.
        if (last || err != ETIMEDOUT || !mayRun(gw->life.rx)) {
            errno = err; // the receive thread tells a first open why
            return -1;
        }
    }
}

void adoptSocket(GwServer *gw, int fd) {
    endConnect(gw, fd, true);
    resetReadAhead(gw);
    atomicStore(gw->link.linkUp, 1);
}

void markConnected(GwServer *gw) {
    atomicStore(gw->link.txFailed, 0);
    {
        Hold send(gw->stream.sendLock);
        atomicStore(gw->link.connected, 1);
    }
    Hold hold(gw->lock);
    atomicStore(gw->life.rx.up, 1);
    wakeLife(gw); // a first open waits for this
    kickTxThread(gw); // whatever waited for a link may go now
}

void endAttempt(GwServer *gw, OpenReason how) {
    Hold hold(gw->life.reasonLock);
    GwAttempts &a = gw->life.attempts;
    if (a.now == OpenWhy::None)
        return; // ended already, with more to say
    a.ended = how;
    a.now = OpenWhy::None;
}

void noteHandshakeResult(GwServer *gw, uint32_t command, int result) {
    // No reply at all is the silent handshake, which the attempt's end tells.
    if (result != VEXO_CMD_FAILED)
        endAttempt(gw, {OpenWhy::HandshakeFailed, 0, command, result, 0});
}

void resetTxPath(GwServer *gw) {
    Hold hold(gw->lock);
    ringReset(&gw->ring);
    {
        Hold send(gw->stream.sendLock);
        atomicStore(gw->link.linkEpoch, gw->link.linkEpoch + 1);
    }
    vornCondSignal(&gw->txw.txCond);
    for (HostHandle *h : gw->handles) {
        if (!h)
            continue;
        EthHandle *eth = ethOf(h);
        txReset(eth);
        txEndWriter(gw, eth, VEXO_TX_ABORTED);
    }
}

int runHandshake(GwServer *gw, bool first, bool *stopping) {
    *stopping = false;
    auto stop = [&] { return (*stopping = !mayRun(gw->life.rx)); };

    uint8_t info[VEXO_INFO_RECORD_SIZE] = {};
    putBe32(info + 4, 4);
    if (int r = canEthSendCmd(nullptr, VEXO_CMD_INFO, info, sizeof info, gw, kCmdSync, nullptr)) {
        atomicStore(gw->peer.features, uint16_t(0));
        if (first)
            noteHandshakeResult(gw, VEXO_CMD_INFO, r);
        return -1;
    }
    atomicStore(gw->peer.features, getBe16(info + 30));
    if (stop())
        return -1;

    uint8_t tag[4];
    int32_t oldTag = atomicLoad(gw->peer.handleTag);
    std::memcpy(tag, &oldTag, 4); // least significant byte first
    int r = canEthSendCmd(nullptr, VEXO_CMD_HANDLE_TAG, tag, 4, gw, kCmdSync, nullptr);
    atomicStore(gw->peer.handleTag, int32_t(getBe32(tag) << 10));
    if (r != 0 && first)
        noteHandshakeResult(gw, VEXO_CMD_HANDLE_TAG, r);
    if (r != 0 || stop())
        return -1;

    uint8_t param[4];
    putBe32(param, gw->config.linkParam);
    canEthSendCmd(nullptr, VEXO_CMD_LINK_PARAM, param, 4, gw, kCmdSync, nullptr);
    if (stop())
        return -1;

    if (!first) {
        if (canEthSendCmd(nullptr, VEXO_CMD_GET_BAUD, param, 4, gw, kCmdSync, nullptr) != 0)
            return -1;
        int32_t reported = int32_t(getBe32(param));
        int32_t known = atomicLoad(gw->peer.baudrate);
        if (reported != VEXO_BAUD_UNKNOWN)
            atomicStore(gw->peer.baudrate, reported);
        else if (known != VEXO_BAUD_UNKNOWN && setBaudrate(gw, known, kCmdSync) != 0)
            return -1;
        if (stop())
            return -1;
        // Emptied before the replay: the frames dispatched while it runs
        // meet no write of the old connection.
        resetTxPath(gw);
        return replayIds(gw, stopping);
    }
    markConnected(gw);
    return 0;
}

namespace {

// The end of a connection: dropped if still up, its socket closed.
void endConnection(GwServer *gw) {
    Hold hold(gw->lock);
    if (atomicLoad(gw->link.connected))
        dropLink(gw, "rxThread", __LINE__);
    atomicStore(gw->link.linkUp, 0);
    closeLinkSocket(gw);
}

// Reads until the link fails or the thread is told to stop: this thread is
// the stream's one reader. Each turn waits in the receive itself (the
// socket's receive time-out), and a teardown ends that wait (the reset or
// shutdown of dropLink). A silence while the gateway owes an answer is
// probed (loss_probe.cpp).
void receiveLoop(GwServer *gw) {
    LossProbe probe;
    resetLossProbe(&probe);
    // The handshake's last receive may have brought a frame behind the reply
    // it waited for: it is buffered, and the first turn takes it at once.
    if (streamReadTurn(gw, 0) < 0)
        return;
    while (mayRun(gw->life.rx)) {
        int r = streamReadTurn(gw, lossProbeWaitMs(gw, &probe));
        if (r < 0)
            return;
        if (r == 0)
            probeAfterSilence(gw, &probe);
    }
}

// Before the first handshake: what the attempt in progress waits for, and
// how the last one ended, for a first open that gives up
// (plugin/open_reason.cpp).
void beginAttemptPhase(GwServer *gw, OpenWhy why) {
    Hold hold(gw->life.reasonLock);
    gw->life.attempts.now = why;
    gw->life.attempts.since = nowNs();
}

OpenWhy whyConnectFailed(int err) {
    switch (err) {
    case ECONNREFUSED: return OpenWhy::Refused;
    case ETIMEDOUT:
    case ECANCELED: return OpenWhy::NoAnswer;
    }
    return OpenWhy::ConnectError;
}

// How long a reconnection's connect waits for an answer before a fresh
// attempt: a lost SYN is sent again by the kernel only after 1 s, then 3 s.
// A few hundred milliseconds, or four round trips of the last connection
// on a slower path. A first connection has no round trip to go by: it waits
// the whole connect time-out.
constexpr uint64_t kFreshConnectMs = 300;

uint64_t freshAfterMs(int fd) {
    tcp_info info = {};
    socklen_t len = sizeof info;
    uint64_t rttMs = 0;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0)
        rttMs = info.tcpi_rtt / 1000;
    return rttMs * 4 > kFreshConnectMs ? rttMs * 4 : kFreshConnectMs;
}

} // namespace

int rxThread(void *arg) {
    GwServer *gw = static_cast<GwServer *>(arg);
    markReceiveThread(gw);
    bool first = true;
    uint64_t freshMs = 0;
    while (mayRun(gw->life.rx)) {
        if (first)
            beginAttemptPhase(gw, OpenWhy::NoAnswer);
        int fd = connectGateway(gw, first ? 0 : freshMs);
        if (fd < 0) {
            if (first)
                endAttempt(gw, {whyConnectFailed(errno), errno, 0, 0, 0});
            if (mayRun(gw->life.rx)) // a stop does not wait for the pause
                pauseMs(kReconnectPauseMs);
            continue;
        }
        freshMs = freshAfterMs(fd);
        if (first)
            beginAttemptPhase(gw, OpenWhy::NoHandshake);
        else
            pauseMs(kReconnectPauseMs);
        bool stopping = false;
        if (!mayRun(gw->life.rx) || runHandshake(gw, first, &stopping) != 0) {
            if (first) // unless the handshake said more
                endAttempt(gw, {OpenWhy::NoHandshake, 0, 0, 0, 0});
            atomicStore(gw->link.linkUp, 0);
            closeLinkSocket(gw);
            // A gateway that accepts and closes at once would otherwise be
            // hammered with connects; pause as after a failed connect.
            if (!stopping && mayRun(gw->life.rx))
                pauseMs(kReconnectPauseMs);
            continue; // the loop test ends the thread when it is stopping
        }
        receiveLoop(gw);
        endConnection(gw);
        first = false;
    }
    endConnection(gw);
    closeHoldTimer(gw);
    // The last flags are stored under lock alone, and lock is the last lock
    // released: the stop sequence takes it once it has seen them, and what
    // follows the stop may destroy every lock.
    vornMutexLock(&gw->lock);
    kickTxThread(gw);
    markReceiveThread(gw, false);
    return threadEnded(gw, &gw->life.rx); // releases lock: nothing may follow
}

} // namespace vexo
