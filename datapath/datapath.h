// CAN data path: identifier filter, receive dispatch, reading, writing,
// transmit encoding and the hand-over to the transmit thread.
#pragma once

#include "records.h"
#include "tx_queue.h"
#include "tx_ring.h"

namespace vexo {

// Identifier value (bit 31 ignored) to filter entry, -1 when none fits.
int idEntryOf(uint32_t value);
// Identifier announced to the gateway for an entry.
uint32_t idOfEntry(int entry);
// All lists empty.
void resetIdFilter(GwServer *gw);
// The list of an entry, lock held: whether slot is in it (*used: how many
// slots it lists), and adding and removing slot (false when the list is
// full, or slot was not listed). Each word is one whole store, so the walks
// of the dispatch and of the identifier replay never see a torn list.
bool filterListed(GwServer *gw, int entry, int32_t slot, int *used);
bool filterAppend(GwServer *gw, int entry, int32_t slot);
bool filterDrop(GwServer *gw, int entry, int32_t slot);
// A handle's identifier enabled or disabled, lock held: its slot entered in
// or removed from the entry's list, and its count of enabled identifiers
// (idCount) changed with it. False when nothing changed (a full list, or a
// slot that was not listed).
bool filterEnable(GwServer *gw, EthHandle *eth, int entry);
bool filterDisable(GwServer *gw, EthHandle *eth, int entry);
// Close: remove slot from every list (caller holds lock), keeping order.
void removeSlotFromFilter(GwServer *gw, int32_t slot);
// How many slots an entry lists (lock held, for a whole answer).
int filterListCount(GwServer *gw, int entry);
// The marks of changed entries (GwFilter::changed), lock held: all
// cleared; one entry's taken (true when it was marked); the first marked
// entry, or -1.
void filterClearChanges(GwServer *gw);
bool filterTakeChange(GwServer *gw, int entry);
int filterNextChange(GwServer *gw);

// I/O-control codes 9 and 10: set the abort bit and wake a blocked reader or
// writer. 0, or 77 for an invalid handle.
int abortReception(HostHandle *h);
int abortTransmission(HostHandle *h);
// Every blocked transfer of the gateway's handles ends with 4 (a link that
// was given up, a stop); takes lock.
void abortGatewayTransfers(GwServer *gw);

// One "CRXM" frame as recvMessage left it; called and returns with lock held.
void dispatchRxFrame(GwServer *gw, MsgBuffer *msg);

// A batch of dispatched frames (rx_batch.cpp), all under one hold of lock.
// wakeWaiter signals cond at once, or at the end of a batch in progress;
// noteTxPushed says that frames went into the ring: outside a batch it wakes
// the transmit thread, in one the receive thread sends them after the batch.
void wakeWaiter(GwServer *gw, VornCond *cond);
// At once, lock held: for aborts, time-outs and the close.
void signalReader(GwServer *gw, EthHandle *eth);
void signalWriter(GwServer *gw, EthHandle *eth);
void noteTxPushed(GwServer *gw);
void beginRxBatch(GwServer *gw);
// Ends the batch, lock held: true when frames were pushed. The waiters it
// ended are signalled by signalRxBatch once lock is released, so that they
// find it free when they wake. A close that runs meanwhile does not wait
// for them: the conditions they reach are the slot's record's, which stays
// until the unload (GwServer::records).
bool endRxBatch(GwServer *gw);
void signalRxBatch(GwServer *gw);

// Receive coalescing (rx_hold.cpp), lock held. rxWantFor: the messages a
// blocking read with room for room waits for (1: the first wakes it).
// rxHoldNote: a waiting reader got a message but not yet all it waits for:
// listed, its deadline running from the first. rxHoldDrop: off the list
// (whatever ended its wait). wakeHeldReader: off the list, its wait ended
// and its wake-up noted (wakeWaiter). rxHoldExpire: every listed reader
// whose deadline has passed at now is woken; answers the earliest deadline
// still listed, 0 when none.
// setRxHold: a handle's setting (its open takes the gateway's), for its
// next blocking read; delayUs at most kRxHoldMaxUs.
constexpr uint32_t kRxHoldMaxUs = 10000000;
void setRxHold(EthHandle *eth, uint32_t frames, uint32_t delayUs);
int32_t rxWantFor(const EthHandle *eth, int32_t room);
void rxHoldNote(GwServer *gw, EthHandle *eth);
void rxHoldDrop(GwServer *gw, EthHandle *eth);
void wakeHeldReader(GwServer *gw, EthHandle *eth);
uint64_t rxHoldExpire(GwServer *gw, uint64_t now);

int canReadInternalVxEth(HostHandle *h, CanMsg *msgs, CanMsgT *msgsT,
                         int32_t *count, void *overlapped, int blocking);
int canReadVxEth(HostHandle *h, CanMsg *msgs, int32_t *count, void *overlapped);
int canTakeVxEth(HostHandle *h, CanMsg *msgs, int32_t *count);
int canReadTEth(HostHandle *h, CanMsgT *msgs, int32_t *count, void *overlapped);
int canTakeTEth(HostHandle *h, CanMsgT *msgs, int32_t *count);

int canWriteInternalVxEth(HostHandle *h, CanMsg *msgs, int32_t *count,
                          void *overlapped, int blocking);
int canWriteVxEth(HostHandle *h, CanMsg *msgs, int32_t *count, void *overlapped);
int canSendVxEth(HostHandle *h, CanMsg *msgs, int32_t *count);

// Encodes one queue entry into a ring slot (bytes 4..35; zeros where the
// kind writes nothing).
void encodeTxFrame(TxFrame *frame, const CanMsgT *msg, uint16_t handleWord,
                   int32_t reservedWord);
// Stamps "CTXM" into every slot of the gateway's ring and empties it
// (ringInit; the first open's).
void resetTxRing(GwServer *gw);

// Hands work to the transmit thread (tx_handover.cpp). noteTxWork, lock
// held: something is for it (frames pushed, a command queued, a probe due);
// signalTxThread wakes it, with or without lock (application threads
// signal after they released lock); kickTxThread does both, lock held;
// wakeTxThread does both for a caller without lock.
void noteTxWork(GwServer *gw);
void signalTxThread(GwServer *gw);
void kickTxThread(GwServer *gw);
void wakeTxThread(GwServer *gw);

} // namespace vexo
