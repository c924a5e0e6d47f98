// Waiting for a gateway's threads without holding its lock. A first open
// waits for the handshake, a stop sequence for the threads' end and the
// keep-alive thread for its next probe; all of them wait on lifeCond with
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

void wakeLife(GwServer *gw) {
    // One signal wakes one waiter; there is no broadcast.
    for (int i = 0; i < gw->lifeWaiters; ++i)
        vornCondSignal(&gw->lifeCond);
}

namespace {

bool kaTold(const GwServer *gw) { return atomicLoad(gw->kaRun) <= 0; }

// waitLife with the timer that ends the wait at its deadline.
bool waitLifeOn(GwServer *gw, int32_t timer, uint64_t deadline, bool (*done)(const GwServer *)) {
    if (done(gw))
        return true;
    if (deadline != 0) {
        uint64_t now = nowNs();
        if (now >= deadline)
            return false;
        // Released to arm the timer (the rule at vornTimerSet).
        vornMutexUnlock(&gw->lock);
        armTimer(timer, deadline - now);
        vornMutexLock(&gw->lock);
    }
    ++gw->lifeWaiters;
    while (!done(gw) && (deadline == 0 || nowNs() < deadline))
        vornCondWait(&gw->lifeCond, &gw->lock);
    --gw->lifeWaiters;
    // The timer stays armed if the wait ended early; its expiry then wakes
    // nobody, or a later wait once more.
    return done(gw);
}

} // namespace

bool waitLife(GwServer *gw, uint64_t deadline, bool (*done)(const GwServer *)) {
    return waitLifeOn(gw, gw->lifeTimer, deadline, done);
}

void keepAlivePause(GwServer *gw, uint64_t ms) {
    Hold hold(gw->lock);
    waitLifeOn(gw, gw->kaTimer, nowNs() + msToNs(ms), kaTold);
}

void noteThreadId(int32_t *tid) { atomicStore(*tid, int32_t(syscall(SYS_gettid))); }

void waitThreadsGone(GwServer *gw, uint64_t deadline) {
    for (int32_t *tid : {&gw->rxTid, &gw->txTid, &gw->kaTid}) {
        int32_t t = atomicLoad(*tid);
        if (t <= 0)
            continue;
        // A signal 0 only asks whether the thread still exists.
        while (syscall(SYS_tgkill, getpid(), t, 0) == 0 && nowNs() < deadline) {
            uint64_t pause = 100000; // 0.1 ms: the thread is in its last instructions
            vornSleep(&pause);
        }
        atomicStore(*tid, 0);
    }
}

int createGatewayTimers(GwServer *gw) {
    gw->lifeTimer = vornTimerCreate(lifeTimerFired, gw);
    gw->kaTimer = vornTimerCreate(lifeTimerFired, gw);
    if (gw->lifeTimer < 0 || gw->kaTimer < 0) {
        deleteGatewayTimers(gw);
        return VEXO_ENOMEM;
    }
    return VEXO_OK;
}

void deleteGatewayTimers(GwServer *gw) {
    for (int32_t *t : {&gw->lifeTimer, &gw->kaTimer}) {
        if (*t >= 0)
            vornTimerDelete(*t);
        *t = -1;
    }
}

} // namespace vexo
