// Gateway link: socket I/O and framing, the command channel, the receive
// (connection) thread and the keep-alive thread.
#pragma once

#include "../plugin/records.h"

namespace vexo {

// ---- socket I/O (socket_io.cpp) ---------------------------------------------

// One receive of what is there, waiting up to timeoutMs (0: not at all) for
// the first byte. >0 bytes, 0 time-out, -1 failure or peer closed. The wait
// is the socket's receive time-out; *armedMs is the value it was last set
// to (UINT32_MAX: not known), so that it is set only when it changes.
int recvWithTimeout(int sock, void *buf, int size, unsigned timeoutMs, uint32_t *armedMs);

// Sends the whole buffer under the connection's send lock within timeoutMs:
// len when all went out, 0 when nothing could be sent in time, -1 on failure
// or when only part went out; the connection is then shut down at once, so
// nothing follows the broken message. sock -1: gw->sock.
int sendToSocketWithTimeout(GwServer *gw, int sock, const void *buf, int len,
                            int timeoutMs);
// Sends buf only while the connection noted as epoch is still up (see
// GwServer::linkEpoch); same results as sendToSocketWithTimeout.
int sendOnLink(GwServer *gw, uint32_t epoch, const void *buf, int len, int timeoutMs);
// Sends as much of count whole ring frames as the socket takes without
// waiting, on the connection noted as epoch. Answers the frames that left
// the ring: sent whole, or cut, the rest of a cut frame kept in txCarry for
// the next writer of the socket; 0 when nothing went (a full socket, or a
// carry still waits); -1 on a failure or when the link changed.
int sendFramesNoWait(GwServer *gw, uint32_t epoch, const void *frames, int count);

// Tears the connection down if connected; takes lock.
void dropLink(GwServer *gw, const char *name, int line);
// Closes sock if still open (receive thread, or the stop of a gateway whose
// receive thread has ended).
void closeLinkSocket(GwServer *gw);
// Marks (or unmarks) the calling thread as the gateway's receive thread.
void markReceiveThread(GwServer *gw, bool on = true);
bool onReceiveThread(const GwServer *gw);

// ---- message framing (framing.cpp) ------------------------------------------

// One whole message from gw->sock into msg: its length, 0 on a time-out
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

// ---- the stream's reader (stream_reader.cpp) ---------------------------------

// The epoll sets and the kick of the socket reader, lock held: made by a
// first open (on failure the receive thread reads everything), closed by the
// stop sequence once no reader waits on the socket any more.
void openStreamWaits(GwServer *gw);
void closeStreamWaits(GwServer *gw);
// Receive thread, new connection: puts the socket into both sets, the
// reader's first (streamWaits: readers may wait on it). False when it is not
// in the receive thread's set, which then waits on the socket alone.
bool watchStream(GwServer *gw);
// The receive thread's wait for the stream: in rxEp (inSet), or on the
// socket alone. 1 readable, 0 time-out, -1 failure.
int waitStream(GwServer *gw, bool inSet, unsigned timeoutMs);
// The socket reader's wait in its set ep: 1 the socket is readable, 0 a
// kick or a time-out, -1 failure. Drains the kick.
int waitStreamAsReader(int ep, int kick, unsigned timeoutMs);
// Ends the socket reader's wait; lock held.
void kickSocketReader(GwServer *gw);
// streamLock held: one receive at most, then every whole message in the
// read-ahead handled (replies handed over, frames dispatched in batches).
// 1 handled some, 0 nothing whole yet, -1 the stream is broken.
int handleStream(GwServer *gw);
// The socket reader's turn: handles the stream if the connection noted as
// epoch is still up; a broken stream drops the link.
void readStreamFor(GwServer *gw, uint32_t epoch);

// ---- protocol messages (protocol.cpp) ---------------------------------------

// Builds a request header in wire order and copies the payload.
void buildRequest(CmdMsg *msg, uint32_t transId, uint32_t command, int32_t reservedWord,
                  const void *payload, uint32_t length);
// The next transaction id; flag sets bit 31 (handshake commands).
uint32_t newTransactionId(GwServer *gw, int flag);

// ---- command channel (command_channel.cpp) ----------------------------------

constexpr int kCmdAsync = 0;
constexpr int kCmdSync = 1;

int canEthSendCmd(HostHandle *h, uint32_t command, void *buffer, uint32_t length,
                  GwServer *gw, int mode, uint32_t *inOutLength);
void canTimerCmd(int timerId, void *gateway);
int setBaudrate(GwServer *gw, int32_t code, int mode);
// The stream's reader hands a received "CECM" to the waiting command.
void handOverReply(GwServer *gw, const MsgBuffer *msg);

// ---- loss probes (loss_probe.cpp) --------------------------------------------

// The receive thread's state of the probes of one silence. rxSeen: lastRx
// when it last looked; a message that arrived since (whoever read it) ends
// the silence.
struct LossProbe {
    uint32_t waitMs;
    uint64_t rxSeen;
};
void resetLossProbe(LossProbe *p);
// The receive wait: short, growing while probes of one silence go
// unanswered, never above cmdTimeout.
unsigned lossProbeWaitMs(GwServer *gw, LossProbe *p);
// A receive wait ended with nothing: probes if an answer is still owed.
void probeAfterSilence(GwServer *gw, LossProbe *p);
// The reply to a probe (or to a handshake command): not for any waiter.
bool isProbeReply(const MsgBuffer *msg);

// ---- connection manager (connection.cpp) ------------------------------------

// Connect with connectTimeout; the new socket or -1.
int connectGateway(GwServer *gw);
// Handshake after a connect; 0 when done, -1 when a step failed or the
// thread is stopping (*stopping set then).
int runHandshake(GwServer *gw, bool first, bool *stopping);
// Reconnection: empty the ring and every handle's queue indices, end
// waiting writers with 260.
void resetTxPath(GwServer *gw);
int rxThread(void *gateway);

// ---- keep-alive (keepalive.cpp) ---------------------------------------------

int keepAliveThread(void *gateway);

} // namespace vexo
