// Command messages: building requests, numbering them.
#include <cstring>

#include "link.h"

namespace vexo {

void buildRequest(CmdMsg *msg, uint32_t transId, uint32_t command, int32_t reservedWord,
                  const void *payload, uint32_t length) {
    auto *b = reinterpret_cast<uint8_t *>(msg);
    putBe32(b + 0, VEXO_MAGIC_CMD);
    putBe32(b + 4, transId);
    putBe32(b + 8, command);
    putBe32(b + 12, uint32_t(reservedWord));
    putBe32(b + 16, length);
    putBe32(b + 20, 0);
    // A null payload leaves msg->payload untouched though the header still announces length bytes;
    // memmove allows a source that overlaps it.
    if (length && payload)
        std::memmove(msg->payload, payload, length);
}

uint32_t newTransactionId(GwServer *gw, int flag) {
    uint32_t id;
    {
        Hold hold(gw->cmd.transLock);
        // Keeps the counter within 31 bits: 0x7FFFFFFF is followed by 0, so bit 31 comes from flag
        // alone, as isProbeReply needs.
        if (uint32_t(gw->cmd.transId) > 0x7FFFFFFEu)
            gw->cmd.transId = 0;
        else
            ++gw->cmd.transId;
        // Read before transLock is released, or two callers could get the same id.
        id = uint32_t(gw->cmd.transId);
    }
    return flag ? id | 0x80000000u : id;
}

} // namespace vexo
