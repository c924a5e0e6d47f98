// The identifier replay: the last step of a reconnection's handshake, on
// the receive thread. A new connection forwards nothing until it is told,
// so the replay tells it every identifier the table lists, and the link
// counts as connected only once the gateway forwards exactly those.
//
// Guarantees:
// - One command 7 per listed slot of each entry, in entry order: a gateway
//   counts enables, and each handle's own disable later takes one back.
// - At most kIdWalkWindow commands are in flight; each reply is matched by
//   its transaction id and checked. A refusal is not retried (the table
//   keeps the slot, as for a refused enable of the I/O control); a command
//   left without an answer for four command time-outs fails the handshake,
//   and the next connection starts over from nothing.
// - Frames that arrive meanwhile are read by the receive thread's own turn
//   (streamReadTurn) and dispatched as on a connected link: they are for
//   identifiers the table lists, and the gateway forwards each one as soon
//   as it is enabled again. They wait in the handles' queues until the
//   link counts as connected (GwLink::replaying): reads, writes and
//   commands then come back together.
// - Changes of the table while the replay runs are not lost: the replay
//   clears the table's change marks before it reads the table, and then
//   brings each entry marked again to its list's count (commands 7 or 8,
//   from what this connection was told), until none is marked in the same
//   hold of lock that marks the link connected. A change made later finds
//   the link connected and sends its own command, after every one of the
//   replay's.
#include <cstring>

#include "datapath/datapath.h"
#include "link.h"

namespace vexo {

// The replay's state, on the receive thread's stack; GwStream::replay
// points at it while it runs, for the read turn's hand-over of replies.
struct IdReplay {
    struct Sent {
        uint32_t transId; // as on the wire
        int entry;
        int delta;        // +1 command 7, -1 command 8
        uint64_t sentNs;
    };
    Sent sent[kIdWalkWindow];
    int count;
    // Commands 7 less commands 8 that this connection took, per entry.
    uint8_t told[VEXO_ID_ENTRIES];
};

namespace {

// txFailed is not looked at: it may still tell of the last connection
// until this handshake ends (markConnected clears it).
bool stillUp(GwServer *gw) {
    return mayRun(gw->life.rx) && atomicLoad(gw->link.linkUp);
}

// One command to entry: sent, counted as told and noted in flight. False
// when the send failed.
bool sendOne(GwServer *gw, IdReplay *r, int entry, int delta) {
    MsgBuffer msg;
    uint8_t id[4];
    putBe32(id, idOfEntry(entry));
    uint32_t transId = newTransactionId(gw, 1);
    buildRequest(&msg.cmd, transId, delta > 0 ? VEXO_CMD_ENABLE_ID : VEXO_CMD_DISABLE_ID,
                 gw->peer.reservedWord, id, sizeof id);
    IdReplay::Sent &s = r->sent[r->count];
    s.transId = msg.cmd.transId;
    s.entry = entry;
    s.delta = delta;
    s.sentNs = nowNs();
    if (sendCmdMessage(gw, &msg.cmd) < 0)
        return false;
    r->told[entry] = uint8_t(r->told[entry] + delta);
    ++r->count;
    return true;
}

// Reads until at most maxLeft commands are in flight, dispatching what else
// arrives. False when the stream broke, an answer is overdue or the thread
// is stopping.
bool drainTo(GwServer *gw, IdReplay *r, int maxLeft) {
    uint64_t budget = 4 * msToNs(atomicLoad(gw->config.cmdTimeout));
    while (r->count > maxLeft) {
        if (!stillUp(gw))
            return false;
        uint64_t now = nowNs();
        uint64_t due = r->sent[0].sentNs + budget; // the oldest's
        if (now >= due)
            return false;
        uint64_t waitMs = (due - now) / kMs + 1;
        uint32_t cmdMs = atomicLoad(gw->config.cmdTimeout);
        if (cmdMs && waitMs > cmdMs)
            waitMs = cmdMs;
        if (streamReadTurn(gw, unsigned(waitMs)) < 0)
            return false;
    }
    return true;
}

// Brings entry to want commands told, as the window allows: as many
// commands as it lacks now, so a gateway that refuses them is asked once.
bool tellEntry(GwServer *gw, IdReplay *r, int entry, int want) {
    int lack = want - r->told[entry];
    for (int i = 0; i < (lack < 0 ? -lack : lack); ++i) {
        if (!mayRun(gw->life.rx) || !drainTo(gw, r, kIdWalkWindow - 1))
            return false;
        if (!sendOne(gw, r, entry, lack > 0 ? 1 : -1))
            return false;
    }
    return true;
}

} // namespace

bool takeReplayReply(GwServer *gw, const MsgBuffer *msg) {
    IdReplay *r = gw->stream.replay;
    if (!r)
        return false;
    for (int i = 0; i < r->count; ++i) {
        IdReplay::Sent &s = r->sent[i];
        if (s.transId != msg->cmd.transId)
            continue;
        if (msg->cmd.result != 0) // refused: the gateway was not changed
            r->told[s.entry] = uint8_t(r->told[s.entry] - s.delta);
        // The rest keep their order: the oldest is always first.
        std::memmove(&r->sent[i], &r->sent[i + 1], sizeof s * size_t(r->count - i - 1));
        --r->count;
        return true;
    }
    return false;
}

int replayIds(GwServer *gw, bool *stopping) {
    IdReplay replay;
    replay.count = 0;
    std::memset(replay.told, 0, sizeof replay.told);
    gw->stream.replay = &replay;
    {
        Hold hold(gw->lock);
        filterClearChanges(gw);
        atomicStore(gw->link.replaying, 1);
    }
    bool ok = true;
    for (int entry = 0; ok && entry < VEXO_ID_ENTRIES; ++entry) {
        int want;
        {
            Hold hold(gw->lock);
            filterTakeChange(gw, entry); // read now: a later change marks it again
            want = filterListCount(gw, entry);
        }
        ok = tellEntry(gw, &replay, entry, want);
    }
    while (ok) {
        ok = drainTo(gw, &replay, 0);
        if (!ok)
            break;
        int entry, want = 0;
        {
            Hold hold(gw->lock);
            entry = filterNextChange(gw);
            if (entry < 0) {
                markConnected(gw);
                atomicStore(gw->link.replaying, 0);
                break;
            }
            filterTakeChange(gw, entry);
            want = filterListCount(gw, entry);
        }
        ok = tellEntry(gw, &replay, entry, want);
    }
    gw->stream.replay = nullptr;
    if (!ok) {
        Hold hold(gw->lock);
        atomicStore(gw->link.replaying, 0);
    }
    *stopping = !mayRun(gw->life.rx);
    return ok ? 0 : -1;
}

} // namespace vexo
