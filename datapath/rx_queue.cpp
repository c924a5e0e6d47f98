// The receive queue of one handle (see rx_queue.h for the invariants): what
// is not on the receive path, allocation and release.
#include "rx_queue.h"

#include <cstdlib>

#include "records.h"

namespace vexo {

int rxqAlloc(RxQueue *q, int32_t requested) {
    q->head = 0;
    q->tail = 0;
    q->size = 0;
    int32_t n = queueSlotsFor(requested);
    q->msgs = static_cast<CanMsgT *>(std::calloc(size_t(n), sizeof(CanMsgT)));
    if (!q->msgs)
        return VEXO_ENOMEM;
    q->size = n;
    return VEXO_OK;
}

void rxqFree(RxQueue *q) {
    std::free(q->msgs);
    q->msgs = nullptr;
    q->size = 0;
    q->head = 0;
    q->tail = 0;
}

} // namespace vexo
