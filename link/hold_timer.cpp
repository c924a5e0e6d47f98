// The deadline of the readers held for receive coalescing
// (datapath/rx_hold.cpp) is kept by the receive thread itself: one timer
// descriptor per gateway, made when first needed and closed when the thread
// ends, armed once per period (for the earliest deadline, when nothing
// earlier is armed) and polled together with the socket. The poll has no
// time-out of its own: a timed wait costs the receive thread more than the
// descriptor does, and the timer ends the poll when the deadline comes.
// While nothing is armed the thread waits in its receive as before.
// Nothing here is called with lock held: arming is a system call.
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include "datapath/datapath.h"
#include "link.h"

namespace vexo {

namespace {

bool ensureTimer(GwHold &hd) {
    if (hd.timerFd < 0)
        hd.timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    return hd.timerFd >= 0;
}

} // namespace

void armHoldTimer(GwServer *gw, uint64_t due) {
    VEXO_CHECK(onReceiveThread(gw));
    GwHold &hd = gw->hold;
    if (due == 0 || (hd.armedFor != 0 && hd.armedFor <= due))
        return; // nothing held, or an expiry no later is on its way
    if (!ensureTimer(hd)) {
        // No descriptor: the held readers are woken now rather than late.
        expireHeldReaders(gw, UINT64_MAX);
        return;
    }
    itimerspec at = {};
    at.it_value.tv_sec = time_t(due / 1000000000ull);
    at.it_value.tv_nsec = long(due % 1000000000ull);
    if (timerfd_settime(hd.timerFd, TFD_TIMER_ABSTIME, &at, nullptr) == 0)
        hd.armedFor = due;
    else
        expireHeldReaders(gw, UINT64_MAX);
}

void expireHeldReaders(GwServer *gw, uint64_t now) {
    VEXO_CHECK(onReceiveThread(gw));
    uint64_t next;
    {
        Hold hold(gw->lock);
        beginRxBatch(gw);
        next = rxHoldExpire(gw, now);
        endRxBatch(gw); // an expiry pushes nothing
    }
    signalRxBatch(gw);
    if (now != UINT64_MAX)
        armHoldTimer(gw, next);
}

bool holdTimerArmed(const GwServer *gw) { return gw->hold.armedFor != 0; }

int waitSocketOrHold(GwServer *gw) {
    VEXO_CHECK(onReceiveThread(gw));
    VEXO_CHECK_NOT_HELD(gw->lock);
    GwHold &hd = gw->hold;
    pollfd p[2] = {{gw->link.sock, POLLIN, 0}, {hd.timerFd, POLLIN, 0}};
    for (;;) {
        int r = poll(p, 2, -1);
        if (r > 0)
            break;
        if (r < 0 && errno != EINTR)
            return -1;
    }
    int ready = 0;
    if (p[0].revents)
        ready |= 1; // data, or an end or error the receive will report
    if (p[1].revents) {
        uint64_t ticks;
        while (read(hd.timerFd, &ticks, sizeof ticks) < 0 && errno == EINTR) {
        }
        hd.armedFor = 0;
        ready |= 2;
    }
    return ready;
}

void closeHoldTimer(GwServer *gw) {
    GwHold &hd = gw->hold;
    if (hd.timerFd >= 0)
        close(hd.timerFd);
    hd.timerFd = -1;
    hd.armedFor = 0;
}

} // namespace vexo
