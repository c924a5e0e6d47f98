// Private records of the plug-in: the gateway record, the per-handle record
// and the protocol messages. Locking rules are written at each field group.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "checks.h"
#include "protocol_constants.h"
#include "rx_queue.h"
#include "tx_ring.h"
#include "../platform/vorn.h"
#include "../api/can_api.h"

namespace vexo {

constexpr int kGateways = 20;
constexpr int kHandleSlots = 512;
constexpr int kQueueMax = 16384;
constexpr int kWindow = 16;
constexpr uint64_t kMs = 1000000ull;
constexpr uint32_t kRxAheadSize = 64 * 1024;

// Slots of a queue asked to hold `requested` messages (1..kQueueMax; less:
// one): one more than it holds, so that head == tail is empty.
inline int32_t queueSlotsFor(int32_t requested) {
    return requested < 1 ? 2 : (requested > kQueueMax ? kQueueMax : requested) + 1;
}

// Flags that threads read without a lock go through these, so that every
// access is one whole-word atomic operation.
template <class T> inline T atomicLoad(const T &v) {
    return std::atomic_ref<T>(const_cast<T &>(v)).load();
}
template <class T> inline void atomicStore(T &v, T x) {
    std::atomic_ref<T>(v).store(x);
}
inline void atomicOr(uint32_t &v, uint32_t bits) {
    std::atomic_ref<uint32_t>(v).fetch_or(bits);
}
inline void atomicAnd(uint32_t &v, uint32_t bits) {
    std::atomic_ref<uint32_t>(v).fetch_and(bits);
}

inline uint64_t nowNs() {
    uint64_t t = 0;
    vornTimeGet(&t);
    return t;
}
// Time-outs arrive in milliseconds; huge ones saturate rather than wrap
// into "no limit" or a negative wait.
inline uint64_t msToNs(uint64_t ms) { return ms > UINT64_MAX / kMs ? UINT64_MAX : ms * kMs; }
// A millisecond count for poll and for the socket sends' int time-outs.
inline int clampMs(uint64_t ms) { return ms > uint64_t(INT32_MAX) ? INT32_MAX : int(ms); }
inline void pauseMs(uint64_t ms) {
    uint64_t ns = ms * kMs;
    vornSleep(&ns);
}
// Big-endian helpers for the wire.
inline uint16_t getBe16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t getBe32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t getBe64(const uint8_t *p) {
    return uint64_t(getBe32(p)) << 32 | getBe32(p + 4);
}
inline void putBe16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void putBe32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void putBe64(uint8_t *p, uint64_t v) { putBe32(p, uint32_t(v >> 32)); putBe32(p + 4, uint32_t(v)); }

// Command and reply message. Header words are kept in wire order while a
// request is built and sent.
struct CmdMsg {
    uint32_t magic;
    uint32_t transId;
    uint32_t command;
    uint32_t reserved;
    uint32_t length;
    uint32_t result;
    uint8_t payload[VEXO_CMD_MAX_PAYLOAD];
};
static_assert(sizeof(CmdMsg) == VEXO_MSG_BUFFER_SIZE);
static_assert(offsetof(CmdMsg, payload) == VEXO_CMD_HEADER_SIZE);

// One received message. After recvMessage word 0 holds the magic in host
// order; for "CECM" the command, reserved and length words are in host
// order while transId and result stay in wire order; for "CRXM" only the
// word at bytes 4..7 is converted.
union MsgBuffer {
    uint8_t bytes[VEXO_MSG_BUFFER_SIZE];
    uint32_t words[VEXO_MSG_BUFFER_SIZE / 4];
    CmdMsg cmd;
};
static_assert(sizeof(MsgBuffer) == 1048);

// Byte offsets of the 36-byte frames.
namespace rxf {
constexpr int kKind = 8, kId = 10, kLen = 12, kData = 14, kHandle = 22, kLost = 22,
              kIdLow = 24, kEvent = 25, kTime = 28;
}
namespace txf {
constexpr int kId32 = 4, kKind = 8, kReserved = 9, kId = 10, kLen = 12, kData = 14,
              kHandle = 22, kIdLow = 24, kHandle64 = 26;
}

struct RxFrame {
    uint8_t bytes[VEXO_FRAME_SIZE];
};
static_assert(sizeof(RxFrame) == 36);

// state bits of EthHandle
constexpr uint32_t kTxAborted = 0x0002;
constexpr uint32_t kRxAborted = 0x0004;
constexpr uint32_t kWriteBusy = 0x1000;
constexpr uint32_t kWriterWaits = 0x2000;
constexpr uint32_t kReadBusy = 0x4000;
constexpr uint32_t kReaderWaits = 0x8000;
// rxTimerFlags bits
constexpr uint32_t kRxDelivered = 0x1;
constexpr uint32_t kRxTimerFired = 0x4;

// Transmit queue entries use their otherwise unused timestamp word to note
// how far they got; it never goes on the wire (datapath/tx_queue.h).
constexpr uint64_t kTxEntryQueued = 0;
constexpr uint64_t kTxEntryAwaited = 1; // pushed, confirmation expected
constexpr uint64_t kTxEntryDone = 2;    // pushed, never confirmed

// A handle's transmit queue and its window (datapath/tx_queue.h has the
// invariants): moved only by the transmit queue's operations.
struct TxQueue {
    CanMsgT *msgs;
    int32_t size;
    int32_t head; // next free entry
    int32_t ack;  // oldest entry not confirmed
    int32_t next; // next entry to push into the ring
    // Entries pushed and awaiting a confirmation.
    int32_t inFlight;
};

// The plug-in's record of one handle. Every field is guarded by the
// gateway lock, except idCount (whole-word atomic, changed under
// filterLock).
struct EthHandle {
    int32_t gw; // index in canEthGwSvr
    int32_t slot;
    uint32_t mode;
    uint32_t state; // the state bits above (kTxAborted ...)
    int32_t idCount;
    // The receive side: its queue, its blocking read's wait.
    RxQueue rxq;
    VornCond rxCond;
    int32_t rxTimer;
    uint64_t rxTimeout;
    int32_t rxResult;
    uint32_t rxTimerFlags;
    // The transmit side: its queue and window, its blocking write's wait.
    TxQueue txq;
    VornCond txCond;
    int32_t txTimer;
    uint64_t txTimeout;
    int32_t txResult;
    int32_t txTimerArmed;
    // When the current blocking read's and write's time-outs are due
    // (nowNs). A waiter leaves its timer armed when it is done; an expiry
    // that comes before the current wait's deadline belongs to an earlier
    // wait and is ignored (plugin/aborts.cpp).
    uint64_t rxDeadline;
    uint64_t txDeadline;
    // Receive coalescing (datapath/rx_hold.cpp), after the fields the
    // dispatch touches for every frame: a blocking read that finds its queue
    // empty waits for rxWant messages (at most rxHoldFrames, at most what
    // the read has room for; 0 or 1: the first one wakes it), or for
    // rxHoldNs after the first one arrived. rxHeldAt: 1 + the handle's place
    // in the gateway's held list while it is held there, else 0; rxHeldDue:
    // when its wait ends at the latest.
    uint32_t rxHoldFrames;
    int32_t rxWant;
    uint64_t rxHoldNs;
    int32_t rxHeldAt;
    uint64_t rxHeldDue;
    // 1 while the blocking write spins for its confirmation (with lock
    // released, datapath/spin_wait.h) instead of sleeping: whoever ends
    // the wait then clears it, under lock, and rings no condition. Read by
    // the spinner atomically.
    int32_t txSpinning;
};

// The life of a gateway (plugin/life.cpp makes every transition, under
// lock; threads and waiters read the state under lock).
//   Idle ---prepare---> Ready ---start---> Starting ---> Running
//     ^                  |                   | (failed)     |
//     +--- Stopping <----+-------------------+--------------+
// A host name is resolved on the way, with lock released:
//   Idle ---> Resolving ---> Ready, or back to Idle when it does not resolve
// (a failed open that prepared but took no slot leaves it Ready).
enum class GwState : int32_t {
    Idle,     // no thread, no gateway timer: a first open reads the configuration again
    Resolving, // a first open resolves the host name, lock released
    Ready,    // host resolved, tables and ring reset, the gateway's timers made
    Starting, // a first open starts the threads; lock is released while it waits
    Running,  // the three threads run (whether the link is up or not)
    Stopping, // a last close, a failed first open or the unload ends the threads
};

// What a gateway thread is told; stored under lock, read atomically.
enum class ThreadRun : int32_t {
    Stopped,   // not running: before its start, after its end
    Run,       // from its start until the stop sequence asks it to end
    StopAsked, // the stop sequence asked it to end
};

// One of the gateway's three threads (receive, transmit, keep-alive).
struct GwThread {
    VornThreadId id;
    ThreadRun run;
    // 1 once the thread reported that it runs (the receive thread: once its
    // first handshake completed), 0 before its start and after its end.
    // Stored under lock, read atomically.
    int32_t up;
    // 1 from its creation (set by the start, under lock, before the thread
    // exists) until its very last act, which stores 0 under lock and
    // releases lock (threadEnded): what counts for the stop sequence,
    // whether the thread has run yet or not. Read under lock.
    int32_t live;
};

// Why a first open could not bring its gateway up; plugin/open_reason.cpp
// words it.
enum class OpenWhy : int32_t {
    None,
    Unresolved,      // the host name did not resolve
    NoAnswer,        // no answer to the connect
    Refused,         // the connect was refused
    ConnectError,    // the connect failed otherwise (error: its errno)
    NoHandshake,     // connected, no answer to the handshake
    HandshakeFailed, // connected, the gateway failed command `command` with `result`
    ThreadStart,     // a thread of the gateway did not start
};

struct OpenReason {
    OpenWhy why;
    int32_t error;     // ConnectError: the errno
    uint32_t command;  // HandshakeFailed: the command the gateway failed
    int32_t result;    // HandshakeFailed: its result word
    uint32_t waitedMs; // the connect time-out that ran out
};

struct GwAttempts {
    OpenWhy now;       // what the attempt in progress waits for (None: between attempts)
    uint64_t since;    // since when
    OpenReason ended;  // how the last attempt ended (None: none has yet)
};

// The gateway's life record. Guarded by lock; state is also read
// atomically. Whoever changes state, a thread's run, up or live, wakes
// every thread waiting on cond (waiters of them), with lock held: a first
// open waits for the handshake, a stop for the threads' end, the keep-alive
// thread for its next probe, a close for a reader or writer to leave.
struct GwLife {
    GwState state;
    GwThread rx, tx, ka;
    VornCond cond; // from load to unload
    int waiters;
    // timer ends the wait of a first open or a stop sequence at its
    // deadline, kaTimer the keep-alive thread's pause; both from Ready to
    // the end of the stop.
    int32_t timer;
    int32_t kaTimer;
    // Set by a stop that ended while a thread still lived (it outwaited the
    // stop's 20 s): the gateway stays Stopping, so no open can start a
    // second set of threads beside it, and the last thread's end makes it
    // Idle. Under lock.
    int idleAtEnd;
    // The timer queue that runs every timer of this gateway, so that no
    // callback of it waits behind another gateway's; made by the first
    // first open and kept to the unload (placed again by each first open),
    // -1 without one (a platform library without queues: the default
    // queue). Written under lock before any timer of the gateway exists.
    int32_t timerQueue;
    // Guards attempts and lastOpen, from load to unload; a leaf. Not lock:
    // the reason is asked for while a first open holds or waits for lock.
    VornMutex reasonLock;
    // The receive thread's attempts before its first handshake, from which
    // a first open that gives up at its deadline takes its reason. Written
    // by the receive thread, read by the open and canOpenFailureReason.
    GwAttempts attempts;
    // The reason of the last first open of this gateway that failed for
    // want of its gateway (why None after one that succeeded).
    OpenReason lastOpen;
};

inline bool mayRun(const GwThread &t) { return atomicLoad(t.run) == ThreadRun::Run; }

// A waiting asynchronous command (link/command_channel.cpp), and the
// identifier replay of a reconnection (link/id_replay.cpp).
struct CmdWait;
struct IdReplay;

// How a thread of the gateway runs: a policy of ThreadAttr's flags
// (VORN_THREAD_NORMAL, _FIFO, _RR), its real-time priority (1..99; 0 with
// the normal policy) and its CPUs (all zero: the CPU set at load).
struct GwPlacement {
    uint32_t policy;
    uint32_t priority;
    VornCpuSet cpus;
};

// The gateway's configuration: read from the registry at load, again by a
// first open (Idle), under lock. The time-outs are read without a lock,
// atomically.
struct GwConfig {
    int32_t net; // 0: the record is not configured
    char host[256];
    uint32_t ipAddr;
    uint16_t port;
    uint32_t cmdTimeout;
    uint32_t connectTimeout;
    uint32_t keepAlive;
    uint32_t linkParam;
    uint32_t noDelay;
    // Defaults of the handles opened on this gateway: their receive
    // coalescing (0 frames: none), and whether their blocking writes spin
    // for their confirmation before they sleep.
    uint32_t rxHoldFrames;
    uint32_t rxHoldUs;
    uint32_t txSpin;
    // Set once the host name resolved; the address itself may be anything,
    // 0.0.0.0 included.
    int hostResolved;
    // Where the gateway's three threads run, and its timer thread
    // (plugin/thread_placement.cpp).
    GwPlacement threads;
    GwPlacement timer;
};

// The connection (link/connection.cpp connects, link/stream.cpp drops).
// connected, linkUp and txFailed are read without a lock, atomically;
// connected is stored under sendLock, the rest under lock.
struct GwLink {
    int sock;
    // 1 while sock is open. Only the receive thread closes it (others shut
    // it down), so no thread can read or write a reused descriptor.
    int sockOpen;
    // Senders polling sock with sendLock released (a wait for room), and a
    // descriptor whose close waits for them (closeDeferred 1): the last
    // poller out closes it, so a number polled is never reused meanwhile.
    // Under sendLock.
    int pollers;
    int closeDeferred;
    int deferredSock;
    int connected;
    int linkUp;
    // A send failed on this connection: nothing more is sent on it.
    int txFailed;
    // 1 while a reconnection's identifier replay runs (link/id_replay.cpp,
    // under lock): the frames it brings are queued, and reads answer that
    // the gateway is not connected until it is done, so the link does not
    // seem back before commands and writes may go again.
    int replaying;
    uint64_t downSince;
    // The socket of a connect in progress (connecting 1): the receive
    // thread's alone; the stop may only shut it down, under sendLock.
    int connectSock;
    int connecting;
    // Counts connections: changed under lock and sendLock at every teardown
    // and new connection. A sender that noted it before releasing lock sends
    // only while it is unchanged, so nothing of an old connection reaches a
    // new one (or a reused descriptor number).
    uint32_t linkEpoch;
};

// The stream's two sides (link/stream.cpp, link/framing.cpp). Writing:
// every writer of the socket (the transmit thread, the receive thread's
// handshake, refills and teardown, the stop sequence) holds sendLock around
// one whole message or run of frames, so bytes of two writers never
// interleave; only the gateway's own threads and the stop take it, last.
// Reading: the receive thread's alone, no lock.
//
// Layout: the reading side's indices share one cache line, and the
// read-ahead starts on a line of its own, wherever the record lands in
// GwServer. A field added in front of them must not move them off their
// lines (the flood receive rate lost 30 % once it did): the static_asserts
// below hold them in place.
struct alignas(64) GwStream {
    VornMutex sendLock; // from load to unload
    // The unsent rest of a message (a ring frame, a command) that a send
    // which may not wait left cut, at txCarry + txCarryOff: it goes out
    // before any other byte on the stream, by whichever writer of the socket
    // comes next (the transmit thread is woken for it). Guarded by sendLock;
    // txCarryLen is also read without it, atomically.
    int txCarryLen;
    int txCarryOff;
    uint8_t txCarry[VEXO_MSG_BUFFER_SIZE];
    // The receive thread's own identity (pthread_self) while it runs; it is
    // kept here rather than in thread-local storage, which a library loaded
    // at run time pays for with allocations.
    unsigned long rxSelf;
    // The receive thread's message buffer.
    alignas(64) MsgBuffer rxMsg;
    // The identifier replay running on the receive thread, or null: its
    // read turns hand the replay's replies to it (link/id_replay.cpp).
    IdReplay *replay;
    // Receive read-ahead: one receive call yields many messages.
    // rxStampDue: lastRx is stamped by the first whole message after each
    // receive call.
    alignas(64) uint32_t rxAheadStart;
    uint32_t rxAheadEnd;
    int rxStampDue;
    // The receive time-out the socket holds (SO_RCVTIMEO), UINT32_MAX when
    // not known.
    uint32_t rxWaitMs;
    alignas(64) uint8_t rxAhead[kRxAheadSize];
};
static_assert(offsetof(GwStream, rxAheadStart) % 64 == 0);
static_assert(offsetof(GwStream, rxWaitMs) / 64 == offsetof(GwStream, rxAheadStart) / 64);
static_assert(offsetof(GwStream, rxAhead) % 64 == 0);
static_assert(offsetof(GwStream, rxMsg) % 64 == 0);

// The command channel (link/command_channel.cpp).
struct GwCommands {
    // The asynchronous commands waiting for their replies, oldest first.
    // Guarded by replyLock, a leaf lock.
    VornMutex replyLock;
    CmdWait *cmdWaits;
    // The last transaction id handed out; under transLock, a leaf lock.
    int32_t transId;
    VornMutex transLock;
};

// When the link last carried something, for the keep-alive and the loss
// probes. Under timeLock, a leaf lock.
struct GwTimes {
    VornMutex timeLock;
    uint64_t lastTx;
    uint64_t lastRx;
    // The start of the last send the gateway will answer (a command, a frame
    // it confirms).
    uint64_t lastOwedTx;
    // The smoothed round trip of the gateway's answers (loss_probe.cpp), 0
    // until measured: what bounds the spins (datapath/spin_wait.h). Stored
    // by the receive thread, read without a lock, atomically.
    uint64_t srttNs;
};

// What the gateway told about itself in the handshake (and the bit rate
// since). Written by the receive thread, read without a lock, atomically.
struct GwPeer {
    int32_t baudrate;
    int32_t reservedWord;
    int32_t handleTag;
    uint16_t features;
};

// The identifier filter (datapath/id_filter.cpp): the table is changed
// under lock in whole words and read by the dispatch under lock;
// filterLock serialises the changes with their commands (control/).
struct GwFilter {
    int32_t idFilter[VEXO_ID_ENTRIES][VEXO_ID_LIST_WORDS];
    VornMutex filterLock;
    // One bit per entry whose list changed since the receive thread last
    // cleared them (under lock): a reconnection's identifier replay clears
    // them all before it reads the table, and tells the gateway about every
    // entry marked again before the link counts as connected, so a change
    // made while the replay ran is not lost behind it.
    uint64_t changed[(VEXO_ID_ENTRIES + 63) / 64];
};

// While the receive thread dispatches a batch of buffered frames under one
// hold of lock, the readers and writers it ends are only noted here and
// signalled once, at the end of the batch, with lock released
// (datapath/rx_batch.cpp). Guarded by lock.
struct GwBatch {
    int wakeDeferred;
    int wakeCount;
    VornCond *wakeList[2 * kHandleSlots];
};

// The receive readers held for coalescing (datapath/rx_hold.cpp): a
// reader that waits for more than one message, and has some but not yet
// all, is listed here until its count is reached or its deadline passes.
// The list and due are guarded by lock and change only under it; the
// deadline timer is the receive thread's alone: one timer descriptor,
// armed once per period and polled with the socket (link/hold_timer.cpp).
struct GwHold {
    int32_t count;
    EthHandle *held[kHandleSlots];
    // The earliest deadline of the listed readers, 0 when none is listed; a
    // deadline dropped with its reader may linger here until the next
    // expiry looks (an early expiry finds nothing due and changes nothing).
    uint64_t due;
    // The receive thread's: its timer descriptor (-1 until first needed),
    // and what the timer is armed for (0: not armed, or expired).
    int timerFd;
    uint64_t armedFor;
};

// The transmit thread's work (link/tx_thread.cpp): what wakes it and what
// it sends besides the ring. Guarded by lock, except txCmd (its own).
struct GwTxWork {
    // The doorbell: bit 0 set (noteTxWork) when something is for the thread.
    uint32_t txKick;
    VornCond txCond;
    // 1 while the thread sleeps on txCond (set and cleared by it under
    // lock; read atomically): only then does a hand-over signal it. After
    // its work it first spins on the doorbell for a while.
    int32_t sleeping;
    // Blocking writes spinning for their confirmation now: while any does,
    // the receive thread polls the socket rather than sleeping in its
    // receive. Atomic.
    int32_t spinners;
    // How long blocking writes waited for their confirmations, smoothed (an
    // eighth of each new wait), 0 before the first: a spin is tried only
    // while it would usually end the wait. Stored under lock, read
    // atomically.
    uint64_t confirmNs;
    // A loss probe is to be sent (the receive thread asks, the transmit
    // thread sends).
    int probeDue;
    // The transmit thread's copy of the request it sends.
    MsgBuffer txCmd;
};

// One gateway: one record per concern, each with its lock rule. lock is
// the gateway's lock (handles, their queues and state bits, the ring, the
// life record, the batch); the lock order is filterLock, lock, sendLock,
// then the leaves (replyLock, transLock, timeLock).
struct GwServer {
    GwConfig config;
    GwLink link;
    VornMutex lock;
    // The open handles by slot, and how many; under lock.
    HostHandle *handles[kHandleSlots];
    int32_t openCount;
    // Each slot's handle record, made by the slot's first open and kept
    // (with its conditions) until the unload; under lock. A record's gw and
    // slot never change, so an entry point that checked a handle without
    // lock may read them even if a close completes meanwhile: it then takes
    // this gateway's lock and finds the handle closed.
    EthHandle *records[kHandleSlots];
    GwFilter filter;
    GwCommands cmd;
    GwTimes times;
    GwPeer peer;
    GwTxWork txw;
    // The transmit ring and its sender: from the handles' queues to the
    // socket (datapath/tx_ring.h); under lock.
    TxRing ring;
    // txFlushDue: frames were pushed during a batch; the receive thread
    // sends them once lock is released. Guarded by lock.
    int txFlushDue;
    // The gateway's life: its state, its threads, the waits for them.
    GwLife life;
    GwBatch batch;
    GwHold hold;
    GwStream stream;
};

extern GwServer canEthGwSvr[kGateways];

extern "C" int vornTimerCreateOn(int queue, VornTimerCallback cb, void *arg) __attribute__((weak));

// A timer of gw, on the gateway's own timer queue: the id, or -1.
inline int32_t createTimer(const GwServer *gw, VornTimerCallback cb, void *arg) {
    int32_t queue = atomicLoad(gw->life.timerQueue);
    if (queue >= 0 && vornTimerCreateOn)
        return vornTimerCreateOn(queue, cb, arg);
    return vornTimerCreate(cb, arg);
}

// Arms a one-shot timer of gw to expire after ns (0 disarms); -1, no timer,
// is passed over. Never with lock or replyLock held: the timer callbacks
// take them (the rule at vornTimerSet).
inline void armTimer(const GwServer *gw, int32_t timer, uint64_t ns) {
    VEXO_CHECK_NOT_HELD(gw->lock);
    VEXO_CHECK_NOT_HELD(gw->cmd.replyLock);
    if (timer < 0)
        return;
    VornTimerSpec spec = {ns, 0};
    vornTimerSet(timer, 0, &spec, nullptr);
}

// Wakes every thread waiting on the life record's condition, lock held:
// after a change of the state or of a thread's flags, or a reader or writer
// leaving a handle that a close has invalidated.
inline void wakeLife(GwServer *gw) {
    VEXO_CHECK_HELD(gw->lock);
    // One signal wakes one waiter; there is no broadcast.
    for (int i = 0; i < gw->life.waiters; ++i)
        vornCondSignal(&gw->life.cond);
}

// The one way from a handle to its gateway record.
inline EthHandle *ethOf(HostHandle *h) { return static_cast<EthHandle *>(h->priv); }
inline GwServer *gatewayOf(const EthHandle *eth) { return &canEthGwSvr[eth->gw]; }
inline GwServer *gatewayOf(HostHandle *h) { return gatewayOf(ethOf(h)); }
// A failed open leaves the host's magic in place but no record behind it.
inline bool handleValid(const HostHandle *h) {
    return h && atomicLoad(h->magic) == VEXO_HANDLE_MAGIC && atomicLoad(h->priv) != nullptr;
}

// Scoped hold of a platform mutex.
class Hold {
  public:
    explicit Hold(VornMutex &m) : m_(&m) { vornMutexLock(m_); }
    ~Hold() { if (m_) vornMutexUnlock(m_); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
  private:
    VornMutex *m_;
};

// Holds cancellation off for the rest of a call whose waits are bounded
// (an open, a close, a command) and whose callers may hold locks: a
// cancellation requested meanwhile takes effect at the caller's next
// cancellation point, after the call has returned.
class NoCancel {
  public:
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~NoCancel() { pthread_setcancelstate(old_, nullptr); }
    NoCancel(const NoCancel &) = delete;
    NoCancel &operator=(const NoCancel &) = delete;
  private:
    int old_;
};

} // namespace vexo
