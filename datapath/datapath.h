// CAN data path: identifier filter, receive dispatch, reading, writing,
// transmit encoding and the transmit thread.
#pragma once

#include "../plugin/records.h"
#include "tx_queue.h"

namespace vexo {

// Identifier value (bit 31 ignored) to filter entry, -1 when none fits.
int idEntryOf(uint32_t value);
// Identifier announced to the gateway for an entry.
uint32_t idOfEntry(int entry);
// All lists empty.
void resetIdFilter(GwServer *gw);
// I/O-control VEXO_IOCTL_CHANGE_IDS: range[0]..range[1] enable/disable (bit 31).
int changeIdRange(HostHandle *h, const int32_t *range);
// Close: remove slot from every list (caller holds lock), keeping order.
void removeSlotFromFilter(GwServer *gw, int32_t slot);

// One "CRXM" frame as recvMessage left it; called and returns with lock held.
void dispatchRxFrame(GwServer *gw, MsgBuffer *msg);

// A batch of dispatched frames (rx_batch.cpp), all under one hold of lock.
// wakeWaiter signals cond at once, or at the end of a batch in progress;
// noteTxPushed says that frames went into the ring: outside a batch it wakes
// the transmit thread, in one the stream's reader sends them after the batch.
void wakeWaiter(GwServer *gw, VornCond *cond);
// Ends the wait of eth's blocked read as wakeWaiter does; a reader that
// waits on the socket is kicked instead (link/stream_reader.cpp), or not
// at all while it dispatches itself.
void endReaderWait(GwServer *gw, EthHandle *eth);
// At once, lock held: for aborts, time-outs and the close.
void signalReader(GwServer *gw, EthHandle *eth);
void signalWriter(GwServer *gw, EthHandle *eth);
void noteTxPushed(GwServer *gw);
void beginRxBatch(GwServer *gw);
// Ends the batch, lock held: true when frames were pushed. The waiters it
// ended are signalled by signalRxBatch once lock is released, so that they
// find it free when they wake; a close waits (waitRxBatchSignals, lock
// held once) until no such signal is still on its way before it destroys a
// handle's conditions.
bool endRxBatch(GwServer *gw);
void signalRxBatch(GwServer *gw);
void waitRxBatchSignals(GwServer *gw);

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
// Encodes msg into the slot at ringHead and publishes it: 0, or 262 when
// the ring is full (nothing published). lock held.
int ringPut(GwServer *gw, const CanMsgT *msg, uint16_t handleWord);
// Stamps "CTXM" into every ring slot and empties the ring.
void resetTxRing(GwServer *gw);

// Transmit thread, lock held, after a run made room in the ring: pushes what
// writes left queued for a full ring.
void pushBlockedWrites(GwServer *gw);

// Sends what waits in the ring as far as the socket takes it without
// waiting, lock not held; what would have to wait is left to the transmit
// thread, which is woken for it. Called by those who pushed frames.
void sendRingNow(GwServer *gw);
// Sets bit 0 of txKick and signals the transmit thread; lock held.
void kickTxThread(GwServer *gw);

int txThread(void *gateway);

} // namespace vexo
