// Receive dispatch: one "CRXM" frame from the gateway goes to the receive
// queues of the handles that listen to its identifier, or confirms a frame
// this process transmitted. Runs on the receive thread with lock held; it
// only notes whom a frame ends (wakeWaiter) and that it pushed frames
// (noteTxPushed): the receive thread signals and sends after the batch.
#include <cstring>

#include "datapath.h"

namespace vexo {

namespace {

constexpr uint16_t kTagMask = 0xFC00;
constexpr uint16_t kSlotMask = 0x03FF;

// The fields of one frame, decoded once from the stream reader's buffer
// (which stays as it is).
struct Frame {
    uint8_t kind;
    uint16_t idField;    // bytes 10..11
    uint8_t flags;       // byte 13, the length byte
    uint16_t handleWord; // bytes 22..23, big-endian
    uint16_t lost;       // bytes 22..23, little-endian (kinds 0 and 15)
    uint16_t idLow;      // bytes 24..25
    uint8_t event;       // byte 25, low 7 bits
    uint64_t timestamp;  // bytes 28..35
    const uint8_t *data; // bytes 14..21
};

Frame decode(const MsgBuffer *msg) {
    const uint8_t *b = msg->bytes;
    Frame f;
    f.kind = b[rxf::kKind];
    f.idField = getBe16(b + rxf::kId);
    f.flags = b[rxf::kLen + 1];
    f.handleWord = getBe16(b + rxf::kHandle);
    f.lost = uint16_t(b[rxf::kLost] | b[rxf::kLost + 1] << 8);
    f.idLow = getBe16(b + rxf::kIdLow);
    f.event = b[rxf::kEvent] & 0x7F;
    f.timestamp = getBe64(b + rxf::kTime);
    f.data = b + rxf::kData;
    return f;
}

void fillRxEntry(CanMsgT *e, uint32_t id, uint8_t len, const uint8_t *data, uint64_t ts) {
    e->id = id;
    e->len = len;
    std::memcpy(e->data, data, 8);
    e->timestamp = ts;
}

void addLost(CanMsgT *e, unsigned lost) {
    unsigned sum = e->lost + lost;
    e->lost = uint8_t(sum > 255 ? 255 : sum);
}

// Ends the reader's wait, or holds it while its queue has less than it
// waits for (receive coalescing, rx_hold.cpp). Its receive timer is left
// alone: an expiry now finds no reader waiting, or comes before a later
// read's deadline, and changes nothing (kRxDelivered tells the reader why
// it woke).
void wakeReader(GwServer *gw, EthHandle *eth, bool data) {
    if (!(eth->state & kReaderWaits))
        return;
    if (eth->rxWant > 1) {
        if (rxqCount(&eth->rxq) < eth->rxWant) {
            rxHoldNote(gw, eth);
            return;
        }
        wakeHeldReader(gw, eth);
        return;
    }
    if (data)
        eth->rxTimerFlags |= kRxDelivered;
    eth->state &= ~kReaderWaits;
    wakeWaiter(gw, &eth->rxCond);
}

// The open handle in a slot read from a list, or null.
HostHandle *listedHandle(GwServer *gw, int32_t slot) {
    if (slot < 0 || slot >= kHandleSlots)
        return nullptr;
    HostHandle *h = gw->handles[slot];
    return h && handleValid(h) ? h : nullptr;
}

// Kinds 0 and 15, and other clients' echoes (5, 16). countLost: the frame's
// lost count applies (kinds 0 and 15 as received). lock is held for the
// whole walk, so the list and its handles stay as they are.
void deliverData(GwServer *gw, const Frame &f, uint32_t id, int entry, bool countLost) {
    const int32_t *list = gw->filter.idFilter[entry];
    uint8_t flagged = f.flags & VEXO_LEN_FLAG;
    uint8_t echoMark = f.flags & VEXO_LEN_ECHO;
    for (int i = 0; i < VEXO_ID_LIST_MAX; ++i) {
        int32_t slot = atomicLoad(list[i]);
        if (slot == -1)
            break;
        HostHandle *h = listedHandle(gw, slot);
        if (!h)
            continue;
        EthHandle *eth = ethOf(h);
        uint32_t mode = eth->mode;
        if (flagged ? mode == VEXO_MODE_NO_FLAGGED : mode == VEXO_MODE_ONLY_FLAGGED)
            continue;
        if (echoMark && (mode & VEXO_MODE_NO_ECHOES))
            continue;
        if (!rxqHasSlots(&eth->rxq))
            continue;
        CanMsgT *e = rxqClaim(&eth->rxq);
        if (countLost)
            addLost(e, f.lost);
        uint8_t len = (echoMark && (mode & VEXO_MODE_MARK_ECHOES)) ? f.flags : uint8_t(f.flags & 0x1F);
        fillRxEntry(e, id, len, f.data, f.timestamp);
        eth->rxResult = VEXO_OK;
        wakeReader(gw, eth, true);
    }
}

void deliverStd(GwServer *gw, const Frame &f, bool countLost) {
    // An identifier field above 0x7FF is no 11-bit frame.
    if (f.idField > 0x7FF)
        return;
    deliverData(gw, f, f.idField, f.idField, countLost);
}

void deliverExt(GwServer *gw, const Frame &f, bool countLost) {
    uint32_t id = uint32_t(f.idField) << 16 | f.idLow | VEXO_ID_EXT_FLAG;
    deliverData(gw, f, id, VEXO_ID_ENTRY_EXT, countLost);
}

void deliverEvent(GwServer *gw, const Frame &f) {
    uint32_t id = (f.kind == VEXO_RX_EVENT_LO ? 0x40000000u : 0x40000080u) + f.event;
    const int32_t *list = gw->filter.idFilter[VEXO_ID_ENTRY_EVENT0 + (id & 0xFF)];
    for (int i = 0; i < VEXO_ID_LIST_MAX; ++i) {
        int32_t slot = atomicLoad(list[i]);
        if (slot == -1)
            break;
        HostHandle *h = listedHandle(gw, slot);
        if (!h)
            continue;
        EthHandle *eth = ethOf(h);
        if (!rxqHasSlots(&eth->rxq))
            continue;
        fillRxEntry(rxqClaim(&eth->rxq), id, f.flags, f.data, f.timestamp);
        eth->rxResult = VEXO_OK;
        wakeReader(gw, eth, false);
    }
}

bool isOurs(const GwServer *gw, uint16_t handleWord) {
    return uint32_t(handleWord & kTagMask) == uint32_t(atomicLoad(gw->peer.handleTag));
}

// The handle our word names, or null.
HostHandle *senderOf(GwServer *gw, uint16_t handleWord) {
    int slot = handleWord & kSlotMask;
    if (slot >= kHandleSlots)
        return nullptr;
    return gw->handles[slot];
}

// The confirmed message goes to the other local handles listening to it.
void echoLocally(GwServer *gw, const Frame &f, const CanMsgT &sent, int32_t senderSlot) {
    int entry;
    if (sent.id > 0x7FF)
        entry = VEXO_ID_ENTRY_EXT;
    else if (f.idField <= 0x7FF)
        entry = f.idField;
    else
        return; // the echo names no 11-bit list: confirm without a local echo
    const int32_t *list = gw->filter.idFilter[entry];
    bool flagged = f.flags & VEXO_LEN_FLAG;
    for (int i = 0; i < VEXO_ID_LIST_MAX; ++i) {
        int32_t slot = atomicLoad(list[i]);
        if (slot == -1)
            break;
        HostHandle *h = slot == senderSlot ? nullptr : listedHandle(gw, slot);
        if (!h)
            continue;
        EthHandle *eth = ethOf(h);
        uint32_t mode = eth->mode;
        // Single bits here, unlike the whole-word tests of data frames.
        if ((mode & VEXO_MODE_NO_ECHOES) || (flagged && (mode & VEXO_MODE_NO_FLAGGED)) ||
            (!flagged && (mode & VEXO_MODE_ONLY_FLAGGED)))
            continue;
        if (!rxqHasSlots(&eth->rxq))
            continue;
        uint8_t len = uint8_t((sent.len & 0x1F) | ((mode & VEXO_MODE_MARK_ECHOES) ? VEXO_LEN_ECHO : 0));
        fillRxEntry(rxqClaim(&eth->rxq), sent.id, len, sent.data, f.timestamp);
        eth->rxResult = VEXO_OK;
        wakeReader(gw, eth, false);
    }
}

// The identifier an echo carries, in the form the transmit queue holds it.
uint32_t echoedId(const Frame &f) {
    if (f.kind == VEXO_RX_EXT_ECHO)
        return uint32_t(f.idField) << 16 | f.idLow | VEXO_ID_EXT_FLAG;
    return f.idField;
}

void confirmOwnEcho(GwServer *gw, const Frame &f) {
    HostHandle *h = senderOf(gw, f.handleWord);
    if (!h)
        return;
    EthHandle *s = ethOf(h);
    CanMsgT sent;
    if (!txConfirm(s, echoedId(f), f.flags, f.data, &sent))
        return; // nothing awaited matches: a forgotten frame's late echo
    echoLocally(gw, f, sent, s->slot);

    int result;
    int pushed = txPushWindow(h, &result);
    // A full ring: the rest stays queued, and the sender that makes room
    // pushes it; what is in flight stays awaited.
    if (result != VEXO_OK)
        ringNoteBlocked(&gw->ring);
    // Frames still in flight are in the ring or on the wire already; only
    // new ones need a sender.
    if (pushed > 0)
        noteTxPushed(gw);
    if (txIdle(s))
        txEndWriter(gw, s, VEXO_OK);
}

void abortOwnTransmissions(GwServer *gw, const Frame &f) {
    if (!isOurs(gw, f.handleWord))
        return;
    HostHandle *h = senderOf(gw, f.handleWord);
    if (!h)
        return;
    EthHandle *s = ethOf(h);
    // Its frames still in the ring go out after the report: they stay
    // awaited, as the gateway will hold and confirm them.
    txGiveUp(s, ringAnsweredOf(&gw->ring, f.handleWord));
    txEndWriter(gw, s, VEXO_TX_ABORTED);
}

} // namespace

void dispatchRxFrame(GwServer *gw, MsgBuffer *msg) {
    VEXO_CHECK_HELD(gw->lock);
    Frame f = decode(msg);
    switch (f.kind) {
    case VEXO_RX_STD:
        deliverStd(gw, f, true);
        break;
    case VEXO_RX_EXT:
        deliverExt(gw, f, true);
        break;
    case VEXO_RX_STD_ECHO:
        if (isOurs(gw, f.handleWord))
            confirmOwnEcho(gw, f);
        else
            deliverStd(gw, f, false);
        break;
    case VEXO_RX_EXT_ECHO:
        if (isOurs(gw, f.handleWord))
            confirmOwnEcho(gw, f);
        else
            deliverExt(gw, f, false);
        break;
    case VEXO_RX_EVENT_LO:
    case VEXO_RX_EVENT_HI:
        deliverEvent(gw, f);
        break;
    case VEXO_RX_TX_ABORT:
    case VEXO_RX_TX_ABORT2:
        abortOwnTransmissions(gw, f);
        break;
    default:
        break;
    }
}

} // namespace vexo
