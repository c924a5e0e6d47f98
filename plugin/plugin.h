// Plug-in frame: gateway lookup, aborts and time-out callbacks, the stop
// sequence, and the entry points that live in plugin/.
#pragma once

#include "records.h"

extern "C" {
VEXO_EXPORT int DllMain(int reason);
VEXO_EXPORT int processAttachE(void);
VEXO_EXPORT int processDetachE(void);
VEXO_EXPORT int canOpenEth(int32_t net, uint32_t mode, int32_t txQueueSize,
                           int32_t rxQueueSize, int64_t txTimeoutMs,
                           int64_t rxTimeoutMs, HostHandle *handle);
VEXO_EXPORT int canOpenPlugin(int32_t net, uint32_t mode, int32_t txQueueSize,
                              int32_t rxQueueSize, int64_t txTimeoutMs,
                              int64_t rxTimeoutMs, HostHandle *handle);
VEXO_EXPORT void abortCanXfers(vexo::GwServer *gw, int line, const char *name);
VEXO_EXPORT extern const CanVtable canVtableVxEth;
VEXO_EXPORT extern VornMutex debugPrintfLock;
}

namespace vexo {

// Index of the first record whose net equals net, or -1.
int findGateway(int32_t net);

// I/O-control codes 9 and 10: set the abort bit and wake a blocked reader or
// writer. 0, or 77 for an invalid handle.
int abortReception(HostHandle *h);
int abortTransmission(HostHandle *h);

// Time-out callbacks of the per-handle timers (argument: the HostHandle).
void canTimerRx(int timerId, void *handle);
void canTimerTx(int timerId, void *handle);

// A gateway record at load: zeroed, its locks and conditions created, no
// timer, no socket; and its release at unload (gateway_table.cpp).
void initGatewayRecord(GwServer *gw);
void releaseGatewayRecord(GwServer *gw);
// The first open's reset of a record whose host has resolved: empty tables
// and ring, the gateway's timers, not connected (open.cpp).
int startGatewayRecord(GwServer *gw);
// A handle's records as the open makes them (open.cpp): the waits (state,
// conditions), the two time-out timers, the queues of the requested sizes
// (each holds that many messages); and their release (close.cpp).
void initHandleWaits(EthHandle *eth);
int createHandleTimers(HostHandle *h, EthHandle *eth);
int allocHandleQueues(EthHandle *eth, int32_t rxQueueSize, int32_t txQueueSize);
// One queue that holds `requested` messages (1..kQueueMax; less: one).
int allocHandleQueue(int32_t requested, CanMsgT **queue, int32_t *size);

// Stop sequence. held: the lock the caller holds exactly once, or null.
// 0 when all three threads ended, 1 when one still counts as alive.
int endComThreads(GwServer *gw, VornMutex *held);

// Returns once every timer callback that may have started before the call
// has returned. Must be called with no lock held that a callback takes.
void waitTimerCallbacks();

// The threads' lifetime (thread_life.cpp). wakeLife: lock held, after a
// change of a run or state flag or of starting/stopping. waitLife: lock held
// exactly once by the caller, released while waiting; waits until done()
// holds or, with a deadline (nowNs), until it has passed: false then.
void wakeLife(GwServer *gw);
bool waitLife(GwServer *gw, uint64_t deadline, bool (*done)(const GwServer *));
// The last act of a gateway thread, which it makes as
// `return threadEnded(gw, &gw->rxLive);` with lock held exactly once: the
// thread's live flag becomes 0 and lock is released (thread_life.cpp).
int threadEnded(GwServer *gw, int32_t *live);
// True when none of the three threads is live (lock held).
bool threadsEnded(const GwServer *gw);
// Waits as waitLife until eth's state has none of busyBits: a reader or
// writer leaving a handle whose close waits for it (the leaving wakes it).
bool waitLeft(GwServer *gw, const EthHandle *eth, uint32_t busyBits, uint64_t deadline);
// Waits as waitLife, at most ms, until the three threads have ended; also
// after a stop deleted the gateway's timers. True when they have.
bool waitThreadsEnded(GwServer *gw, uint64_t ms);
// The keep-alive thread's pause, cut short when it is told to stop.
void keepAlivePause(GwServer *gw, uint64_t ms);
// The command, lifetime and keep-alive timers of a started gateway.
int createGatewayTimers(GwServer *gw);
void deleteGatewayTimers(GwServer *gw);

int canCloseVxEth(HostHandle *h);

// Deletes a handle's two timers (never waits for a running callback).
void deleteHandleTimers(EthHandle *eth);
// Destroys a handle's conditions and frees its queues.
void releaseHandleQueues(EthHandle *eth);

} // namespace vexo
