// The transmit queue of one handle and its window: the only code that moves
// the indices of EthHandle::txq (head, next, ack), its inFlight count and
// the entries' marks. The writer, the
// receive dispatch, the transmit thread and the connection manager call
// these operations; every one runs with the gateway's lock held.
//
// Invariants (indices cyclic modulo size):
//  - [next, head) are queued, not yet in the gateway's ring.
//  - [ack, next) were pushed. Each is awaited (its confirmation is
//    expected) or done (never confirmed: bit 30 set). ack never rests on
//    a done entry, so the oldest pushed entry, if any, is awaited.
//  - inFlight is the number of awaited entries, at most kWindow: only
//    awaited frames hold a place in the window.
//  - A confirmation retires the awaited entry it matches and every older
//    pushed entry (the gateway transmits in order: those were lost).
//  - A pushed frame stays awaited, holding its place in the window, until
//    it is retired that way, the gateway reports the handle's transmissions
//    given up (txGiveUp) or a new connection empties the queue (txReset).
//    A write that stops waiting early drops only what it had not pushed
//    (txDropQueued): what the gateway holds of it stays counted, so the
//    window bounds what the gateway holds, and its late echo confirms its
//    own frame, never a later one of the same identifier and length code.
#pragma once

#include "records.h"

namespace vexo {

// Copies what fits of msgs at head (the queue holds size - 1). 22 when
// one of the copied messages has an identifier that is not admitted (11-bit,
// 29-bit with bit 29 as its flag, events, the never-confirmed class): then
// nothing of the call stays queued.
int txEnqueue(EthHandle *eth, const CanMsg *msgs, int32_t n, int32_t *taken);

// Awaited entries (the window's use).
inline int32_t txInFlight(const EthHandle *eth) { return eth->txq.inFlight; }
inline bool txWindowOpen(const EthHandle *eth) { return eth->txq.inFlight < kWindow; }
// True when nothing of the handle is queued or awaited.
inline bool txIdle(const EthHandle *eth) { return eth->txq.ack == eth->txq.head; }
// Entries from index a to index b.
inline int32_t txDistance(const EthHandle *eth, int32_t a, int32_t b) {
    int32_t d = b - a;
    return d < 0 ? d + eth->txq.size : d;
}
// Entries queued and not pushed yet; entries pushed and not retired (the
// awaited ones, and done ones behind an awaited one).
inline int32_t txQueued(const EthHandle *eth) { return txDistance(eth, eth->txq.next, eth->txq.head); }
inline int32_t txPushed(const EthHandle *eth) { return txDistance(eth, eth->txq.ack, eth->txq.next); }
// The k-th entry not retired, oldest first: the pushed ones, then the
// queued ones (k < txPushed + txQueued); for inspection.
inline const CanMsgT &txPeek(const EthHandle *eth, int32_t k) {
    int32_t i = eth->txq.ack + k;
    return eth->txq.msgs[i >= eth->txq.size ? i - eth->txq.size : i];
}

// Pushes the entry at next into the gateway's ring: 0, or 262 when the
// ring is full (nothing moves). The caller guarantees a queued entry.
int canTriggerTx(HostHandle *h);
// Pushes queued entries while the window has room: the number pushed; a
// full ring ends it and *result becomes 262 (otherwise 0).
int txPushWindow(HostHandle *h, int *result);

// An own echo: identifier (with bit 29 for 29-bit frames), length byte and
// data as the gateway returned them. It confirms the awaited entry of that
// identifier and length code whose data are equal, else the oldest one of
// them. True when it confirmed one, whose message is copied to *confirmed.
bool txConfirm(EthHandle *eth, uint32_t id, uint8_t len, const uint8_t *data,
               CanMsgT *confirmed);

// The gateway reported that it gave the handle's transmissions up: the
// queued entries are dropped, and the awaited ones retire but for the
// newest notSent, whose frames are still in the ring and will reach the
// gateway after its report.
void txGiveUp(EthHandle *eth, int32_t notSent);
// A blocking write that ended before its confirmations (time-out, abort,
// cancellation): the entries not pushed yet are dropped; the pushed ones
// stay awaited until their own echo retires them (see above).
void txDropQueued(EthHandle *eth);
// A call that enqueued from callStart and cannot wait: drops its entries
// that are still queued, keeps those of earlier calls, and answers how many
// of its own were pushed.
int32_t txDropUnpushedOf(EthHandle *eth, int32_t callStart);
// A new connection: empty queue, indices at 0.
void txReset(EthHandle *eth);

// Ends the blocking writer's wait, if it still waits, with result; gw is
// the handle's gateway, whose batch may defer the signal (wakeWaiter).
void txEndWriter(GwServer *gw, EthHandle *eth, int32_t result);

} // namespace vexo
