// The receive queue of one handle: the only code that moves its head and
// tail. The open allocates it and the close frees it (plugin/), the receive
// dispatch pushes into it (datapath/dispatch.cpp), a read takes from it
// (datapath/read.cpp), the I/O control counts and clears it
// (control/ioctl.cpp); every operation runs with the gateway's lock held.
// The receive path pushes over 10 M messages a second: its operations are
// inline.
//
// Invariants (indices cyclic modulo size):
//  - [tail, head) hold the messages not read yet, oldest first; the queue
//    holds size - 1 of them, so head == tail is empty.
//  - A queue without slots (msgs null, size 0: no allocation, or a failed
//    one) is empty and takes nothing.
//  - A full queue keeps its oldest messages: the newest place takes the
//    latest message and counts what it replaced in its lost count, which
//    saturates at 255 (rxqClaim).
//  - A message handed out leaves with its lost count, and its slot's count
//    goes back to 0; so does a message forgotten by a clear. A free place
//    counts nothing.
#pragma once

#include <cstdint>
#include <cstring>

#include "../api/can_api.h"

namespace vexo {

// Guarded by the gateway's lock, as the whole handle record is.
struct RxQueue {
    CanMsgT *msgs;
    int32_t size;
    int32_t head;
    int32_t tail;
};

// Allocates a queue that holds `requested` messages (1..kQueueMax; less:
// one), empty: 0, or 12 when there is no memory (the queue has no slots).
int rxqAlloc(RxQueue *q, int32_t requested);
// Frees the slots; the queue has none after it.
void rxqFree(RxQueue *q);

inline bool rxqHasSlots(const RxQueue *q) { return q->msgs && q->size > 0; }
inline bool rxqEmpty(const RxQueue *q) { return q->head == q->tail; }
inline int32_t rxqCount(const RxQueue *q) {
    int32_t n = q->head - q->tail;
    return n < 0 ? n + q->size : n;
}
// Messages it can take before a new one replaces the newest.
inline int32_t rxqRoom(const RxQueue *q) { return rxqHasSlots(q) ? q->size - 1 - rxqCount(q) : 0; }
// The k-th message not read yet, oldest first (k < rxqCount); for
// inspection.
inline const CanMsgT &rxqPeek(const RxQueue *q, int32_t k) {
    int32_t i = q->tail + k;
    return q->msgs[i >= q->size ? i - q->size : i];
}

// The entry the next message goes into (the queue has slots). A full queue
// keeps its oldest messages: the newest place takes the latest message and
// counts what it replaced.
inline CanMsgT *rxqClaim(RxQueue *q) {
    int32_t head = q->head;
    int32_t next = head + 1 >= q->size ? 0 : head + 1;
    if (next != q->tail) {
        q->head = next;
        return &q->msgs[head];
    }
    CanMsgT *last = &q->msgs[head == 0 ? q->size - 1 : head - 1];
    if (last->lost < 255)
        ++last->lost;
    return last;
}

// Copies up to room messages out, oldest first, in the 16-byte form (msgs)
// or the 24-byte one (msgsT, when not null); the number copied.
inline int32_t rxqTake(RxQueue *q, CanMsg *msgs, CanMsgT *msgsT, int32_t room) {
    int32_t n = 0;
    int32_t tail = q->tail;
    int32_t head = q->head;
    while (n < room && tail != head) {
        CanMsgT *e = &q->msgs[tail];
        if (msgsT)
            std::memcpy(&msgsT[n], e, sizeof(CanMsgT));
        else
            std::memcpy(&msgs[n], e, sizeof(CanMsg));
        e->lost = 0;
        tail = tail + 1 >= q->size ? 0 : tail + 1;
        ++n;
    }
    q->tail = tail;
    return n;
}

// Forgets every message not read yet (indices at 0). What they counted as
// replaced goes with them: a free place counts nothing.
inline void rxqClear(RxQueue *q) {
    if (rxqHasSlots(q))
        for (int32_t i = q->tail; i != q->head; i = i + 1 >= q->size ? 0 : i + 1)
            q->msgs[i].lost = 0;
    q->head = 0;
    q->tail = 0;
}

// Both indices inside the queue (the fuzz harness's invariant check).
inline bool rxqIntact(const RxQueue *q) {
    return !q->msgs || (q->head >= 0 && q->head < q->size && q->tail >= 0 && q->tail < q->size);
}

} // namespace vexo
