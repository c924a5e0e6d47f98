// The gateway's transmit ring: frames encoded in place ("CTXM", 36 bytes
// each), so that a run of them goes out in one send. The only code that
// moves head and tail and the sender's flags. The transmit queue pushes into
// it (datapath/tx_queue.cpp), the transmit thread and the receive thread's
// refills send it (link/tx_thread.cpp), a new connection empties it
// (link/connection.cpp); every operation runs with the gateway's lock held,
// except ringRunFrames and ringRunAnswered (see the run below).
//
// Invariants (indices cyclic modulo size, which is kRingSize once the first
// open has set the ring up; ringSizeOf guards a record that was never set
// up):
//  - [tail, head) are pushed and wait to be sent, oldest first; the ring
//    holds size - 1, so head == tail is empty and never full.
//  - The slot at head is never part of a run: a frame is built only there,
//    so a taken run may be read with lock released.
//  - At most one thread sends (sending): it takes the run from tail to head,
//    or to the ring's end when it wraps; tail stays where the run began until
//    that sender ends it, unless ringReset (a new connection) moved it.
//  - Ending a run moves tail past the frames that left, once: only while
//    tail is still where the run began and the link did not change.
//  - blocked: a write left messages queued because the ring was full; the
//    sender that next makes room pushes them.
#pragma once

#include <cstdint>

#include "protocol_constants.h"
#include "../api/can_api.h"

namespace vexo {

constexpr int kRingSize = 1024;

struct TxFrame {
    uint8_t bytes[VEXO_FRAME_SIZE];
};
static_assert(sizeof(TxFrame) == 36);

// Guarded by the gateway's lock; slots between tail and head are also read
// by their sender with lock released, which is safe by the invariants.
struct TxRing {
    uint16_t head;
    uint16_t tail;
    int32_t size;
    // 1 while a thread sends a run with lock released (the transmit thread,
    // or the receive thread sending a batch's refills): one sender at a time
    // keeps the frames in order.
    int sending;
    // Frames of the run being sent (0 when none is).
    int taken;
    // A write left messages queued because the ring was full; no
    // confirmation may come to push them (never-confirmed messages), so the
    // sender that makes room does.
    int blocked;
    TxFrame slots[kRingSize];
};

// A run taken for sending: slots [first, first + frames) of a ring of size.
struct RingRun {
    int first;
    int frames;
    int size;
};

// The ring's size as the indices may use it.
inline int ringSizeOf(const TxRing *r) {
    return (r->size > 0 && r->size <= kRingSize) ? r->size : kRingSize;
}
inline int ringNext(const TxRing *r, int i) { return i + 1 >= ringSizeOf(r) ? 0 : i + 1; }
// Frames waiting to be sent, and the room left for more.
inline int ringCount(const TxRing *r) {
    int n = r->head - r->tail;
    return n < 0 ? n + ringSizeOf(r) : n;
}
inline int ringRoom(const TxRing *r) { return ringSizeOf(r) - 1 - ringCount(r); }
inline bool ringFull(const TxRing *r) { return ringNext(r, r->head) == r->tail; }
inline bool ringWaits(const TxRing *r) { return r->head != r->tail; }
// Frames wait and no thread is sending: a sender may take a run.
inline bool ringRunWaits(const TxRing *r) { return ringWaits(r) && !r->sending; }
// The k-th waiting frame, oldest first (k < ringCount), and the frame in
// slot i; for inspection.
inline const TxFrame &ringPeek(const TxRing *r, int k) {
    int i = r->tail + k;
    return r->slots[i >= ringSizeOf(r) ? i - ringSizeOf(r) : i];
}
inline const TxFrame &ringSlot(const TxRing *r, int i) { return r->slots[i]; }

// The first open: stamps "CTXM" into every slot, zeros elsewhere, and
// empties the ring.
void ringInit(TxRing *r);
// A new connection: nothing of the old one is sent, indices at 0.
void ringReset(TxRing *r);
// Encodes msg into the slot at head and publishes it: 0, or 262 when the
// ring is full (nothing published).
int ringPush(TxRing *r, const CanMsgT *msg, uint16_t handleWord, int32_t reservedWord);

// Takes the waiting run for sending, unless another thread sends the ring
// or nothing waits.
bool ringTakeRun(TxRing *r, RingRun *run);
// The run's frames, contiguous; and whether the gateway answers one of them
// (kinds 0 and 1; events and the never-confirmed class get no echo). Its
// sender may call both with lock released: the run does not change while it
// is taken.
inline const TxFrame *ringRunFrames(const TxRing *r, const RingRun &run) {
    return &r->slots[run.first];
}
bool ringRunAnswered(const TxRing *r, const RingRun &run);
// Frames of one handle word in the ring and not yet taken by a sender,
// that the gateway answers: none of them has left yet.
int ringAnsweredOf(const TxRing *r, uint16_t handleWord);
// After the send of a run: sent frames of it left (sent whole, or cut with
// the rest in the carry); 0 when none did, or the link changed meanwhile.
// True when tail moved past them (never when the ring was reset meanwhile).
bool ringEndRun(TxRing *r, const RingRun &run, int sent);

// A write met a full ring and left messages queued; ringTakeBlocked answers
// whether one did and clears the note.
inline void ringNoteBlocked(TxRing *r) { r->blocked = 1; }
inline bool ringTakeBlocked(TxRing *r) {
    bool was = r->blocked;
    r->blocked = 0;
    return was;
}

// Both indices inside the ring (the fuzz harness's invariant check).
inline bool ringIntact(const TxRing *r) {
    return r->head < ringSizeOf(r) && r->tail < ringSizeOf(r);
}

} // namespace vexo
