// Identifier changes (I/O control VEXO_IOCTL_CHANGE_IDS): each value of a
// range enters or removes the handle's slot in the filter table
// (datapath/id_filter.cpp) and then tells the gateway (command 7 or 8).
//
// A range walks its values with up to kIdWalkWindow commands in flight, so
// a long range costs about one round trip per window, not one per value.
// Each value's table change and its command are made in range order, so the
// commands to one identifier keep their order; the replies are taken oldest
// first and each is checked: the range answers the first value that failed,
// in range order, as if the values had gone one after the other. Values
// behind a failed one that were already under way keep their change, as the
// gateway was told (or, when the link was down, as the next reconnection's
// replay tells it): the table and the gateway agree whatever failed.
// filterLock keeps the ranges of one gateway one after the other, each with
// all its replies in before the next begins.
#include <cstring>
#include <memory>
#include <new>

#include "control.h"
#include "datapath/datapath.h"
#include "link/link.h"

namespace vexo {

namespace {

// One value under way: its command and what it changed.
struct IdStep {
    CmdWait wait;
    uint32_t command;
    uint8_t payload[8];
};

// The range's window: a ring of steps, oldest at first.
struct IdWalk {
    IdStep steps[kIdWalkWindow];
    int first;
    int count;
};

// One value of a range, with filterLock held: the table changed and the
// command begun (*begun then). VEXO_OK, or the result that stops the range.
// The table is changed first, under the same hold of lock that finds the
// link connected: a change made while it is not is marked for the replay
// of the coming reconnection (GwFilter::changed) and sends nothing.
int startOne(HostHandle *h, GwServer *gw, uint32_t value, IdStep *step, bool *begun) {
    *begun = false;
    int entry = idEntryOf(value);
    if (entry < 0)
        return VEXO_EINVAL;
    bool enable = !(value & VEXO_CHANGE_IDS_DISABLE);
    uint32_t epoch;
    {
        Hold hold(gw->lock);
        if (!handleValid(h))
            return VEXO_EBADFD;
        EthHandle *eth = ethOf(h);
        int used = 0;
        bool listed = filterListed(gw, entry, eth->slot, &used);
        if (enable) {
            if (listed)
                return VEXO_ID_ENABLED;
            if (used >= VEXO_ID_LIST_MAX)
                return VEXO_ENOMEM;
            // Listed before the gateway is told: the frames it forwards right
            // behind its reply find it (they would be dropped while the reply
            // is on its way). It stays whatever the gateway answers, so that
            // the replay after the next reconnection announces it.
            filterEnable(gw, eth, entry);
        } else {
            if (!listed)
                return VEXO_ID_NOT_ENABLED;
            // Removed before the gateway is told, so that a second value of
            // the same entry (every 29-bit identifier shares one) finds it
            // gone while the first command is still under way.
            filterDisable(gw, eth, entry);
        }
        if (!atomicLoad(gw->link.connected))
            return VEXO_NOT_CONNECTED;
        epoch = atomicLoad(gw->link.linkEpoch);
    }
    // 8 bytes: the entry's identifier, then four bytes that carry nothing.
    step->command = enable ? VEXO_CMD_ENABLE_ID : VEXO_CMD_DISABLE_ID;
    std::memset(step->payload, 0, sizeof step->payload);
    putBe32(step->payload, idOfEntry(entry));
    int r = beginAsyncCmd(gw, &step->wait, epoch, step->command, step->payload, sizeof step->payload);
    *begun = r == VEXO_OK;
    return r;
}

// The oldest step's reply: its result (a closed handle's range ends with
// 276 at the latest).
int finishOldest(HostHandle *h, GwServer *gw, IdWalk *walk) {
    IdStep *step = &walk->steps[walk->first];
    walk->first = (walk->first + 1) % kIdWalkWindow;
    --walk->count;
    int r = endAsyncCmd(h, gw, &step->wait, step->command, step->payload, sizeof step->payload,
                        nullptr);
    if (r == VEXO_OK && !handleValid(h))
        return VEXO_CLOSED;
    return r;
}

int walkRange(HostHandle *h, GwServer *gw, int32_t first, int32_t last, IdWalk *walk) {
    int result = VEXO_OK;
    // 64-bit counter: a range ending at INT32_MAX must still end.
    for (int64_t v = first; v <= last && result == VEXO_OK; ++v) {
        uint32_t value = uint32_t(int32_t(v));
        if (value == 0xFFFFFFFFu)
            continue;
        if (walk->count == kIdWalkWindow) {
            result = finishOldest(h, gw, walk);
            if (result != VEXO_OK)
                break;
        }
        IdStep *step = &walk->steps[(walk->first + walk->count) % kIdWalkWindow];
        bool begun;
        int r = startOne(h, gw, value, step, &begun);
        if (begun)
            ++walk->count;
        else
            result = r;
    }
    // Every step under way is ended; the earliest failure in range order is
    // the answer (the steps under way all come before a value that failed
    // at its start).
    int earlier = VEXO_OK;
    while (walk->count > 0) {
        int r = finishOldest(h, gw, walk);
        if (earlier == VEXO_OK)
            earlier = r;
    }
    return earlier != VEXO_OK ? earlier : result;
}

} // namespace

int changeIdRange(HostHandle *h, const int32_t *range) {
    if (!handleValid(h))
        return VEXO_EBADFD;
    if (!range)
        return VEXO_EINVAL;
    GwServer *gw = gatewayOf(h);
    // The window's commands are listed with the command channel until they
    // are ended: a cancellation takes effect once the range is over.
    NoCancel noCancel;
    Hold hold(gw->filter.filterLock);
    if (!handleValid(h))
        return VEXO_EBADFD;
    int32_t first = range[0];
    int32_t last = range[1];
    if (first > last)
        return VEXO_BAD_RANGE;
    // The window's records hold whole messages: too large for the stack of
    // every caller.
    std::unique_ptr<IdWalk> walk(new (std::nothrow) IdWalk);
    if (!walk)
        return VEXO_ENOMEM;
    walk->first = 0;
    walk->count = 0;
    return walkRange(h, gw, first, last, walk.get());
}

} // namespace vexo
