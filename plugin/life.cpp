// The life of a gateway, in one place: its states' transitions, the start
// of its three threads and the stop sequence that ends them.
#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "datapath/datapath.h"
#include "link/link.h"
#include "life.h"
#include "plugin.h"

namespace vexo {

namespace {

[[maybe_unused]] bool allowed(GwState from, GwState to) {
    switch (to) {
    case GwState::Resolving: return from == GwState::Idle;
    case GwState::Ready:    return from == GwState::Idle || from == GwState::Resolving;
    case GwState::Starting: return from == GwState::Ready;
    case GwState::Running:  return from == GwState::Starting;
    case GwState::Stopping:
        return from != GwState::Idle && from != GwState::Resolving && from != GwState::Stopping;
    case GwState::Idle:     return from == GwState::Stopping || from == GwState::Resolving;
    }
    return false;
}

void enter(GwServer *gw, GwState to) {
    VEXO_CHECK_HELD(gw->lock);
    VEXO_CHECK(allowed(gw->life.state, to));
    atomicStore(gw->life.state, to);
    wakeLife(gw);
}

bool settled(const GwServer *gw) {
    GwState s = gw->life.state;
    return s != GwState::Resolving && s != GwState::Starting && s != GwState::Stopping;
}

int platformError(int fallback) { return errno ? errno : fallback; }

// One thread of the start, in the order of the start.
struct ThreadStep {
    GwThread GwLife::*thread;
    const char *name;
    VornThreadFunc fn;
    bool (*reported)(const GwServer *);
};

bool rxReported(const GwServer *gw) { return atomicLoad(gw->life.rx.up); }
bool txReported(const GwServer *gw) { return atomicLoad(gw->life.tx.up); }
bool kaReported(const GwServer *gw) { return atomicLoad(gw->life.ka.up); }

constexpr ThreadStep kSteps[] = {
    {&GwLife::rx, "rxThrd", rxThread, rxReported},
    {&GwLife::tx, "txThrd", txThread, txReported},
    {&GwLife::ka, "kpAlvThrd", keepAliveThread, kaReported},
};

// The thread runs and is live before it exists: a stop that follows at
// once, before the new thread has run a line, asks it to end and waits for
// its end all the same.
int startThread(GwServer *gw, GwThread &t, const ThreadStep &step) {
    atomicStore(t.up, 0);
    atomicStore(t.run, ThreadRun::Run);
    atomicStore(t.live, 1);
    errno = 0;
    if (startPlacedThread(gw, &t.id, step.name, step.fn) == 0)
        return VEXO_OK;
    atomicStore(t.run, ThreadRun::Stopped);
    atomicStore(t.live, 0);
    return platformError(VEXO_THREAD_START);
}

void askToEnd(GwThread &t) {
    if (atomicLoad(t.run) == ThreadRun::Run)
        atomicStore(t.run, ThreadRun::StopAsked);
}

// Drops the link, a connect in progress and a handshake that completed
// meanwhile, so that the receive thread leaves its reads; ends waiting
// commands.
// Only shuts down: the receive thread owns the socket and closes it once
// its connect attempt returns.
void endConnectAttempt(GwServer *gw) {
    Hold send(gw->stream.sendLock);
    if (atomicLoad(gw->link.connecting) && gw->link.connectSock >= 0)
        shutdown(gw->link.connectSock, SHUT_RDWR);
}

void dropEverything(GwServer *gw) {
    if (atomicLoad(gw->link.connecting)) {
        endConnectAttempt(gw);
        atomicStore(gw->link.linkUp, 0);
        vornTimeGet(&gw->link.downSince);
        abortCanXfers(gw, __LINE__, "lifeStop");
    }
    if (atomicLoad(gw->link.connected))
        dropLink(gw, "lifeStop", __LINE__);
    {
        // A connection in its handshake (its socket open, not connected yet): the
        // receive thread waits in a receive for a reply that may take the
        // whole command time-out, longer than this stop waits. The shutdown
        // ends that receive; the thread still closes the socket itself.
        Hold send(gw->stream.sendLock);
        if (atomicLoad(gw->link.sockOpen))
            shutdown(gw->link.sock, SHUT_RDWR);
    }
    endCommandWaits(gw);
    if (atomicLoad(gw->link.connected)) {
        // A handshake completed after the teardown above.
        {
            Hold send(gw->stream.sendLock);
            shutdown(gw->link.sock, SHUT_RDWR);
        }
        static const char dummy[] = "dummy";
        sendToSocketWithTimeout(gw, gw->link.sock, dummy, 1, 50, false);
        vornCondSignal(&gw->txw.txCond);
        atomicStore(gw->link.txFailed, 1);
    }
}

} // namespace

void lifeWaitSettled(GwServer *gw) { waitLife(gw, 0, settled); }

namespace {

// A name may keep the resolver for seconds: it is resolved with lock
// released, the gateway Resolving, so that nobody else uses it meanwhile
// and a second open waits for the outcome on the life record's condition.
int resolveHost(GwServer *gw) {
    GwConfig &c = gw->config;
    if (!hostAsAddress(c.host, &c.ipAddr)) {
        char host[sizeof c.host];
        std::memcpy(host, c.host, sizeof host);
        enter(gw, GwState::Resolving);
        vornMutexUnlock(&gw->lock);
        uint32_t addr;
        int r = resolveHostName(host, &addr);
        vornMutexLock(&gw->lock);
        c.ipAddr = addr;
        if (r != VEXO_OK)
            return r;
    }
    c.hostResolved = 1;
    return VEXO_OK;
}

} // namespace

int lifePrepare(GwServer *gw) {
    int r = resolveHost(gw);
    if (r == VEXO_OK)
        r = startGatewayRecord(gw);
    if (r == VEXO_OK)
        enter(gw, GwState::Ready);
    else if (lifeState(gw) == GwState::Resolving)
        enter(gw, GwState::Idle);
    return r;
}

int lifeStart(GwServer *gw, uint64_t t0) {
    enter(gw, GwState::Starting);
    uint64_t deadline = t0 + msToNs(atomicLoad(gw->config.connectTimeout));
    {
        // Until the receive thread's first attempt says more.
        Hold hold(gw->life.reasonLock);
        gw->life.attempts = {OpenWhy::NoAnswer, nowNs(), {}};
    }
    // Every way the gateway cannot be brought up in time answers the same
    // code, the one hosts test for; the reason is kept beside it.
    for (const ThreadStep &step : kSteps) {
        GwThread &t = gw->life.*step.thread;
        if (int r = startThread(gw, t, step); r != VEXO_OK)
            return r;
        if (!waitLife(gw, deadline, step.reported) || !atomicLoad(t.up))
            return VEXO_THREAD_START;
    }
    enter(gw, GwState::Running);
    return VEXO_OK;
}

// Every step that waits does so with lock released: the threads end on their
// own once told (a shutdown ends the receive thread's read, its exit wakes the
// transmit thread, the keep-alive thread's pause ends at once), and each of
// them reports its end on the life record's condition.
int lifeStop(GwServer *gw) {
    enter(gw, GwState::Stopping);
    for (auto step = std::rbegin(kSteps); step != std::rend(kSteps); ++step)
        askToEnd(gw->life.*step->thread);
    wakeLife(gw);
    dropEverything(gw);

    // The threads store their last flags under lock, which the wait
    // releases. It ends as soon as the last thread has reported its end;
    // every 50 ms it ends a command that began to wait after the wake above
    // (the keep-alive thread's) and a connect attempt that began after the
    // look above, and wakes the transmit thread, in case either missed its
    // signal.
    uint64_t end = nowNs() + 20000 * kMs;
    while (!waitLife(gw, std::min(end, nowNs() + 50 * kMs), threadsEnded) && nowNs() < end) {
        endCommandWaits(gw);
        endConnectAttempt(gw);
        if (atomicLoad(gw->life.tx.live))
            vornCondSignal(&gw->txw.txCond);
    }
    // Judged under lock: a thread that is seen ended has released lock as
    // its last act and runs no code of the plug-in any more.
    bool ended = threadsEnded(gw);
    deleteGatewayTimers(gw);
    return ended ? 0 : 1;
}

void lifeStopped(GwServer *gw) {
    Hold hold(gw->lock);
    if (threadsEnded(gw))
        enter(gw, GwState::Idle);
    else
        gw->life.idleAtEnd = 1; // the last thread's end makes it Idle (threadEnded)
}

} // namespace vexo
