// The gateway's transmit ring (see tx_ring.h for the invariants): frames
// are pushed at head and leave from tail in runs, one sender at a time.
#include "tx_ring.h"

#include <cstring>

#include "datapath.h"

namespace vexo {

void ringInit(TxRing *r) {
    r->size = kRingSize;
    ringReset(r);
    for (TxFrame &f : r->slots) {
        std::memset(f.bytes, 0, sizeof f.bytes);
        putBe32(f.bytes, VEXO_MAGIC_TX);
    }
}

void ringReset(TxRing *r) {
    r->head = 0;
    r->tail = 0;
    r->taken = 0; // a sender's run of the old connection holds no slot now
}

int ringPush(TxRing *r, const CanMsgT *msg, uint16_t handleWord, int32_t reservedWord) {
    if (ringFull(r))
        return VEXO_RING_FULL;
    encodeTxFrame(&r->slots[r->head], msg, handleWord, reservedWord);
    r->head = uint16_t(ringNext(r, r->head));
    return VEXO_OK;
}

bool ringTakeRun(TxRing *r, RingRun *run) {
    if (!ringRunWaits(r))
        return false;
    run->size = ringSizeOf(r);
    run->first = r->tail;
    run->frames = r->head > r->tail ? r->head - r->tail : run->size - r->tail;
    r->sending = 1;
    r->taken = run->frames;
    return true;
}

bool ringRunAnswered(const TxRing *r, const RingRun &run) {
    const TxFrame *frames = ringRunFrames(r, run);
    for (int i = 0; i < run.frames; ++i) {
        uint8_t kind = frames[i].bytes[txf::kKind];
        if (kind == VEXO_TX_STD || kind == VEXO_TX_EXT)
            return true;
    }
    return false;
}

int ringAnsweredOf(const TxRing *r, uint16_t handleWord) {
    int n = 0;
    for (int k = r->sending ? r->taken : 0; k < ringCount(r); ++k) {
        const uint8_t *b = ringPeek(r, k).bytes;
        if ((b[txf::kKind] == VEXO_TX_STD || b[txf::kKind] == VEXO_TX_EXT) &&
            getBe16(b + txf::kHandle) == handleWord)
            ++n;
    }
    return n;
}

bool ringEndRun(TxRing *r, const RingRun &run, int sent) {
    r->sending = 0;
    r->taken = 0;
    if (sent <= 0 || r->tail != run.first)
        return false;
    r->tail = uint16_t((run.first + sent) % run.size);
    return true;
}

void resetTxRing(GwServer *gw) { ringInit(&gw->ring); }

} // namespace vexo
