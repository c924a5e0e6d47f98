// Identifier filter: which handles of this process listen to which
// identifier (the commands that tell the gateway are the I/O control's,
// control/id_change.cpp).
#include <cstring>

#include "datapath.h"

namespace vexo {

// idFilter locking. Changes (VEXO_IOCTL_CHANGE_IDS under filterLock, the
// close under lock) write the words of a list while holding the gateway lock, so
// the receive dispatch, which walks the lists under lock, sees every change
// whole: no slot twice, none missed. Each word is still one whole 32-bit
// store, so a walk never reads a torn value, and every walk ends at a -1
// inside its entry because word 15 is never written with a slot. Every
// change also marks its entry (GwFilter::changed) for the identifier replay
// of a reconnection (link/id_replay.cpp).

namespace {

int32_t *listOf(GwServer *gw, int entry) { return gw->filter.idFilter[entry]; }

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
    for (auto &list : gw->filter.idFilter)
        for (int32_t &w : list)
            atomicStore(w, int32_t(-1));
    for (uint64_t &w : gw->filter.changed)
        w = 0;
}

namespace {

void markChanged(GwServer *gw, int entry) {
    gw->filter.changed[entry / 64] |= uint64_t(1) << (entry % 64);
}

} // namespace

int filterListCount(GwServer *gw, int entry) {
    int used = 0;
    findSlot(listOf(gw, entry), -1, &used);
    return used;
}

void filterClearChanges(GwServer *gw) {
    VEXO_CHECK_HELD(gw->lock);
    for (uint64_t &w : gw->filter.changed)
        w = 0;
}

bool filterTakeChange(GwServer *gw, int entry) {
    VEXO_CHECK_HELD(gw->lock);
    uint64_t bit = uint64_t(1) << (entry % 64);
    bool was = gw->filter.changed[entry / 64] & bit;
    gw->filter.changed[entry / 64] &= ~bit;
    return was;
}

int filterNextChange(GwServer *gw) {
    VEXO_CHECK_HELD(gw->lock);
    for (int i = 0; i < int(sizeof gw->filter.changed / sizeof gw->filter.changed[0]); ++i)
        if (uint64_t w = gw->filter.changed[i])
            return i * 64 + __builtin_ctzll(w);
    return -1;
}

bool filterListed(GwServer *gw, int entry, int32_t slot, int *used) {
    return findSlot(listOf(gw, entry), slot, used) >= 0;
}

bool filterAppend(GwServer *gw, int entry, int32_t slot) {
    VEXO_CHECK_HELD(gw->lock);
    if (!appendSlot(listOf(gw, entry), slot))
        return false;
    markChanged(gw, entry);
    return true;
}

bool filterDrop(GwServer *gw, int entry, int32_t slot) {
    VEXO_CHECK_HELD(gw->lock);
    if (!dropSlot(listOf(gw, entry), slot))
        return false;
    markChanged(gw, entry);
    return true;
}

bool filterEnable(GwServer *gw, EthHandle *eth, int entry) {
    if (!filterAppend(gw, entry, eth->slot))
        return false;
    atomicStore(eth->idCount, atomicLoad(eth->idCount) + 1);
    return true;
}

bool filterDisable(GwServer *gw, EthHandle *eth, int entry) {
    if (!filterDrop(gw, entry, eth->slot))
        return false;
    atomicStore(eth->idCount, atomicLoad(eth->idCount) - 1);
    return true;
}

void removeSlotFromFilter(GwServer *gw, int32_t slot) {
    VEXO_CHECK_HELD(gw->lock);
    Hold hold(gw->lock);
    for (int e = 0; e < VEXO_ID_ENTRIES; ++e)
        if (dropSlot(listOf(gw, e), slot))
            markChanged(gw, e);
}

} // namespace vexo
