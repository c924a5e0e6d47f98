// Waiting for timer callbacks in progress. The platform runs each queue's
// callbacks one at a time in expiry order and never makes a delete wait for
// a running callback (deletes happen under locks that callbacks take). So
// before memory that a callback may still reach is freed, we arm a fresh
// timer on the same queue with the shortest expiry and wait for its
// callback: every callback of that queue that had started before has
// returned by then. A gateway's timers all live on its own queue, so a
// close waits only for its own gateway's callbacks.
#include "plugin.h"

namespace vexo {
namespace {

struct Barrier {
    VornMutex mutex;
    VornCond cond;
    int passed;
};

void barrierFired(int, void *arg) {
    Barrier *b = static_cast<Barrier *>(arg);
    vornMutexLock(&b->mutex);
    b->passed = 1;
    vornCondSignal(&b->cond);
    vornMutexUnlock(&b->mutex);
}

} // namespace

// Set once a barrier has run: its callback lives in this library, so the
// unload must give the timer thread time to return from it.
bool gBarrierUsed = false;

namespace {

// The barrier of one queue: gw's, or the default queue for null.
void waitQueue(const GwServer *gw) {
    atomicStore(gBarrierUsed, true);
    Barrier b;
    b.passed = 0;
    vornMutexInitX(&b.mutex, 0);
    vornCondInit(&b.cond);
    int id = gw ? createTimer(gw, barrierFired, &b) : vornTimerCreate(barrierFired, &b);
    if (id < 0) {
        // No timer to be had: fall back to a pause far longer than a callback.
        uint64_t pause = 20 * kMs;
        vornSleep(&pause);
    } else {
        VornTimerSpec spec = {1, 0};
        vornTimerSet(id, 0, &spec, nullptr);
        vornMutexLock(&b.mutex);
        while (!b.passed)
            vornCondWait(&b.cond, &b.mutex);
        vornMutexUnlock(&b.mutex);
        vornTimerDelete(id);
    }
    vornCondDestroy(&b.cond);
    vornMutexDestroy(&b.mutex);
}

} // namespace

void waitTimerCallbacks(const GwServer *gw) { waitQueue(gw); }

void waitTimerCallbacks() {
    waitQueue(nullptr);
    for (const GwServer &gw : canEthGwSvr)
        if (atomicLoad(gw.life.timerQueue) >= 0)
            waitQueue(&gw);
}

} // namespace vexo
