// Plug-in frame: gateway lookup, aborts and time-out callbacks, and the
// entry points that live in plugin/ (the gateway's life: life.h).
#pragma once

#include "../datapath/records.h"
#include "life.h"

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
VEXO_EXPORT int32_t canOpenFailureReason(int32_t net, char *text, int32_t size);
VEXO_EXPORT void abortCanXfers(vexo::GwServer *gw, int line, const char *name);
VEXO_EXPORT extern const CanVtable canVtableVxEth;
VEXO_EXPORT extern VornMutex debugPrintfLock;
}

namespace vexo {

// Index of the first record whose net equals net, or -1.
int findGateway(int32_t net);


// Time-out callbacks of the per-handle timers (argument: the HostHandle).
void canTimerRx(int timerId, void *handle);
void canTimerTx(int timerId, void *handle);

// A gateway record at load: zeroed, its locks and conditions created, no
// timer, no socket; and its release at unload, the handles' records with
// it (gateway_table.cpp).
void initGatewayRecord(GwServer *gw);
void releaseGatewayRecord(GwServer *gw);
// The first open's reset of a record whose host has resolved: empty tables
// and ring, the gateway's timers, not connected (gateway_table.cpp).
int startGatewayRecord(GwServer *gw);
// A first open's configuration (gateway_config.cpp): the registry entry of
// the record's own index read again (ENODEV when it now names another net;
// the values read at load stay when there is no registry).
int refreshConfig(GwServer *gw, int index);
// The registry entry of index, as load and refreshConfig read it.
void readRegistryEntry(void *reg, int index, GwConfig *c);
// A host as a dotted IPv4 address into *addr (network order); false when it
// is none.
bool hostAsAddress(const char *host, uint32_t *addr);
// A host name resolved into *addr (VEXO_RESOLVE when it cannot be, or
// resolves to 255.255.255.255). It may take the resolver's time: called
// with no lock held, and safe beside other gateways' resolutions.
int resolveHostName(const char *host, uint32_t *addr);
// The reason of a first open that ended with code, kept for
// canOpenFailureReason (open_reason.cpp): for 384 what the receive thread's
// attempts came to, for 386 the name; none for any other code. Lock held.
void keepOpenReason(GwServer *gw, int code);
// A handle's records as the open makes them (open.cpp): the waits (state,
// conditions), the two time-out timers, the queues of the requested sizes
// (each holds that many messages); and their release (close.cpp).
// initHandleWaits: a new record's (its conditions made, its waits reset);
// resetHandleWaits: each open's, on the slot's record.
void initHandleWaits(EthHandle *eth);
void resetHandleWaits(EthHandle *eth);
int createHandleTimers(HostHandle *h, EthHandle *eth);
int allocHandleQueues(EthHandle *eth, int32_t rxQueueSize, int32_t txQueueSize);
// One queue that holds `requested` messages (1..kQueueMax; less: one).
int allocHandleQueue(int32_t requested, CanMsgT **queue, int32_t *size);


// Returns once every timer callback that may have started before the call
// has returned: of every gateway, or of gw's timer queue only. Must be
// called with no lock held that such a callback takes.
void waitTimerCallbacks();
void waitTimerCallbacks(const GwServer *gw);

// Placement of the gateway's threads (thread_placement.cpp). noteLoadCpus
// keeps the CPU set the process has at load, the default of every thread;
// readPlacement reads the thread_* and timer_* keys of a registry entry;
// startPlacedThread starts one of the gateway's threads as its
// configuration says (-1 with errno); placeTimerQueue gives the gateway its
// own timer queue, or places it again, before its first timer is made (0
// or an errno value); releaseTimerQueue hands it back at unload. A refused
// setting is told once and falls back.
void noteLoadCpus();
void readPlacement(void *reg, int index, GwConfig *c);
int startPlacedThread(GwServer *gw, VornThreadId *id, const char *name, VornThreadFunc fn);
int placeTimerQueue(GwServer *gw);
void releaseTimerQueue(GwServer *gw);


int canCloseVxEth(HostHandle *h);

// Deletes a handle's two timers (never waits for a running callback).
void deleteHandleTimers(EthHandle *eth);
// Frees a handle's queues (a close, a failed open).
void freeHandleQueues(EthHandle *eth);
// Destroys a record's conditions and frees its queues (the unload).
void releaseHandleQueues(EthHandle *eth);

} // namespace vexo
