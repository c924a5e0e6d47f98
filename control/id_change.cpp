// Identifier changes (I/O control VEXO_IOCTL_CHANGE_IDS): each value of a
// range tells the gateway (command 7 or 8) and then enters or removes the
// handle's slot in the filter table (datapath/id_filter.cpp). filterLock
// keeps the changes of one gateway in order, so that the table and what the
// gateway was told agree.
#include "control.h"
#include "datapath/datapath.h"
#include "link/link.h"

namespace vexo {

namespace {

int sendIdCommand(HostHandle *h, uint32_t command, int entry) {
    // 8 bytes: the entry's identifier, then four bytes that carry nothing.
    uint8_t payload[8] = {};
    putBe32(payload, idOfEntry(entry));
    return canEthSendCmd(h, command, payload, sizeof payload, nullptr, kCmdAsync, nullptr);
}

// One value of a range, with filterLock held. 0 or the result that stops
// the range.
int changeOne(HostHandle *h, GwServer *gw, uint32_t value) {
    int entry = idEntryOf(value);
    if (entry < 0)
        return VEXO_EINVAL;
    EthHandle *eth = ethOf(h);
    int32_t slot = eth->slot;
    int used = 0;
    bool listed;
    {
        Hold hold(gw->lock);
        listed = filterListed(gw, entry, slot, &used);
    }

    if (!(value & VEXO_CHANGE_IDS_DISABLE)) {
        if (listed)
            return VEXO_ID_ENABLED;
        if (used >= VEXO_ID_LIST_MAX)
            return VEXO_ENOMEM;
        // The slot is entered before the gateway is told: the frames it
        // forwards right behind its reply then find it listed (they would be
        // dropped while the reply is on its way to this thread). It stays
        // whatever the gateway says, so that the replay after the next
        // reconnection announces it.
        {
            Hold hold(gw->lock);
            filterEnable(gw, eth, entry);
        }
        int r = sendIdCommand(h, VEXO_CMD_ENABLE_ID, entry);
        Hold hold(gw->lock);
        if (!handleValid(h))
            return r != 0 ? r : VEXO_CLOSED;
        return r;
    }

    if (!listed)
        return VEXO_ID_NOT_ENABLED;
    int r = sendIdCommand(h, VEXO_CMD_DISABLE_ID, entry);
    Hold hold(gw->lock);
    if (!handleValid(h))
        return r != 0 ? r : VEXO_CLOSED;
    filterDisable(gw, eth, entry);
    return r;
}

} // namespace

int changeIdRange(HostHandle *h, const int32_t *range) {
    if (!handleValid(h))
        return VEXO_EBADFD;
    if (!range)
        return VEXO_EINVAL;
    GwServer *gw = gatewayOf(h);
    Hold hold(gw->filter.filterLock);
    if (!handleValid(h))
        return VEXO_EBADFD;
    int32_t first = range[0];
    int32_t last = range[1];
    if (first > last)
        return VEXO_BAD_RANGE;
    // 64-bit counter: a range ending at INT32_MAX must still end.
    for (int64_t v = first; v <= last; ++v) {
        uint32_t value = uint32_t(int32_t(v));
        if (value == 0xFFFFFFFFu)
            continue;
        int r = changeOne(h, gw, value);
        if (r != 0)
            return r;
    }
    return VEXO_OK;
}

} // namespace vexo
