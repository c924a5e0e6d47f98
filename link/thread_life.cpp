// Waiting for a gateway's threads without holding its lock. A first open
// waits for the handshake, a stop sequence for the threads' end and the
// keep-alive thread for its next probe; all of them wait on the life record's condition with
// lock released, so that nothing else of the gateway, and no timer callback
// of any gateway (they share one timer thread), waits behind them. The
// platform has no timed wait: a one-shot timer wakes the waiters at the
// deadline, and every waiter judges by the clock, so an expiry meant for an
// earlier wait only wakes it once more.
#include <sys/syscall.h>
#include <unistd.h>

#include "datapath/datapath.h"
#include "link.h"

namespace vexo {

namespace {

void lifeTimerFired(int, void *arg) {
    GwServer *gw = static_cast<GwServer *>(arg);
    Hold hold(gw->lock);
    wakeLife(gw);
}

} // namespace


namespace {

bool kaTold(const GwServer *gw) { return !mayRun(gw->life.ka); }

// waitLife with the timer that ends the wait at its deadline.
template <class Done>
bool waitLifeOn(GwServer *gw, int32_t timer, uint64_t deadline, Done done) {
    VEXO_CHECK_HELD(gw->lock);
    if (done(gw))
        return true;
    if (deadline != 0) {
        uint64_t now = nowNs();
        if (now >= deadline)
            return false;
        // Released to arm the timer (the rule at vornTimerSet).
        vornMutexUnlock(&gw->lock);
        armTimer(gw, timer, deadline - now);
        vornMutexLock(&gw->lock);
    }
    ++gw->life.waiters;
    while (!done(gw) && (deadline == 0 || nowNs() < deadline))
        vornCondWait(&gw->life.cond, &gw->lock);
    --gw->life.waiters;
    // The timer stays armed if the wait ended early; its expiry then wakes
    // nobody, or a later wait once more.
    return done(gw);
}

} // namespace

bool waitLife(GwServer *gw, uint64_t deadline, bool (*done)(const GwServer *)) {
    return waitLifeOn(gw, gw->life.timer, deadline, done);
}

bool waitLeft(GwServer *gw, const EthHandle *eth, uint32_t busyBits, uint64_t deadline) {
    return waitLifeOn(gw, gw->life.timer, deadline,
                      [eth, busyBits](const GwServer *) { return !(eth->state & busyBits); });
}

bool waitThreadsEnded(GwServer *gw, uint64_t ms) {
    if (threadsEnded(gw))
        return true;
    // A stop deletes the gateway's timers; without one the wait would have
    // no end but the threads'.
    int32_t timer = gw->life.timer;
    bool own = timer < 0;
    if (own && (timer = createTimer(gw, lifeTimerFired, gw)) < 0)
        return false;
    bool ended = waitLifeOn(gw, timer, nowNs() + msToNs(ms), threadsEnded);
    if (own)
        vornTimerDelete(timer); // a callback still on its way only wakes the life record's condition
    return ended;
}

void keepAlivePause(GwServer *gw, uint64_t ms) {
    Hold hold(gw->lock);
    waitLifeOn(gw, gw->life.kaTimer, nowNs() + msToNs(ms), kaTold);
}

// The end of a thread, without a join (the platform has none). A thread is
// live from before its creation (the start sets its flag under lock) to
// this, its last act: the flag becomes 0 under lock, and the thread leaves
// by releasing lock. Both calls are sibling calls (return f(...)), so that
// each function's return address stays the platform's thread trampoline:
// in an optimised build the jump into vornMutexUnlock is the last plug-in
// instruction the thread runs, and what runs after it (the release inside
// libvorn, then the trampoline and the C library's thread exit) touches no
// memory of the plug-in once the lock word is free. (An unoptimised build
// returns through the two functions' epilogues instead: a few instructions
// on the thread's own stack, which the unload's grace pause covers.) A stop
// sequence reads the flag only under lock, so when it sees 0 the thread has
// released lock and left the plug-in: what follows the stop may unload the
// code, destroy the locks or start a new thread at once.
int threadEnded(GwServer *gw, GwThread *t) {
    VEXO_CHECK_HELD(gw->lock);
    atomicStore(t->run, ThreadRun::Stopped);
    atomicStore(t->up, 0);
    atomicStore(t->live, 0);
    if (gw->life.idleAtEnd && threadsEnded(gw)) {
        // The stop's last step, which its caller left to the last thread.
        gw->life.idleAtEnd = 0;
        atomicStore(gw->life.state, GwState::Idle);
    }
    wakeLife(gw);
    return vornMutexUnlock(&gw->lock);
}

bool threadsEnded(const GwServer *gw) {
    return atomicLoad(gw->life.rx.live) == 0 && atomicLoad(gw->life.tx.live) == 0 &&
           atomicLoad(gw->life.ka.live) == 0;
}

int createGatewayTimers(GwServer *gw) {
    gw->life.timer = createTimer(gw, lifeTimerFired, gw);
    gw->life.kaTimer = createTimer(gw, lifeTimerFired, gw);
    if (gw->life.timer < 0 || gw->life.kaTimer < 0) {
        deleteGatewayTimers(gw);
        return VEXO_ENOMEM;
    }
    return VEXO_OK;
}

void deleteGatewayTimers(GwServer *gw) {
    for (int32_t *t : {&gw->life.timer, &gw->life.kaTimer}) {
        if (*t >= 0)
            vornTimerDelete(*t);
        *t = -1;
    }
}

} // namespace vexo
