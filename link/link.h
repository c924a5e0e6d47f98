// Gateway link: socket I/O and framing, the command channel, the receive
// (connection) thread and the keep-alive thread.
#pragma once

#include "../datapath/records.h"

namespace vexo {

// ---- the stream (stream.cpp) --------------------------------------------------
// The socket's one owner: only the gateway's own threads read and write it
// (the receive thread reads every byte; the transmit thread sends what
// application threads hand over; the receive thread sends window refills
// that need no wait).

// Sends the whole buffer under the connection's send lock within timeoutMs:
// len when all went out, 0 when nothing could be sent in time, -1 on failure
// or when only part went out; the connection is then shut down at once, so
// nothing follows the broken message. sock -1: gw->link.sock.
// answered: the gateway will answer what is sent (a command, a frame it
// confirms), which makes an answer owed (loss_probe.cpp).
int sendToSocketWithTimeout(GwServer *gw, int sock, const void *buf, int len,
                            int timeoutMs, bool answered = true);
// Sends buf, one whole message, only while the connection noted as epoch
// is still up (see GwServer::linkEpoch), waiting for room with no lock held
// while the socket makes progress, at most timeoutMs without any: len when
// it went (its rest may still be in the carry), 0 when nothing could go in
// time (a stall), -1 on a failure or when the link changed. len 0: only the
// carry, 1 once it is out, 0 after a stall. The transmit thread's (and the loss probe's)
// sends.
int sendOnLink(GwServer *gw, uint32_t epoch, const void *buf, int len, int timeoutMs,
               bool answered = true);
// The same for count whole ring frames, which may go in part: the frames
// that left (sent whole, or cut with the rest in the carry; fewer than count
// after a stall), or -1.
int sendFramesOnLink(GwServer *gw, uint32_t epoch, const void *frames, int count, int timeoutMs,
                     bool answered = true);
// As much of count whole ring frames as the socket takes without waiting
// (the carry first), on the connection noted as epoch: the frames that left
// the ring, 0 when nothing went (a full socket, or a carry that still
// waits); -1 on a failure or when the link changed.
int sendFramesNoWait(GwServer *gw, uint32_t epoch, const void *frames, int count,
                     bool answered = true);

// Tears the connection down if connected, resetting it at once unless the
// gateway is being stopped; takes lock.
void dropLink(GwServer *gw, const char *name, int line);
// dropLink while the connection noted as epoch is the current one.
void dropLinkOf(GwServer *gw, uint32_t epoch, const char *name, int line);
// The receive thread's turn: one receive, waiting up to waitMs for the
// first byte, then every whole message of the read-ahead handled: replies
// handed to their commands, frames dispatched in batches (their waiters
// signalled and their refills sent after each batch). 1 handled some, 0
// nothing whole yet, -1 the stream is broken or the peer closed.
int streamReadTurn(GwServer *gw, unsigned waitMs);
// The held readers' deadline timer (hold_timer.cpp), the receive thread's
// alone, no lock held. armHoldTimer: the timer goes off at due (the
// earliest deadline held, nanoseconds of nowNs) unless it is armed for no
// later already; 0 holds nothing. expireHeldReaders: every held reader due
// at now is woken, the timer armed for the next. holdTimerArmed: an expiry
// is on its way, so the turn polls the socket and the timer together
// (waitSocketOrHold: bit 1 the socket is ready, bit 2 the timer expired,
// -1 a failure). closeHoldTimer: at the thread's end.
void armHoldTimer(GwServer *gw, uint64_t due);
void expireHeldReaders(GwServer *gw, uint64_t now);
bool holdTimerArmed(const GwServer *gw);
int waitSocketOrHold(GwServer *gw);
void closeHoldTimer(GwServer *gw);
// Closes sock if still open (receive thread, or the stop of a gateway whose
// receive thread has ended).
void closeLinkSocket(GwServer *gw);
// Marks (or unmarks) the calling thread as the gateway's receive thread.
void markReceiveThread(GwServer *gw, bool on = true);
bool onReceiveThread(const GwServer *gw);

// ---- the reading side: receive and framing (framing.cpp) ---------------------

// One receive of what is there, waiting up to timeoutMs (0: not at all) for
// the first byte. >0 bytes, 0 time-out, -1 failure or peer closed. The wait
// is the socket's receive time-out; *armedMs is the value it was last set
// to (UINT32_MAX: not known), so that it is set only when it changes.
int recvWithTimeout(int sock, void *buf, int size, unsigned timeoutMs, uint32_t *armedMs);

// One whole message from gw->link.sock into msg: its length, 0 on a time-out
// (bytes of a partial message are kept for the next call), negative when the
// stream is broken or the peer closed.
int recvMessage(GwServer *gw, MsgBuffer *msg, unsigned timeoutMs);
// True when a whole message waits in the read-ahead buffer, so the next
// recvMessage needs no system call.
bool messageBuffered(const GwServer *gw);
// True when the buffered bytes cannot begin a message (an unknown kind, or
// a reply longer than any): the stream is broken.
bool streamBroken(const GwServer *gw);
// Forget buffered bytes; called at every new connection.
void resetReadAhead(GwServer *gw);
// msg in wire order. 24 + payload length, or -1 (result word set to ~0).
int sendCmdMessage(GwServer *gw, CmdMsg *msg);

// ---- protocol messages (protocol.cpp) ---------------------------------------

// Builds a request header in wire order and copies the payload.
void buildRequest(CmdMsg *msg, uint32_t transId, uint32_t command, int32_t reservedWord,
                  const void *payload, uint32_t length);
// The next transaction id; flag sets bit 31 (handshake commands).
uint32_t newTransactionId(GwServer *gw, int flag);

// ---- command channel (command_channel.cpp) ----------------------------------

constexpr int kCmdAsync = 0;
constexpr int kCmdSync = 1;

enum CmdState : int {
    kCmdQueued = 1, // in the list, the request not yet taken by the transmit thread
    kCmdSent,       // request on its way or sent; the reply is awaited
    kCmdReplied,    // reply copied into the record
    kCmdExpired,    // no reply within cmdTimeout
    kCmdUnsent,     // the request could not be sent (link gone or broken)
    kCmdStopped,    // the gateway is being stopped
};

// One asynchronous command from its request to its reply, on its caller's
// side (the stack, or a walk's window).
struct CmdWait {
    CmdWait *next;
    int state;
    uint32_t transId; // as on the wire
    uint32_t epoch;   // the connection the request is meant for
    int32_t timer;
    int expiring;     // its time-out is giving the link up; no reply ends it now
    int length;       // of the request
    VornCond cond;
    MsgBuffer request;
    MsgBuffer reply;
};

// An asynchronous command in two halves, so that one caller may keep
// several in flight (a walk of identifiers): the begin queues the request
// for the connection noted as epoch (which the caller found connected,
// under lock) and arms its time-out; VEXO_OK, or the result when nothing
// was queued. The end waits for the reply, or the time-out, and answers
// the command's result as canEthSendCmd does. Every begun command must be
// ended, in any order; cancellation must be held off in between.
// The commands a walk of identifiers keeps in flight: the range change of
// control/id_change.cpp and the replay of a reconnection (id_replay.cpp).
// Enough to cover a round trip of a few milliseconds at the rate the
// gateway answers; few enough that a burst of them never fills the socket.
constexpr int kIdWalkWindow = 16;
int beginAsyncCmd(GwServer *gw, CmdWait *w, uint32_t epoch, uint32_t command,
                  const void *buffer, uint32_t length);
int endAsyncCmd(HostHandle *h, GwServer *gw, CmdWait *w, uint32_t command, void *buffer,
                uint32_t length, uint32_t *inOutLength);

int canEthSendCmd(HostHandle *h, uint32_t command, void *buffer, uint32_t length,
                  GwServer *gw, int mode, uint32_t *inOutLength);
// The callback of each asynchronous command's own timer.
void canTimerCmd(int timerId, void *gateway);
int setBaudrate(GwServer *gw, int32_t code, int mode);
// The receive thread hands a received "CECM" to the command waiting for its
// transaction id; one nobody waits for is dropped.
void handOverReply(GwServer *gw, const MsgBuffer *msg);
// The transmit thread's side: copies the oldest request not yet sent into
// out (its length, 0 when none waits) and marks it sent; a request that
// could not be sent ends its command (commandUnsent).
int takeQueuedCommand(GwServer *gw, MsgBuffer *out, uint32_t *transId, uint32_t *epoch);
void commandUnsent(GwServer *gw, uint32_t transId);
// True while a sent request awaits its reply.
bool commandAwaited(GwServer *gw);
// The stop sequence: every waiting command ends (385, or 276 for a closed
// handle). May be called with lock held.
void endCommandWaits(GwServer *gw);

// ---- loss probes (loss_probe.cpp) --------------------------------------------

// The receive thread's state of the probes of one silence. rxSeen: lastRx
// when it last looked; a message that arrived since (whoever read it) ends
// the silence.
struct LossProbe {
    uint32_t waitMs;
    uint64_t rxSeen;
    // The owed send a round trip is timed from (0: none), and the smoothed
    // round trip of the gateway's answers, which times the first probe.
    uint64_t owedSince;
    uint64_t srttNs;
};
void resetLossProbe(LossProbe *p);
// The receive wait: twice the smoothed round trip (at least 10 ms) while an
// answer is owed, growing while probes of one silence go unanswered, never
// above cmdTimeout.
unsigned lossProbeWaitMs(GwServer *gw, LossProbe *p);
// A receive wait ended with nothing: has the transmit thread probe if an
// answer is still owed.
void probeAfterSilence(GwServer *gw, LossProbe *p);
// The transmit thread's send of a probe (unless unsent bytes wait anyway).
void sendLossProbe(GwServer *gw);
// The reply to a probe (or to a handshake command): not for any waiter.
bool isProbeReply(const MsgBuffer *msg);

// ---- identifier replay (id_replay.cpp) ---------------------------------------

// A reconnection's last handshake step: every identifier the table lists
// told to the new connection, then every change made meanwhile, with at
// most kIdWalkWindow commands in flight and the frames that arrive
// dispatched; it ends by marking the link connected (markConnected) in the
// same hold of lock that finds no change left. 0 connected; -1 when the
// stream broke, an answer was overdue or the thread is stopping
// (*stopping set then).
int replayIds(GwServer *gw, bool *stopping);
// The read turn's hand-over: true when msg answers a command of the
// running replay (taken then).
bool takeReplayReply(GwServer *gw, const MsgBuffer *msg);

// ---- connection manager (connection.cpp) ------------------------------------

// Connect within connectTimeout; the new socket, or -1 with errno telling
// why (ETIMEDOUT: no answer). With freshAfterMs, a socket whose connect has
// had no answer for that long gives way to a fresh one.
int connectGateway(GwServer *gw, uint64_t freshAfterMs);
// Before the first handshake: the end of the attempt in progress, and how
// (kept if the attempt has ended already); a gateway that failed a command
// of the handshake with a result of its own ends it so.
void endAttempt(GwServer *gw, OpenReason how);
void noteHandshakeResult(GwServer *gw, uint32_t command, int result);
// The end of a successful connect: fd, connected and blocking, becomes the
// link's socket (sock, sockOpen), with nothing carried or read ahead from
// an earlier stream, and the link counts as up (linkUp).
void adoptSocket(GwServer *gw, int fd);
// The end of a successful handshake: the gateway is connected (senders may
// go again: txFailed cleared), the receive thread's state says so, a first
// open waiting for it wakes, and the transmit thread sends what waited for
// a link. Takes sendLock, then lock.
void markConnected(GwServer *gw);
// Handshake after a connect; 0 when done and the link marked connected,
// -1 when a step failed or the thread is stopping (*stopping set then).
int runHandshake(GwServer *gw, bool first, bool *stopping);
// Reconnection: empty the ring and every handle's queue indices, end
// waiting writers with 260.
void resetTxPath(GwServer *gw);
int rxThread(void *gateway);

// ---- transmit thread (tx_thread.cpp) ----------------------------------------

// The receive thread's send of the ring after a batch pushed frames: as far
// as the socket takes them without waiting; the rest is the transmit
// thread's, which is woken for it. lock not held.
void sendRingNow(GwServer *gw);
// lock held, by a sender whose run made room in the ring: pushes what writes
// left queued for a full ring (TxRing::blocked), until the ring is full
// again.
void pushBlockedWrites(GwServer *gw);
// Every queued command request, oldest first. One that cannot go out whole
// within the command time-out ends its command and the link.
void sendQueuedCommands(GwServer *gw);
int txThread(void *gateway);

// ---- thread lifetime (thread_life.cpp) ----------------------------------------

// The threads' lifetime (thread_life.cpp; wakeLife is at the record,
// datapath/records.h). waitLife: lock held exactly once by the caller,
// released while waiting; waits until done() holds or, with a deadline
// (nowNs), until it has passed: false then.
bool waitLife(GwServer *gw, uint64_t deadline, bool (*done)(const GwServer *));
// The last act of a gateway thread, which it makes as
// `return threadEnded(gw, &gw->life.rx);` with lock held exactly once: the
// thread is stopped, not up and not live, and lock is released
// (thread_life.cpp).
int threadEnded(GwServer *gw, GwThread *t);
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

// ---- keep-alive (keepalive.cpp) ---------------------------------------------

int keepAliveThread(void *gateway);

} // namespace vexo
