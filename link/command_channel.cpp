// The command channel: one command message to a gateway and the wait for
// its reply, synchronously on the receive thread during the handshake, or
// asynchronously from any other thread.
//
// Asynchronous commands run side by side, each on its own waiter record
// (CmdWait, on the caller's stack) in the gateway's list, matched to its
// reply by transaction id. Nothing of a command waits on the thread that
// issued it: the transmit thread sends the request, the receive thread hands
// the reply over into the record and wakes the caller, and the command's own
// timer ends an unanswered wait on the timer thread, which also gives the
// link up. So a caller that is preempted, or slow to wake, holds back no
// other command and no keep-alive.
//
// The list is guarded by replyLock, a leaf lock: nothing else is taken while
// it is held, so it may be taken with lock held (the stop sequence).
#include <cstring>

#include "datapath/datapath.h"
#include "link.h"

namespace vexo {

namespace {

// replyLock held.
void linkWait(GwServer *gw, CmdWait *w) {
    w->next = nullptr;
    CmdWait **p = &gw->cmd.cmdWaits;
    while (*p)
        p = &(*p)->next;
    *p = w;
}

// replyLock held; true when w was still listed.
bool unlinkWait(GwServer *gw, CmdWait *w) {
    for (CmdWait **p = &gw->cmd.cmdWaits; *p; p = &(*p)->next) {
        if (*p == w) {
            *p = w->next;
            w->next = nullptr;
            return true;
        }
    }
    return false;
}

// replyLock held: ends w's wait with state (signalled under replyLock: the
// caller frees its record only after it has taken replyLock again).
void endWait(GwServer *gw, CmdWait *w, int state) {
    unlinkWait(gw, w);
    w->state = state;
    vornCondSignal(&w->cond);
}

// Copies a successful reply's payload to the caller by the length rules.
void deliverPayload(const MsgBuffer *reply, uint32_t command, void *buffer,
                    uint32_t length, int mode, uint32_t *inOutLength) {
    uint32_t got = reply->cmd.length;
    if (got > VEXO_CMD_MAX_PAYLOAD)
        got = VEXO_CMD_MAX_PAYLOAD;
    uint32_t n;
    if (command == VEXO_CMD_PASSTHROUGH && mode == kCmdAsync) {
        n = got; // the caller's buffer holds 1024 bytes
        if (inOutLength)
            *inOutLength = n;
    } else if (inOutLength) {
        if (got <= *inOutLength)
            *inOutLength = got;
        n = *inOutLength;
    } else {
        n = got < length ? got : length;
    }
    if (n && buffer)
        std::memcpy(buffer, reply->cmd.payload, n);
}

uint32_t wireWord(uint32_t w) { return getBe32(reinterpret_cast<const uint8_t *>(&w)); }

int failedResult(HostHandle *h) {
    return h && !handleValid(h) ? VEXO_CLOSED : VEXO_CMD_FAILED;
}

int sendSync(GwServer *gw, uint32_t command, void *buffer, uint32_t length,
             uint32_t *inOutLength) {
    MsgBuffer msg;
    uint32_t id = newTransactionId(gw, 1);
    buildRequest(&msg.cmd, id, command, gw->peer.reservedWord, buffer, length);
    uint64_t start = nowNs();
    if (sendCmdMessage(gw, &msg.cmd) < 0) {
        dropLink(gw, "canEthSendCmd", __LINE__);
        return VEXO_CMD_FAILED;
    }
    for (;;) {
        int r = recvMessage(gw, &msg, gw->config.cmdTimeout);
        if (r < 0) {
            dropLink(gw, "canEthSendCmd", __LINE__);
            return VEXO_CMD_FAILED;
        }
        if (r > 0 && msg.words[0] == VEXO_MAGIC_CMD) {
            uint32_t result = wireWord(msg.cmd.result);
            bool ours = wireWord(msg.cmd.transId) == id;
            if (result == 0) {
                deliverPayload(&msg, command, buffer, length, kCmdSync, inOutLength);
                return ours ? VEXO_OK : VEXO_CMD_FAILED;
            }
            if (ours)
                return int(result);
        }
        // A frame is dropped: these commands come before the replay of the
        // identifiers, and a new connection forwards nothing until told. A
        // time-out goes on.
        if (!mayRun(gw->life.rx) || atomicLoad(gw->link.txFailed) ||
            (!atomicLoad(gw->link.connected) && !atomicLoad(gw->link.linkUp)))
            return VEXO_CMD_FAILED;
        if (nowNs() - start >= 4 * msToNs(gw->config.cmdTimeout))
            return VEXO_CMD_FAILED;
    }
}

// The outcome of a finished asynchronous wait.
int resultOf(HostHandle *h, GwServer *gw, const CmdWait &w, uint32_t command, void *buffer,
             uint32_t length, uint32_t *inOutLength) {
    if (w.state != kCmdReplied)
        return failedResult(h);
    uint32_t word = wireWord(w.reply.cmd.result);
    if (word == 0) {
        deliverPayload(&w.reply, command, buffer, length, kCmdAsync, inOutLength);
        return VEXO_OK;
    }
    if (word == VEXO_RESULT_NOT_CONNECTED)
        return VEXO_NOT_CONNECTED;
    Hold lock(gw->lock);
    return atomicLoad(gw->link.connected) ? int(word) : VEXO_NOT_CONNECTED;
}

} // namespace

int beginAsyncCmd(GwServer *gw, CmdWait *w, uint32_t epoch, uint32_t command,
                  const void *buffer, uint32_t length) {
    w->epoch = epoch;
    w->timer = createTimer(gw, canTimerCmd, gw);
    if (w->timer < 0)
        return VEXO_CMD_FAILED;
    vornCondInit(&w->cond);
    uint32_t id = newTransactionId(gw, 0);
    buildRequest(&w->request.cmd, id, command, gw->peer.reservedWord, buffer, length);
    w->length = int(VEXO_CMD_HEADER_SIZE + length);
    w->transId = w->request.cmd.transId;
    w->state = kCmdQueued;
    w->expiring = 0;
    {
        Hold reply(gw->cmd.replyLock);
        linkWait(gw, w);
    }
    wakeTxThread(gw);
    // Armed once listed: an expiry always finds the record, or finds it
    // already answered and gone.
    armTimer(gw, w->timer, msToNs(gw->config.cmdTimeout) ? msToNs(gw->config.cmdTimeout) : 1);
    return VEXO_OK;
}

int endAsyncCmd(HostHandle *h, GwServer *gw, CmdWait *w, uint32_t command, void *buffer,
                uint32_t length, uint32_t *inOutLength) {
    {
        Hold reply(gw->cmd.replyLock);
        while (w->state == kCmdQueued || w->state == kCmdSent)
            vornCondWait(&w->cond, &gw->cmd.replyLock);
        unlinkWait(gw, w);
    }
    // A late expiry finds no record with this timer.
    vornTimerDelete(w->timer);
    vornCondDestroy(&w->cond);
    return resultOf(h, gw, *w, command, buffer, length, inOutLength);
}

namespace {

int sendAsync(HostHandle *h, GwServer *gw, uint32_t command, void *buffer,
              uint32_t length, uint32_t *inOutLength) {
    CmdWait w;
    uint32_t epoch;
    {
        Hold lock(gw->lock);
        if (!atomicLoad(gw->link.connected))
            return VEXO_NOT_CONNECTED;
        epoch = atomicLoad(gw->link.linkEpoch);
    }
    int r = beginAsyncCmd(gw, &w, epoch, command, buffer, length);
    if (r != VEXO_OK)
        return r;
    return endAsyncCmd(h, gw, &w, command, buffer, length, inOutLength);
}

} // namespace

int canEthSendCmd(HostHandle *h, uint32_t command, void *buffer, uint32_t length,
                  GwServer *gw, int mode, uint32_t *inOutLength) {
    if (!gw) {
        if (!handleValid(h))
            return VEXO_EBADFD;
        gw = gatewayOf(h);
    }
    if (length > VEXO_CMD_MAX_PAYLOAD)
        return VEXO_BAD_RANGE;
    if (mode == kCmdSync)
        return sendSync(gw, command, buffer, length, inOutLength);
    // The wait is bounded by the command time-out, and its callers may hold
    // locks of their own (filterLock): a cancellation takes effect once the
    // command is over, not inside it.
    NoCancel noCancel;
    return sendAsync(h, gw, command, buffer, length, inOutLength);
}

namespace {

// replyLock held: the waiting record of a command timer, or null.
CmdWait *waitOfTimer(GwServer *gw, int timerId) {
    for (CmdWait *w = gw->cmd.cmdWaits; w; w = w->next)
        if (w->timer == timerId)
            return w;
    return nullptr;
}

} // namespace

// A command's time-out, on the timer thread: gives the link up and then
// ends the wait (so the caller finds the link down), without waiting for
// the caller to run. A reply that comes meanwhile no longer counts.
void canTimerCmd(int timerId, void *arg) {
    GwServer *gw = static_cast<GwServer *>(arg);
    uint32_t epoch;
    {
        Hold hold(gw->cmd.replyLock);
        CmdWait *w = waitOfTimer(gw, timerId);
        if (!w)
            return; // answered, or ended otherwise, before the expiry
        w->expiring = 1;
        epoch = w->epoch;
    }
    dropLinkOf(gw, epoch, "canEthSendCmd", __LINE__);
    Hold hold(gw->cmd.replyLock);
    if (CmdWait *w = waitOfTimer(gw, timerId))
        endWait(gw, w, kCmdExpired);
}

int setBaudrate(GwServer *gw, int32_t code, int mode) {
    int32_t known = atomicLoad(gw->peer.baudrate);
    if (code == known && mode != kCmdSync && known != VEXO_BAUD_UNKNOWN)
        return VEXO_OK;
    atomicStore(gw->peer.baudrate, code);
    uint8_t payload[4];
    putBe32(payload, uint32_t(code));
    return canEthSendCmd(nullptr, VEXO_CMD_SET_BAUD, payload, 4, gw, mode, nullptr);
}

void handOverReply(GwServer *gw, const MsgBuffer *msg) {
    Hold hold(gw->cmd.replyLock);
    for (CmdWait *w = gw->cmd.cmdWaits; w; w = w->next) {
        // A reply to a request not yet sent is no reply to it.
        if (w->transId == msg->cmd.transId && w->state == kCmdSent && !w->expiring) {
            std::memcpy(&w->reply, msg, sizeof w->reply);
            endWait(gw, w, kCmdReplied);
            return;
        }
    }
    // Nobody waits for this transaction id (a late reply to a command that
    // timed out, or a stray one): dropped.
}

int takeQueuedCommand(GwServer *gw, MsgBuffer *out, uint32_t *transId, uint32_t *epoch) {
    Hold hold(gw->cmd.replyLock);
    for (CmdWait *w = gw->cmd.cmdWaits; w; w = w->next) {
        if (w->state != kCmdQueued)
            continue;
        std::memcpy(out->bytes, w->request.bytes, size_t(w->length));
        w->state = kCmdSent;
        *transId = w->transId;
        *epoch = w->epoch;
        return w->length;
    }
    return 0;
}

bool commandAwaited(GwServer *gw) {
    Hold hold(gw->cmd.replyLock);
    for (CmdWait *w = gw->cmd.cmdWaits; w; w = w->next)
        if (w->state == kCmdSent)
            return true;
    return false;
}

void commandUnsent(GwServer *gw, uint32_t transId) {
    Hold hold(gw->cmd.replyLock);
    for (CmdWait *w = gw->cmd.cmdWaits; w; w = w->next) {
        if (w->transId == transId && w->state == kCmdSent) {
            endWait(gw, w, kCmdUnsent);
            return;
        }
    }
}

void endCommandWaits(GwServer *gw) {
    Hold hold(gw->cmd.replyLock);
    while (gw->cmd.cmdWaits)
        endWait(gw, gw->cmd.cmdWaits, kCmdStopped);
}

} // namespace vexo
