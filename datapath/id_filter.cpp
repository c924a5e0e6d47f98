// Identifier filter: which handles of this process listen to which
// identifier, and the commands that tell the gateway what to forward.
#include <cstring>

#include "datapath.h"
#include "link/link.h"

namespace vexo {

// idFilter locking. Changes (VEXO_IOCTL_CHANGE_IDS under filterLock, the
// close under lock) write the words of a list while holding the gateway lock, so
// the receive dispatch, which walks the lists under lock, sees every change
// whole: no slot twice, none missed. Each word is still one whole 32-bit
// store, so a walk without lock (the identifier replay after a reconnection,
// which only tests the first word) never reads a torn value, and every walk
// ends at a -1 inside its entry because word 15 is never written with a slot.

namespace {

int32_t *listOf(GwServer *gw, int entry) { return gw->idFilter[entry]; }

// Position of slot in the list, or -1; *used gets the number of slots listed.
int findSlot(const int32_t *list, int32_t slot, int *used) {
    int pos = -1;
    int i = 0;
    for (; i < VEXO_ID_LIST_MAX; ++i) {
        int32_t w = atomicLoad(list[i]);
        if (w == -1)
            break;
        if (w == slot)
            pos = i;
    }
    if (used)
        *used = i;
    return pos;
}

// Writes the slot over the first -1; the word after it already holds -1.
bool appendSlot(int32_t *list, int32_t slot) {
    int used = 0;
    findSlot(list, slot, &used);
    if (used >= VEXO_ID_LIST_MAX)
        return false;
    atomicStore(list[used], slot);
    return true;
}

// Moves the following words down one at a time, the terminator last, so that
// the other slots keep their order.
bool dropSlot(int32_t *list, int32_t slot) {
    int pos = findSlot(list, slot, nullptr);
    if (pos < 0)
        return false;
    for (int i = pos; i < VEXO_ID_LIST_MAX; ++i) {
        int32_t next = atomicLoad(list[i + 1]);
        atomicStore(list[i], next);
        if (next == -1)
            break;
    }
    return true;
}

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
    int32_t *list = listOf(gw, entry);
    int used = 0;
    bool listed;
    {
        Hold hold(gw->lock);
        listed = findSlot(list, slot, &used) >= 0;
    }

    if (!(value & VEXO_CHANGE_IDS_DISABLE)) {
        if (listed)
            return VEXO_ID_ENABLED;
        if (used >= VEXO_ID_LIST_MAX)
            return VEXO_ENOMEM;
        int r = sendIdCommand(h, VEXO_CMD_ENABLE_ID, entry);
        // The slot is entered whatever the gateway said, so that the replay
        // after the next reconnection announces it.
        Hold hold(gw->lock);
        if (!handleValid(h))
            return r != 0 ? r : VEXO_CLOSED;
        if (appendSlot(list, slot))
            atomicStore(eth->idCount, atomicLoad(eth->idCount) + 1);
        return r;
    }

    if (!listed)
        return VEXO_ID_NOT_ENABLED;
    int r = sendIdCommand(h, VEXO_CMD_DISABLE_ID, entry);
    Hold hold(gw->lock);
    if (!handleValid(h))
        return r != 0 ? r : VEXO_CLOSED;
    if (dropSlot(list, slot))
        atomicStore(eth->idCount, atomicLoad(eth->idCount) - 1);
    return r;
}

} // namespace

int idEntryOf(uint32_t value) {
    uint32_t v = value & ~VEXO_CHANGE_IDS_DISABLE;
    if (v <= 0x7FF)
        return int(v);
    if ((value & 0x60000000u) == VEXO_ID_EXT_FLAG)
        return VEXO_ID_ENTRY_EXT;
    if ((value & 0x7FFFFF00u) == VEXO_ID_EVENT_BASE)
        return VEXO_ID_ENTRY_EVENT0 + int(value & 0xFF);
    return -1;
}

uint32_t idOfEntry(int entry) {
    if (entry < VEXO_ID_ENTRY_EVENT0)
        return uint32_t(entry);
    if (entry < VEXO_ID_ENTRY_EXT)
        return VEXO_ID_EVENT_BASE + uint32_t(entry - VEXO_ID_ENTRY_EVENT0);
    return VEXO_ID_EXT_FLAG;
}

void resetIdFilter(GwServer *gw) {
    for (auto &list : gw->idFilter)
        for (int32_t &w : list)
            atomicStore(w, int32_t(-1));
}

int changeIdRange(HostHandle *h, const int32_t *range) {
    if (!handleValid(h))
        return VEXO_EBADFD;
    if (!range)
        return VEXO_EINVAL;
    GwServer *gw = gatewayOf(h);
    Hold hold(gw->filterLock);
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

void removeSlotFromFilter(GwServer *gw, int32_t slot) {
    Hold hold(gw->lock);
    for (int e = 0; e < VEXO_ID_ENTRIES; ++e)
        dropSlot(listOf(gw, e), slot);
}

} // namespace vexo
