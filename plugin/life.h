// The life of a gateway: every transition of GwLife::state (the drawing at
// the record, datapath/records.h). Every operation runs with the gateway's
// lock held exactly once by the caller; those that wait release it while
// they wait.
#pragma once

#include "../datapath/records.h"

namespace vexo {

// Waits until no first open is starting the gateway and no stop sequence
// runs on it: the gateway is then Idle, Ready or Running.
void lifeWaitSettled(GwServer *gw);

// Idle -> Ready: resolves the host (a name with lock released, the gateway
// Resolving meanwhile), resets the tables and the ring and makes the
// gateway's timers. Back to Idle on a failure (its result).
int lifePrepare(GwServer *gw);

// Ready -> Starting -> Running: starts the receive, transmit and keep-alive
// threads, each once the one before has reported (the receive thread: its
// first handshake), all within the connect time-out from t0. A start that
// fails part-way returns its result and stays Starting: the stop sequence
// is its one rollback, which the caller runs at once (lifeStop).
int lifeStart(GwServer *gw, uint64_t t0);

// Ready, Starting or Running -> Stopping: the stop sequence. Asks the
// threads that were started to end, in the reverse order of their start,
// drops the link, ends waiting commands, gives the threads up to 20 s and
// deletes the gateway's timers. 0 when every thread ended, 1 when one still
// counts as alive. The gateway stays Stopping (no open may use it) until
// lifeStopped.
int lifeStop(GwServer *gw);
// Stopping -> Idle, once the timer callbacks that may reach the gateway
// have returned (waitTimerCallbacks, with lock released). Takes lock. A
// gateway with a thread that outlived the stop stays Stopping until that
// thread's end, which makes it Idle (threadEnded, link/thread_life.cpp):
// it is never Idle while a thread of it lives.
void lifeStopped(GwServer *gw);

inline GwState lifeState(const GwServer *gw) { return atomicLoad(gw->life.state); }

} // namespace vexo
