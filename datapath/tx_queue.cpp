// The transmit queue of one handle and its 16-frame window (see tx_queue.h
// for the invariants). Entries note their state in their timestamp word,
// which never goes on the wire: kTxEntryQueued, kTxEntryAwaited,
// kTxEntryDone.
#include "tx_queue.h"

#include <cstring>

#include "datapath.h"

namespace vexo {

namespace {

int32_t nextIndex(const EthHandle *eth, int32_t i) { return i + 1 >= eth->txq.size ? 0 : i + 1; }

bool needsConfirmation(uint32_t id) { return !(id & VEXO_ID_NOCONF_BIT); }

// ack moves over leading entries that wait for nothing.
void retireLeadingDone(EthHandle *eth) {
    while (eth->txq.ack != eth->txq.next && eth->txq.msgs[eth->txq.ack].timestamp != kTxEntryAwaited)
        eth->txq.ack = nextIndex(eth, eth->txq.ack);
}

// A gateway echoes a frame with its identifier and length code; the data
// bytes and the flag bits of the length byte it returns need not be those
// that were sent (zeros, or its own).
uint8_t lengthCode(uint8_t len) { return len & VEXO_LEN_DLC_MASK; }

bool sameIdAndLength(const CanMsgT &e, uint32_t id, uint8_t len) {
    return e.id == id && lengthCode(e.len) == lengthCode(len);
}

// Bytes beyond the length code are not compared.
bool sameData(const CanMsgT &e, uint8_t len, const uint8_t *data) {
    size_t n = lengthCode(len) > 8 ? 8 : lengthCode(len);
    return std::memcmp(e.data, data, n) == 0;
}

bool txIdAdmitted(uint32_t id) {
    return id <= 0x7FF || (id >= 0x20000000u && id <= 0x3FFFFFFFu) ||
           (id >= 0x40000000u && id <= 0x400000FFu) ||
           (id >= 0x41000000u && id <= 0x41FFFFFFu);
}

} // namespace

int txEnqueue(EthHandle *eth, const CanMsg *msgs, int32_t n, int32_t *taken) {
    VEXO_CHECK_HELD(gatewayOf(eth)->lock);
    int32_t idx = eth->txq.head;
    int32_t k = 0;
    for (; k < n; ++k) {
        const CanMsg &m = msgs[k];
        if (!txIdAdmitted(m.id))
            return VEXO_EINVAL; // head is stored only at the end
        int32_t next = nextIndex(eth, idx);
        if (next == eth->txq.ack)
            break; // full
        CanMsgT &e = eth->txq.msgs[idx];
        e.id = m.id;
        e.len = m.len;
        e.lost = 0;
        e.reserved = 0;
        std::memcpy(e.data, m.data, 8);
        e.timestamp = kTxEntryQueued;
        idx = next;
    }
    eth->txq.head = idx;
    *taken = k;
    return VEXO_OK;
}

int canTriggerTx(HostHandle *h) {
    VEXO_CHECK_HELD(gatewayOf(h)->lock);
    EthHandle *eth = ethOf(h);
    GwServer *gw = gatewayOf(h);
    CanMsgT *entry = &eth->txq.msgs[eth->txq.next];
    uint16_t handleWord = uint16_t(uint32_t(atomicLoad(gw->peer.handleTag)) | uint32_t(eth->slot));
    int r = ringPush(&gw->ring, entry, handleWord, gw->peer.reservedWord);
    if (r != VEXO_OK)
        return r;
    eth->txq.next = nextIndex(eth, eth->txq.next);
    if (needsConfirmation(entry->id)) {
        entry->timestamp = kTxEntryAwaited;
        ++eth->txq.inFlight;
    } else {
        // Never confirmed: no place in the window, and no confirmation may
        // be matched against it.
        entry->timestamp = kTxEntryDone;
        retireLeadingDone(eth);
    }
    return VEXO_OK;
}

int txPushWindow(HostHandle *h, int *result) {
    VEXO_CHECK_HELD(gatewayOf(h)->lock);
    EthHandle *eth = ethOf(h);
    *result = VEXO_OK;
    int pushed = 0;
    while (eth->txq.next != eth->txq.head && txWindowOpen(eth)) {
        int r = canTriggerTx(h);
        if (r != VEXO_OK) {
            *result = r;
            break;
        }
        ++pushed;
    }
    return pushed;
}

// The gateway transmits one connection's frames in order, so when it
// confirms an entry, the awaited entries pushed before it will not be
// confirmed any more: they were lost, and they retire with it. An echo
// confirms an entry with its identifier and length code; as its data may
// differ from what was sent, they only choose among the awaited entries
// that share both: the first whose data are equal, else the oldest (frames
// that differ in data only cannot be told apart by such a gateway). Frames
// of a write that stopped waiting are still awaited and older than a later
// write's, so their late echoes confirm them, not the later frames.
bool txConfirm(EthHandle *eth, uint32_t id, uint8_t len, const uint8_t *data,
               CanMsgT *confirmed) {
    VEXO_CHECK_HELD(gatewayOf(eth)->lock);
    int32_t awaited = 0;
    int32_t match = -1;
    int32_t awaitedToMatch = 0; // awaited entries up to and including match
    for (int32_t i = eth->txq.ack; i != eth->txq.next && awaited < eth->txq.inFlight;
         i = nextIndex(eth, i)) {
        const CanMsgT &e = eth->txq.msgs[i];
        if (e.timestamp != kTxEntryAwaited)
            continue;
        ++awaited;
        if (!sameIdAndLength(e, id, len))
            continue;
        if (match < 0) {
            match = i;
            awaitedToMatch = awaited;
        }
        if (sameData(e, len, data)) {
            match = i;
            awaitedToMatch = awaited;
            break;
        }
    }
    if (match < 0)
        return false;
    CanMsgT &e = eth->txq.msgs[match];
    *confirmed = e;
    for (int32_t j = eth->txq.ack; j != match; j = nextIndex(eth, j))
        eth->txq.msgs[j].timestamp = kTxEntryDone;
    e.timestamp = kTxEntryDone;
    eth->txq.inFlight -= awaitedToMatch;
    eth->txq.ack = nextIndex(eth, match);
    retireLeadingDone(eth);
    return true;
}

void txGiveUp(EthHandle *eth, int32_t notSent) {
    VEXO_CHECK_HELD(gatewayOf(eth)->lock);
    eth->txq.head = eth->txq.next;
    int32_t retire = eth->txq.inFlight - (notSent < eth->txq.inFlight ? notSent : eth->txq.inFlight);
    for (int32_t i = eth->txq.ack; retire > 0 && i != eth->txq.next; i = nextIndex(eth, i)) {
        CanMsgT &e = eth->txq.msgs[i];
        if (e.timestamp != kTxEntryAwaited)
            continue;
        e.timestamp = kTxEntryDone;
        --eth->txq.inFlight;
        --retire;
    }
    retireLeadingDone(eth);
}

void txDropQueued(EthHandle *eth) {
    VEXO_CHECK_HELD(gatewayOf(eth)->lock);
    eth->txq.head = eth->txq.next;
}

int32_t txDropUnpushedOf(EthHandle *eth, int32_t callStart) {
    VEXO_CHECK_HELD(gatewayOf(eth)->lock);
    int32_t pushed = txDistance(eth, callStart, eth->txq.next);
    if (pushed > txDistance(eth, callStart, eth->txq.head)) {
        // next is still before the call: earlier calls' entries wait.
        eth->txq.head = callStart;
        return 0;
    }
    eth->txq.head = eth->txq.next;
    return pushed;
}

void txReset(EthHandle *eth) {
    eth->txq.ack = eth->txq.next = eth->txq.head = 0;
    eth->txq.inFlight = 0;
}

void txEndWriter(GwServer *gw, EthHandle *eth, int32_t result) {
    VEXO_CHECK_HELD(gw->lock);
    if (eth->state & kWriterWaits) {
        eth->txResult = result;
        eth->state &= ~kWriterWaits;
        // A writer that spins sees the end itself: no condition is rung.
        if (atomicLoad(eth->txSpinning))
            atomicStore(eth->txSpinning, 0);
        else
            wakeWaiter(gw, &eth->txCond);
    }
}

} // namespace vexo
