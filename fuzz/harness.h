// What the fuzz targets and the corpus generator share: a gateway record and
// handles set up by hand the way the open does it (no threads, no
// connection), a socket pair standing in for the TCP stream, and the fixed
// sessions whose gateway side the fuzzer plays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "control/control.h"
#include "datapath/datapath.h"
#include "link/link.h"
#include "plugin/plugin.h"

namespace vexo::fuzz {

// Record of the table the targets use; nothing else touches it.
constexpr int kFuzzGw = 5;
// The tag the gateway hands out in every session (command 5 reply 3).
constexpr int kFuzzTag = 3;

// Stops the process with a message: an invariant the fuzzer broke.
[[noreturn]] void fail(const char *what, long a = 0, long b = 0);

// One gateway record, its locks created once per process.
class Rig {
  public:
    Rig();
    GwServer *gw;

    // Fields back to a connected gateway with no handle, tag kFuzzTag.
    void reset();
    // A handle in slot with the given mode and queue sizes (0: no queue).
    HostHandle *open(int slot, uint32_t mode, int rxSize, int txSize);
    // Enters h in the list of entry directly, as VEXO_IOCTL_CHANGE_IDS would after the command.
    void listen(HostHandle *h, int entry);
    // Frees every handle opened since the last reset.
    void closeAll();
    // Checks the queue and window bookkeeping of every handle and the ring.
    void checkInvariants() const;

    // A fresh socket pair as the link: gw->link.sock is one end, the other is
    // returned. Both ends get large buffers so a whole input fits.
    int attachSocketPair();
    void detachSocket();

    const std::vector<HostHandle *> &handles() const { return handles_; }

  private:
    std::vector<HostHandle *> handles_;
    bool initialised_ = false;
    int peer_ = -1;
};

// Writes as much of data to fd as fits without blocking, then ends the
// stream in that direction. Answers the bytes written.
size_t feedAndShut(int fd, const uint8_t *data, size_t size);

// --- receive-path session (target rx_stream) ---------------------------------

// Opens the handles and enables their identifiers, then puts frames in
// flight with canSendVxEth so that echoes and aborts find real state.
void setUpReceiveSession(Rig &rig);
// Frames still waiting in the ring, as the transmit thread would send them.
std::vector<uint8_t> takeRing(Rig &rig);
// Reads gw->link.sock to its end, dispatching every message as the receive
// thread does; every few messages it reads and writes on the handles.
// Answers the number of messages handled.
size_t runReceiveSession(Rig &rig);
// The same input through the receive thread's own turn (streamReadTurn),
// written to the peer in slices of varying size (splits at every place of
// a message), with reads, takes and writes on the handles between turns.
// The link's end (a broken stream or the peer's close) stops it.
void runStreamTurns(Rig &rig, int peer, const uint8_t *data, size_t size);

// --- command session (target cmd_reply) --------------------------------------

// One handle with identifiers that a reconnection announces again.
HostHandle *setUpCommandSession(Rig &rig);
// The handshake of a reconnection on gw->link.sock (the calling thread plays the
// receive thread for it).
int runHandshakePhase(Rig &rig);
// Every I/O control and the status query on one handle, the replies read
// off gw->link.sock by a stand-in receive thread. When the stream ends the link
// counts as lost, so later commands answer at once. live: the peer answers
// as it goes (corpus recording) instead of a stream written beforehand.
void runCommandPhase(Rig &rig, bool live);

} // namespace vexo::fuzz
