// The stream's reading side: the receive call and the cutting of what it
// brings into messages. It keeps a read-ahead buffer per gateway: one
// receive call usually yields many 36-byte frames, and bytes of a message
// cut by a time-out stay buffered, so the stream never gets out of step.
#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

#include "link.h"

namespace vexo {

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

void resetReadAhead(GwServer *gw) {
    gw->stream.rxWaitMs = UINT32_MAX; // a new socket has no receive time-out yet
    gw->stream.rxAheadStart = 0;
    gw->stream.rxAheadEnd = 0;
    gw->stream.rxStampDue = 0;
}

namespace {

uint32_t buffered(const GwServer *gw) { return gw->stream.rxAheadEnd - gw->stream.rxAheadStart; }

// One receive holds up to ~1800 frames; reading the clock and taking
// timeLock for each of them cost more than the rest of the receive path, so
// only the first whole message after a receive stamps lastRx (rxStampDue).

// Makes at least need bytes available. >0 ok, 0 time-out, <0 failure.
int fill(GwServer *gw, uint32_t need, unsigned timeoutMs) {
    while (buffered(gw) < need) {
        if (gw->stream.rxAheadEnd + (need - buffered(gw)) > kRxAheadSize ||
            gw->stream.rxAheadEnd == kRxAheadSize) {
            uint32_t n = buffered(gw);
            std::memmove(gw->stream.rxAhead, gw->stream.rxAhead + gw->stream.rxAheadStart, n);
            gw->stream.rxAheadStart = 0;
            gw->stream.rxAheadEnd = n;
        }
        int r = recvWithTimeout(gw->link.sock, gw->stream.rxAhead + gw->stream.rxAheadEnd,
                                int(kRxAheadSize - gw->stream.rxAheadEnd), timeoutMs, &gw->stream.rxWaitMs);
        if (r <= 0)
            return r;
        gw->stream.rxAheadEnd += uint32_t(r);
        gw->stream.rxStampDue = 1;
    }
    return 1;
}

void stampLastRx(GwServer *gw) {
    uint64_t now = 0;
    vornTimeGet(&now);
    Hold hold(gw->times.timeLock);
    gw->times.lastRx = now;
}

} // namespace

int recvMessage(GwServer *gw, MsgBuffer *msg, unsigned timeoutMs) {
    if (gw->stream.rxAheadStart == gw->stream.rxAheadEnd)
        gw->stream.rxAheadStart = gw->stream.rxAheadEnd = 0;
    int r = fill(gw, 4, timeoutMs);
    if (r <= 0)
        return r;
    const uint8_t *p = gw->stream.rxAhead + gw->stream.rxAheadStart;
    uint32_t magic = getBe32(p);
    int length;
    if (magic == VEXO_MAGIC_CMD) {
        if ((r = fill(gw, VEXO_CMD_HEADER_SIZE, timeoutMs)) <= 0)
            return r;
        p = gw->stream.rxAhead + gw->stream.rxAheadStart;
        uint32_t payload = getBe32(p + 16);
        if (payload > VEXO_CMD_MAX_PAYLOAD)
            return -1; // broken stream: nothing may index past the buffer
        length = int(VEXO_CMD_HEADER_SIZE + payload);
        if ((r = fill(gw, uint32_t(length), timeoutMs)) <= 0)
            return r;
        p = gw->stream.rxAhead + gw->stream.rxAheadStart;
        std::memcpy(msg->bytes, p, size_t(length));
        std::memset(msg->bytes + length, 0, sizeof msg->bytes - size_t(length));
        msg->cmd.magic = magic;
        msg->cmd.command = getBe32(p + 8);
        msg->cmd.reserved = getBe32(p + 12);
        msg->cmd.length = payload;
    } else if (magic == VEXO_MAGIC_RX) {
        if ((r = fill(gw, VEXO_FRAME_SIZE, timeoutMs)) <= 0)
            return r;
        p = gw->stream.rxAhead + gw->stream.rxAheadStart;
        std::memcpy(msg->bytes, p, VEXO_FRAME_SIZE);
        msg->words[0] = magic;
        msg->words[1] = getBe32(p + 4);
        length = VEXO_FRAME_SIZE;
    } else {
        msg->words[0] = magic;
        return -1;
    }
    gw->stream.rxAheadStart += uint32_t(length);
    if (gw->stream.rxStampDue) {
        stampLastRx(gw);
        gw->stream.rxStampDue = 0;
    }
    return length;
}

bool messageBuffered(const GwServer *gw) {
    uint32_t n = buffered(gw);
    if (n < 4)
        return false;
    const uint8_t *p = gw->stream.rxAhead + gw->stream.rxAheadStart;
    uint32_t magic = getBe32(p);
    if (magic == VEXO_MAGIC_RX)
        return n >= VEXO_FRAME_SIZE;
    if (magic == VEXO_MAGIC_CMD && n >= VEXO_CMD_HEADER_SIZE) {
        uint32_t payload = getBe32(p + 16);
        return payload <= VEXO_CMD_MAX_PAYLOAD && n >= VEXO_CMD_HEADER_SIZE + payload;
    }
    return false;
}

bool streamBroken(const GwServer *gw) {
    if (buffered(gw) < 4)
        return false;
    const uint8_t *p = gw->stream.rxAhead + gw->stream.rxAheadStart;
    uint32_t magic = getBe32(p);
    if (magic == VEXO_MAGIC_RX)
        return false;
    if (magic != VEXO_MAGIC_CMD)
        return true;
    return buffered(gw) >= VEXO_CMD_HEADER_SIZE && getBe32(p + 16) > VEXO_CMD_MAX_PAYLOAD;
}

int sendCmdMessage(GwServer *gw, CmdMsg *msg) {
    uint32_t payload = getBe32(reinterpret_cast<const uint8_t *>(&msg->length));
    int length = int(VEXO_CMD_HEADER_SIZE + (payload > VEXO_CMD_MAX_PAYLOAD ? 0 : payload));
    int sent;
    if (onReceiveThread(gw)) {
        // The handshake sends before the link counts as connected.
        sent = sendToSocketWithTimeout(gw, -1, msg, length, clampMs(gw->config.cmdTimeout));
    } else {
        // Other threads send only on a connected link, never into the
        // handshake of a new connection.
        sent = sendOnLink(gw, atomicLoad(gw->link.linkEpoch), msg, length, clampMs(gw->config.cmdTimeout));
    }
    if (sent == length)
        return length;
    msg->result = 0xFFFFFFFFu;
    return -1;
}

} // namespace vexo
