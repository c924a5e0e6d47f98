// Loss probes. When the network loses the last segment a gateway sent (the
// echo of the last frame of a burst, of a write waiting for its one frame),
// nothing follows it that would tell the gateway's TCP of the loss, and it
// resends only when its retransmission time-out fires: at least 200 ms on
// common stacks, a hundred round trips of a LAN. So while the plug-in is
// owed an answer (it sent something the gateway answers, a command or a
// frame it confirms, after the last message it received) and the gateway
// has been silent for twice the smoothed round trip of its answers (at
// least kFirstProbeMs: a slow bus or a long link is not probed at every
// pause), the receive thread has the
// transmit thread send a keep-alive command (the receive thread itself never
// waits on a send): the reply is new data behind the lost segment, the
// receiving TCP acknowledges the gap selectively, and the gateway resends at
// once. The same command, arriving behind a lost segment of ours, does the
// same for our side. Further probes of one silence back off up to the
// command time-out; the keep-alive thread still decides when the link is
// dead. A probe carries a transaction id with bit 31 set, which no command
// outside the handshake uses, so its reply is told apart and dropped before
// it could reach a waiting command.
#include <sys/ioctl.h>
#include <linux/sockios.h>

#include "datapath/datapath.h"
#include "link.h"
#include "datapath/protocol_constants.h"

namespace vexo {

namespace {

constexpr uint32_t kFirstProbeMs = 10;
constexpr uint32_t kIdleWaitMs = 100;
constexpr uint64_t kBusyMs = 500;
constexpr int kProbeSendMs = 20;
constexpr uint32_t kSyncIdBit = 0x80000000u;

// sinceTx: since the last send that the gateway answers; only such sends
// make an answer owed (never-confirmed messages do not).
bool answerOwed(GwServer *gw, uint64_t *sinceTx, uint64_t *lastRx = nullptr,
                uint64_t *owedTx = nullptr) {
    uint64_t now = nowNs();
    Hold hold(gw->times.timeLock);
    *sinceTx = now - gw->times.lastOwedTx;
    if (lastRx)
        *lastRx = gw->times.lastRx;
    if (owedTx)
        *owedTx = gw->times.lastOwedTx;
    return gw->times.lastOwedTx > gw->times.lastRx;
}

// The first probe of a silence: twice the smoothed round trip, at least
// kFirstProbeMs.
uint32_t firstProbeMs(const LossProbe *p) {
    uint64_t ms = 2 * p->srttNs / kMs;
    return ms > kFirstProbeMs ? uint32_t(ms > UINT32_MAX ? UINT32_MAX : ms) : kFirstProbeMs;
}

// A round trip: from the first send seen owed to the next answer, smoothed
// as TCP smooths its own (an eighth of each new sample).
void noteRoundTrip(LossProbe *p, uint64_t ns) {
    p->srttNs = p->srttNs == 0 ? ns : (7 * p->srttNs + ns) / 8;
}

// Bytes the socket holds that its TCP has not sent yet: with any, it is
// waiting for acknowledgements or room, and a probe would only queue.
bool unsentWaits(GwServer *gw) {
    // Under sendLock: only the receive thread closes the socket, and it
    // does so under that lock.
    Hold send(gw->stream.sendLock);
    int unsent = 0;
    return atomicLoad(gw->link.sockOpen) && ioctl(gw->link.sock, SIOCOUTQNSD, &unsent) == 0 && unsent > 0;
}

// Waits never exceed the command time-out (at least 1 ms).
uint32_t withinCmdTimeout(const GwServer *gw, uint32_t ms) {
    uint32_t cmd = atomicLoad(gw->config.cmdTimeout);
    cmd = cmd ? cmd : 1;
    return ms < cmd ? ms : cmd;
}

} // namespace

void resetLossProbe(LossProbe *p) {
    p->waitMs = kFirstProbeMs;
    p->rxSeen = 0;
    p->owedSince = 0;
    p->srttNs = 0;
}

unsigned lossProbeWaitMs(GwServer *gw, LossProbe *p) {
    // A send by another thread cannot shorten a wait already begun: while
    // the link is busy (an answer owed, or a send within kBusyMs, as with a
    // writer that waits for each frame) the wait stays short; an idle link
    // is looked at every kIdleWaitMs, so the first send after a pause is
    // probed at most that late.
    uint64_t sinceTx, lastRx, owedTx;
    bool owed = answerOwed(gw, &sinceTx, &lastRx, &owedTx);
    if (lastRx != p->rxSeen) {
        if (p->owedSince != 0 && lastRx > p->owedSince) {
            noteRoundTrip(p, lastRx - p->owedSince);
            atomicStore(gw->times.srttNs, p->srttNs);
        }
        p->owedSince = 0;
        p->waitMs = firstProbeMs(p);
        p->rxSeen = lastRx;
    }
    if (owed && p->owedSince == 0)
        p->owedSince = owedTx;
    bool busy = owed || sinceTx < msToNs(kBusyMs);
    return withinCmdTimeout(gw, busy ? p->waitMs : kIdleWaitMs);
}

void probeAfterSilence(GwServer *gw, LossProbe *p) {
    uint64_t sinceTx;
    if (!answerOwed(gw, &sinceTx) || sinceTx < msToNs(p->waitMs))
        return; // a send made during the wait gets its own full wait
    {
        Hold hold(gw->lock);
        gw->txw.probeDue = 1;
        noteTxWork(gw);
    }
    signalTxThread(gw);
    p->waitMs = withinCmdTimeout(gw, p->waitMs * 2);
}

void sendLossProbe(GwServer *gw) {
    // With bytes still unsent the socket waits for acknowledgements or room,
    // and a probe would only queue behind them.
    if (unsentWaits(gw))
        return;
    CmdMsg probe;
    static const uint8_t payload[] = VEXO_KEEPALIVE_PAYLOAD;
    buildRequest(&probe, newTransactionId(gw, 1), VEXO_CMD_KEEPALIVE, gw->peer.reservedWord, payload,
                 sizeof payload);
    sendOnLink(gw, atomicLoad(gw->link.linkEpoch), &probe, int(VEXO_CMD_HEADER_SIZE + sizeof payload),
               kProbeSendMs);
}

bool isProbeReply(const MsgBuffer *msg) {
    return getBe32(reinterpret_cast<const uint8_t *>(&msg->cmd.transId)) & kSyncIdBit;
}

} // namespace vexo
