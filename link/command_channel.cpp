// The command channel: one command message to a gateway and the wait for
// its reply, synchronously on the receive thread during the handshake, or
// asynchronously from any other thread with the receive thread handing the
// reply over through gw->reply.
#include <cstring>

#include "link.h"
#include "plugin/plugin.h"

namespace vexo {

namespace {

void armCmdTimer(GwServer *gw, uint64_t ns) { armTimer(gw->cmdTimer, ns); }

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
    buildRequest(&msg.cmd, id, command, gw->reservedWord, buffer, length);
    uint64_t start = nowNs();
    if (sendCmdMessage(gw, &msg.cmd) < 0) {
        dropLink(gw, "canEthSendCmd", __LINE__);
        return VEXO_CMD_FAILED;
    }
    for (;;) {
        int r = recvMessage(gw, &msg, gw->cmdTimeout);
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
        // A frame during the handshake reaches no handle; a time-out goes on.
        if (atomicLoad(gw->rxRun) <= 0 || atomicLoad(gw->txFailed) ||
            (!atomicLoad(gw->connected) && !atomicLoad(gw->linkUp)))
            return VEXO_CMD_FAILED;
        if (nowNs() - start >= 4 * msToNs(gw->cmdTimeout))
            return VEXO_CMD_FAILED;
    }
}

int sendAsync(HostHandle *h, GwServer *gw, uint32_t command, void *buffer,
              uint32_t length, uint32_t *inOutLength) {
    Hold cmd(gw->cmdLock);
    {
        Hold lock(gw->lock);
        if (!atomicLoad(gw->connected))
            return VEXO_NOT_CONNECTED;
    }
    vornMutexLock(&gw->replyLock);
    uint32_t id = newTransactionId(gw, 0);
    buildRequest(&gw->reply.cmd, id, command, gw->reservedWord, buffer, length);
    if (sendCmdMessage(gw, &gw->reply.cmd) < 0) {
        int result;
        {
            Hold lock(gw->lock);
            result = failedResult(h);
            dropLink(gw, "canEthSendCmd", __LINE__);
        }
        vornMutexUnlock(&gw->replyLock);
        return result;
    }
    atomicAnd(gw->replyFlags, ~(kReplyReady | kCmdAbort));
    uint64_t budget = msToNs(gw->cmdTimeout);
    uint64_t armedAt = nowNs();
    vornMutexUnlock(&gw->replyLock);
    armCmdTimer(gw, budget ? budget : 1);
    vornMutexLock(&gw->replyLock);

    int result = VEXO_CMD_FAILED;
    for (;;) {
        while (!(atomicLoad(gw->replyFlags) & kReplyReady)) {
            atomicOr(gw->replyFlags, kCmdWaiting);
            vornCondWait(&gw->replyCond, &gw->replyLock);
            atomicAnd(gw->replyFlags, ~kCmdWaiting);
        }
        atomicAnd(gw->replyFlags, ~kReplyReady);
        bool aborted = atomicLoad(gw->replyFlags) & kCmdAbort;
        if (aborted || atomicLoad(gw->rxRun) <= 0) {
            Hold lock(gw->lock);
            result = failedResult(h);
            dropLink(gw, "canEthSendCmd", __LINE__);
            break;
        }
        // A stray reply (another transaction id) is not ours: its payload
        // must not reach the caller, and the wait goes on.
        if (gw->reply.cmd.transId == wireWord(id)) {
            uint32_t word = wireWord(gw->reply.cmd.result);
            if (word == 0) {
                deliverPayload(&gw->reply, command, buffer, length, kCmdAsync, inOutLength);
                result = VEXO_OK;
            } else if (word == VEXO_RESULT_NOT_CONNECTED) {
                result = VEXO_NOT_CONNECTED;
            } else {
                Hold lock(gw->lock);
                result = atomicLoad(gw->connected) ? int(word) : VEXO_NOT_CONNECTED;
            }
            break;
        }
        // The hand-over disarmed the timer: re-arm it for what is left.
        uint64_t spent = nowNs() - armedAt;
        if (spent >= budget) {
            Hold lock(gw->lock);
            result = failedResult(h);
            dropLink(gw, "canEthSendCmd", __LINE__);
            break;
        }
        vornMutexUnlock(&gw->replyLock);
        armCmdTimer(gw, budget - spent);
        vornMutexLock(&gw->replyLock);
    }
    vornMutexUnlock(&gw->replyLock);
    // A reply handed over between the unlock and an arm above finds the
    // timer not yet armed; left armed, it would fire during a later command
    // and abort that one. Every wait ends with the timer disarmed.
    armCmdTimer(gw, 0);
    return result;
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
    return sendAsync(h, gw, command, buffer, length, inOutLength);
}

void canTimerCmd(int, void *arg) {
    GwServer *gw = static_cast<GwServer *>(arg);
    Hold hold(gw->replyLock);
    if (atomicLoad(gw->replyFlags) & kCmdWaiting) {
        atomicOr(gw->replyFlags, kReplyReady | kCmdAbort);
        vornCondSignal(&gw->replyCond);
    }
}

int setBaudrate(GwServer *gw, int32_t code, int mode) {
    int32_t known = atomicLoad(gw->baudrate);
    if (code == known && mode != kCmdSync && known != VEXO_BAUD_UNKNOWN)
        return VEXO_OK;
    atomicStore(gw->baudrate, code);
    uint8_t payload[4];
    putBe32(payload, uint32_t(code));
    return canEthSendCmd(nullptr, VEXO_CMD_SET_BAUD, payload, 4, gw, mode, nullptr);
}

// Hands a received "CECM" to the waiting command (receive thread).
void handOverReply(GwServer *gw, const MsgBuffer *msg) {
    {
        Hold hold(gw->replyLock);
        std::memcpy(&gw->reply, msg, sizeof gw->reply);
    }
    VornTimerSpec off = {0, 0};
    vornTimerSet(gw->cmdTimer, 0, &off, nullptr);
    Hold hold(gw->replyLock);
    atomicOr(gw->replyFlags, kReplyReady);
    if (atomicLoad(gw->replyFlags) & kCmdWaiting)
        vornCondSignal(&gw->replyCond);
}

} // namespace vexo
