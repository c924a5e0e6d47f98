// Transmit frames: the 36-byte "CTXM" encoding of a queue entry, built in
// place in the gateway's ring (datapath/tx_ring.cpp).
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

} // namespace vexo
