// Transmit frames: the 36-byte "CTXM" encoding and the per-gateway ring the
// frames are built in, in place, so that a run of them is one send. Frames
// between ringTail and ringHead wait to be sent; a sender takes the waiting
// run (takeRingRun) and retires what left (retireRingRun), one sender at a
// time (txSending).
#include <cstring>

#include "datapath.h"

namespace vexo {

namespace {

uint8_t txKindOf(uint32_t id) {
    if (id & VEXO_ID_NOCONF_BIT) {
        if ((id & 0xFFFFFF80u) == 0x40000080u)
            return VEXO_TX_EVENT_HI;
        if ((id & 0xFFFFFF80u) == 0x40000000u)
            return VEXO_TX_EVENT_LO;
        return VEXO_TX_NOCONF;
    }
    return (id & VEXO_ID_EXT_FLAG) ? VEXO_TX_EXT : VEXO_TX_STD;
}

} // namespace

void encodeTxFrame(TxFrame *frame, const CanMsgT *msg, uint16_t handleWord,
                   int32_t reservedWord) {
    uint8_t *b = frame->bytes;
    // Bytes a kind does not use go out as zeros rather than as leftovers of
    // an earlier frame in the slot.
    std::memset(b + 4, 0, VEXO_FRAME_SIZE - 4);
    uint32_t id = msg->id;
    uint8_t kind = txKindOf(id);
    putBe32(b + txf::kId32, id);
    b[txf::kKind] = kind;
    b[txf::kReserved] = uint8_t(reservedWord);
    switch (kind) {
    case VEXO_TX_STD:
    case VEXO_TX_EXT:
        putBe16(b + txf::kId, uint16_t(kind == VEXO_TX_EXT ? id >> 16 : id));
        putBe16(b + txf::kLen, msg->len);
        std::memcpy(b + txf::kData, msg->data, 8);
        putBe16(b + txf::kHandle, handleWord);
        if (kind == VEXO_TX_EXT)
            putBe16(b + txf::kIdLow, uint16_t(id));
        break;
    case VEXO_TX_EVENT_HI:
    case VEXO_TX_EVENT_LO:
        putBe16(b + txf::kId, uint16_t(id));
        putBe16(b + txf::kLen, msg->len);
        // The gateway takes event data as four 16-bit words: host-order
        // words written big-endian.
        for (int i = 0; i < 4; ++i) {
            uint16_t w;
            std::memcpy(&w, msg->data + 2 * i, 2);
            putBe16(b + txf::kData + 2 * i, w);
        }
        putBe16(b + txf::kHandle, handleWord);
        break;
    default: // VEXO_TX_NOCONF
        putBe16(b + txf::kId, uint16_t(id >> 16));
        putBe16(b + txf::kLen, uint16_t(id));
        std::memcpy(b + txf::kData, msg->data, 8);
        putBe16(b + txf::kHandle, uint16_t(msg->lost << 8 | msg->len));
        putBe16(b + txf::kIdLow, msg->reserved);
        putBe16(b + txf::kHandle64, handleWord);
        break;
    }
}

int ringPut(GwServer *gw, const CanMsgT *msg, uint16_t handleWord) {
    // Building in the slot at ringHead is safe before the full test: that
    // slot is never part of the run the transmit thread sends.
    TxFrame *frame = &gw->txRing[gw->ringHead];
    encodeTxFrame(frame, msg, handleWord, gw->peer.reservedWord);
    int size = ringSizeOf(gw);
    int next = gw->ringHead >= size - 1 ? 0 : gw->ringHead + 1;
    if (next == gw->ringTail)
        return VEXO_RING_FULL;
    gw->ringHead = uint16_t(next);
    return VEXO_OK;
}

void resetTxRing(GwServer *gw) {
    gw->ringSize = kRingSize;
    gw->ringHead = 0;
    gw->ringTail = 0;
    for (TxFrame &f : gw->txRing) {
        std::memset(f.bytes, 0, sizeof f.bytes);
        putBe32(f.bytes, VEXO_MAGIC_TX);
    }
}

bool ringWaits(const GwServer *gw) { return gw->ringHead != gw->ringTail; }

bool takeRingRun(GwServer *gw, RingRun *run) {
    if (gw->txSending || !ringWaits(gw))
        return false;
    run->epoch = atomicLoad(gw->link.linkEpoch);
    run->size = ringSizeOf(gw);
    run->first = gw->ringTail;
    run->frames = gw->ringHead > gw->ringTail ? gw->ringHead - gw->ringTail : run->size - gw->ringTail;
    gw->txSending = 1;
    return true;
}

void retireRingRun(GwServer *gw, const RingRun &run, int sent) {
    gw->txSending = 0;
    bool sameLink = atomicLoad(gw->link.linkEpoch) == run.epoch;
    // A failure on a connection that is already gone says nothing about the
    // next one, whose handshake has cleared txFailed.
    if (sent < 0 && sameLink)
        atomicStore(gw->link.txFailed, 1);
    if (sent > 0 && sameLink && gw->ringTail == run.first) {
        gw->ringTail = uint16_t((run.first + sent) % run.size);
        pushBlockedWrites(gw);
    }
}

bool ringRunAnswered(const GwServer *gw, const RingRun &run) {
    for (int i = 0; i < run.frames; ++i) {
        uint8_t kind = gw->txRing[run.first + i].bytes[txf::kKind];
        if (kind == VEXO_TX_STD || kind == VEXO_TX_EXT)
            return true;
    }
    return false;
}

void pushBlockedWrites(GwServer *gw) {
    if (!gw->ringBlocked)
        return;
    gw->ringBlocked = 0;
    for (HostHandle *h : gw->handles) {
        if (!h || !handleValid(h))
            continue;
        int r;
        txPushWindow(h, &r);
        if (r != VEXO_OK) {
            gw->ringBlocked = 1; // full again: the next run retries
            return;
        }
    }
}

void noteTxWork(GwServer *gw) { atomicOr(gw->txw.txKick, 1u); }

void signalTxThread(GwServer *gw) { vornCondSignal(&gw->txw.txCond); }

void kickTxThread(GwServer *gw) {
    noteTxWork(gw);
    signalTxThread(gw);
}

void wakeTxThread(GwServer *gw) {
    {
        Hold hold(gw->lock);
        noteTxWork(gw);
    }
    signalTxThread(gw);
}

} // namespace vexo
