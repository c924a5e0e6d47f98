// Message framing over a real socket pair: any split of the byte stream,
// size limits, foreign magics, peers that close or stall, and sends that
// cannot complete.
#include <fcntl.h>

#include "link_fixture.h"

using namespace vexo;
using namespace vexo::test;

namespace {

// Checks how the link cuts a byte stream into messages and puts messages back on it. Tests of the
// incoming side write raw bytes to peer and read them with recvMessage, recvWithTimeout or
// streamReadTurn; tests of the outgoing side send through the gateway record and inspect what
// arrives at peer. The fixture's receiver and transmit threads stay off, so the test drives each
// step and can look at gw->stream and gw->times between calls. A message is either a 36-byte frame
// or a command with a 24-byte header and up to 1024 payload bytes, with big-endian header fields.
std::vector<uint8_t> rxFrameBytes(uint8_t kind, uint16_t id) {
    std::vector<uint8_t> f(36, 0);
    putBe32(&f[0], VEXO_MAGIC_RX);
    putBe32(&f[4], 0x01020304);
    f[8] = kind;
    putBe16(&f[10], id);
    return f;
}

class Framing : public LinkFixture {};

// The stream is a 28-byte reply and a 36-byte frame, 64 bytes in all. In across_messages, 27
// leaves the reply one byte short, 2 completes it and begins the frame, and 35 brings the rest.
struct SplitCase {
    const char *name;
    std::vector<size_t> pieces; // sizes of successive writes (0: rest)
};

class FramingSplit : public Framing, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(FramingSplit, ReadsWholeMessagesFromAnySplit) {
    auto reply = cmdBytes(7, 4, 0, {1, 2, 3, 4});
    auto frame = rxFrameBytes(0, 0x123);
    std::vector<uint8_t> stream = reply;
    stream.insert(stream.end(), frame.begin(), frame.end());
    // Writes from a second thread, so that the reader is already at work while pieces are still
    // arriving.
    std::thread writer([&] {
        size_t off = 0;
        for (size_t piece : GetParam().pieces) {
            size_t n = piece ? std::min(piece, stream.size() - off) : stream.size() - off;
            writeAll(peer, stream.data() + off, n);
            off += n;
            // The pause makes it likely that the reader meets each piece by itself rather than
            // several merged into one.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (off < stream.size())
            writeAll(peer, stream.data() + off, stream.size() - off);
    });
    MsgBuffer msg;
    int r;
    // 0 means the time ran out before the message was whole; the next call goes on from the bytes
    // already read.
    while ((r = recvMessage(gw, &msg, 500)) == 0) {
    }
    ASSERT_EQ(r, 28);
    EXPECT_EQ(msg.words[0], VEXO_MAGIC_CMD);
    EXPECT_EQ(msg.cmd.command, 4u);
    EXPECT_EQ(msg.cmd.length, 4u);
    // transId is still in wire order after recvMessage, while the magic, command and length have
    // been converted to host order.
    EXPECT_EQ(getBe32(reinterpret_cast<uint8_t *>(&msg.cmd.transId)), 7u);
    EXPECT_EQ(msg.bytes[24], 1);
    EXPECT_EQ(msg.bytes[27], 4);
    // The buffer holds 24 + 1024 = 1048 bytes, and those behind a shorter message must be zero,
    // with nothing of the following frame in them.
    for (int i = 28; i < 1048; ++i)
        ASSERT_EQ(msg.bytes[i], 0) << "byte " << i;
    while ((r = recvMessage(gw, &msg, 500)) == 0) {
    }
    ASSERT_EQ(r, 36);
    EXPECT_EQ(msg.words[0], VEXO_MAGIC_RX);
    EXPECT_EQ(msg.words[1], 0x01020304u) << "word at 4..7 converted to host order";
    EXPECT_EQ(getBe16(&msg.bytes[10]), 0x123);
    writer.join();
}

INSTANTIATE_TEST_SUITE_P(
    Splits, FramingSplit,
    ::testing::Values(SplitCase{"whole", {0}},
                      SplitCase{"bytewise", std::vector<size_t>(64, 1)},
                      SplitCase{"header_in_three", {2, 9, 13, 0}},
                      SplitCase{"header_then_payload_pieces", {24, 1, 3, 0}},
                      SplitCase{"across_messages", {27, 2, 35, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

// payload is the length the header declares; expect is the whole message size, as in 24 + 1024 =
// 1048, or -1 for a refused length.
struct LengthCase {
    uint32_t payload;
    int expect;
};
class FramingLength : public Framing, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(FramingLength, PayloadLimits) {
    // Caps the bytes really sent at 1024, while the header still declares the full figure. The
    // oversized cases must therefore fail on the header, without waiting for a payload.
    std::vector<uint8_t> payload(std::min<uint32_t>(GetParam().payload, 1024), 0xAB);
    auto m = cmdBytes(1, 3, 0, payload, GetParam().payload);
    writeAll(peer, m.data(), m.size());
    MsgBuffer msg;
    EXPECT_EQ(recvMessage(gw, &msg, 500), GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(Lengths, FramingLength,
                         ::testing::Values(LengthCase{0, 24}, LengthCase{1024, 1048},
                                           LengthCase{1025, -1}, LengthCase{0x80000000, -1}));

TEST_F(Framing, ForeignMagicIsBrokenStream) {
    // This magic belongs to the sending direction, so it is foreign on input. Eight bytes are less
    // than a header, yet the call fails at once instead of waiting for more.
    std::vector<uint8_t> m = {'C', 'T', 'X', 'M', 0, 0, 0, 0};
    writeAll(peer, m.data(), m.size());
    MsgBuffer msg;
    EXPECT_EQ(recvMessage(gw, &msg, 500), -1);
    EXPECT_EQ(msg.words[0], VEXO_MAGIC_TX);
}

TEST_F(Framing, PeerCloseIsFailureNotTimeout) {
    char c;
    // Starts at a value that matches no requested time-out; the first call leaves in it the 20 ms
    // it set.
    uint32_t armed = UINT32_MAX;
    EXPECT_EQ(recvWithTimeout(gw->link.sock, &c, 1, 20, &armed), 0) << "nothing yet: time-out";
    EXPECT_EQ(armed, 20u);
    close(peer);
    peer = -1;
    EXPECT_EQ(recvWithTimeout(gw->link.sock, &c, 1, 500, &armed), -1);
}

TEST_F(Framing, TimeoutMidMessageKeepsBytesAndStaysInStep) {
    auto frame = rxFrameBytes(15, 0x2ABC);
    // Sends 20 of the frame's 36 bytes. The first read times out with 0 and leaves lastRx alone;
    // the remaining 16 bytes then complete the same frame, which shows that the first part was
    // kept.
    writeAll(peer, frame.data(), 20);
    MsgBuffer msg;
    uint64_t rxBefore = gw->times.lastRx;
    EXPECT_EQ(recvMessage(gw, &msg, 30), 0);
    EXPECT_EQ(gw->times.lastRx, rxBefore) << "a cut message does not count as received";
    writeAll(peer, frame.data() + 20, 16);
    ASSERT_EQ(recvMessage(gw, &msg, 500), 36);
    EXPECT_EQ(msg.bytes[8], 15);
    EXPECT_EQ(getBe16(&msg.bytes[10]), 0x2ABC);
    EXPECT_NE(gw->times.lastRx, rxBefore);
}

TEST_F(Framing, PeerStopsMidMessageThenCloses) {
    auto frame = rxFrameBytes(0, 1);
    writeAll(peer, frame.data(), 10);
    MsgBuffer msg;
    // A cut message with the peer still there is a time-out; only the close turns it into a
    // failure.
    EXPECT_EQ(recvMessage(gw, &msg, 20), 0);
    close(peer);
    peer = -1;
    EXPECT_LT(recvMessage(gw, &msg, 500), 0);
}

TEST_F(Framing, CommandMessageGoesOutWhole) {
    CmdMsg m;
    uint8_t payload[4] = {1, 2, 3, 4};
    // Id 9, command 3 and four payload bytes give 24 + 4 = 28 bytes, the count sendCmdMessage
    // returns.
    buildRequest(&m, 9, 3, 0, payload, 4);
    uint64_t before = gw->times.lastTx;
    EXPECT_EQ(sendCmdMessage(gw, &m), 28);
    uint8_t got[28];
    ASSERT_TRUE(readExactly(peer, got, 28));
    EXPECT_EQ(getBe32(got), VEXO_MAGIC_CMD);
    EXPECT_EQ(getBe32(got + 4), 9u);
    EXPECT_EQ(getBe32(got + 8), 3u);
    EXPECT_EQ(getBe32(got + 16), 4u);
    EXPECT_EQ(got[27], 4);
    EXPECT_NE(gw->times.lastTx, before);
}

TEST_F(Framing, SendToPeerThatStopsReadingTimesOutThenFails) {
    int small = 4096;
    // A small send buffer fills after fewer sends.
    setsockopt(gw->link.sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<uint8_t> block(36 * 1000, 0x55);
    // Fill the socket buffers until a send can make no progress at all.
    int r;
    int sends = 0;
    // The -1 names no particular socket, so the gateway's current one is used. The counter stops
    // the test if the socket accepts data without end.
    while ((r = sendToSocketWithTimeout(gw, -1, block.data(), 36, 20)) == 36)
        ASSERT_LT(++sends, 1000000);
    EXPECT_EQ(r, 0) << "nothing could be sent: a time-out";
    // A large message that only partly fits breaks the stream: a failure.
    char drain[2048];
    // Frees a little room, so the 36,000-byte block can start but not finish within 50 ms. Part of
    // a message is then on the wire, which is why the answer is -1 and not the 0 of a plain
    // time-out.
    recv(peer, drain, sizeof drain, MSG_DONTWAIT);
    EXPECT_EQ(sendToSocketWithTimeout(gw, -1, block.data(), int(block.size()), 50), -1);
}

TEST_F(Framing, ExplicitSocketMustBeTheLiveOne) {
    uint8_t b = 1;
    // A caller that names a socket is refused unless it is the one in gw->link.sock.
    EXPECT_EQ(sendToSocketWithTimeout(gw, gw->link.sock + 100, &b, 1, 20), -1);
    // linkEpoch numbers the connection. A send made for another number is refused, so data
    // prepared for one connection cannot slip into the next.
    uint32_t epoch = gw->link.linkEpoch;
    EXPECT_EQ(sendOnLink(gw, epoch, &b, 1, 20), 1);
    EXPECT_EQ(sendOnLink(gw, epoch + 1, &b, 1, 20), -1) << "an older connection's send";
}

TEST_F(Framing, DropLinkOnlyActsWhileConnected) {
    dropLink(gw, "test", __LINE__);
    EXPECT_EQ(gw->link.connected, 0);
    EXPECT_EQ(gw->link.linkUp, 0);
    char c;
    uint32_t armed = UINT32_MAX;
    EXPECT_EQ(recvWithTimeout(peer, &c, 1, 500, &armed), -1) << "peer sees the shutdown";
    // Remembered so that the second drop can be shown to leave the time of the first loss in
    // place.
    uint64_t down = gw->link.downSince;
    dropLink(gw, "test", __LINE__);
    EXPECT_EQ(gw->link.downSince, down) << "second drop is a no-op";
}

} // namespace

// ---- sends that may not wait, and the rest of a cut frame -----------------

namespace {

// Each frame holds its index at byte 4 and the index's low byte in its last 28 bytes, so a lost,
// doubled or shifted frame shows in a plain compare. Frames 0 and 256 share the fill but differ in
// the index word.
std::vector<uint8_t> numberedFrames(int n) {
    std::vector<uint8_t> run(size_t(n) * 36, 0);
    for (int i = 0; i < n; ++i) {
        putBe32(&run[size_t(i) * 36], VEXO_MAGIC_TX);
        putBe32(&run[size_t(i) * 36 + 4], uint32_t(i));
        std::memset(&run[size_t(i) * 36 + 8], uint8_t(i), 28);
    }
    return run;
}

} // namespace

TEST_F(Framing, CarryGoesOutBeforeAnyOtherByte) {
    auto frame = numberedFrames(1);
    // Sets up by hand what a cut send leaves behind: the last 10 of the frame's 36 bytes, waiting
    // in txCarry.
    std::memcpy(gw->stream.txCarry, frame.data() + 26, 10);
    gw->stream.txCarryOff = 0;
    gw->stream.txCarryLen = 10; // 26 bytes of the frame went out before
    uint32_t epoch = gw->link.linkEpoch;
    auto more = numberedFrames(3);
    // The answer counts the three new frames and leaves out the carried rest.
    EXPECT_EQ(sendFramesNoWait(gw, epoch, more.data(), 3), 3);
    EXPECT_EQ(gw->stream.txCarryLen, 0);

    CmdMsg m;
    buildRequest(&m, 9, 3, 0, nullptr, 0);
    ASSERT_EQ(sendCmdMessage(gw, &m), 24);
    // 10 carried bytes, 108 bytes of frames and a 24-byte command make 142, and their order is
    // checked piece by piece.
    uint8_t got[10 + 3 * 36 + 24];
    ASSERT_TRUE(readExactly(peer, got, sizeof got));
    EXPECT_EQ(0, std::memcmp(got, frame.data() + 26, 10)) << "the frame's rest first";
    EXPECT_EQ(0, std::memcmp(got + 10, more.data(), 3 * 36)) << "then the frames, whole";
    EXPECT_EQ(getBe32(got + 10 + 3 * 36), VEXO_MAGIC_CMD) << "then the command, whole";
}

TEST_F(Framing, SendsThatMayNotWaitKeepTheStreamWhole) {
    // A buffer size whose chunks are no multiple of a frame, so that the
    // socket refuses in the middle of one.
    int small = 5000;
    setsockopt(gw->link.sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    constexpr int kFrames = 3000;
    auto run = numberedFrames(kFrames);
    uint32_t epoch = gw->link.linkEpoch;
    int taken = 0;
    bool full = false;
    // Until the socket refuses: every answer counts frames that left the run.
    while (taken < kFrames) {
        int r = sendFramesNoWait(gw, epoch, run.data() + size_t(taken) * 36, kFrames - taken);
        ASSERT_GE(r, 0);
        if (r < kFrames - taken)
            full = true;
        // 0 means no further frame was accepted. A frame cut midway counts as taken, because its
        // rest waits in txCarry, so the next call must start at the frame after it.
        if (r == 0)
            break;
        taken += r;
    }
    ASSERT_TRUE(full) << "the socket never filled";
    EXPECT_GT(gw->stream.txCarryLen, 0) << "the socket cut a frame";
    // A message from a sender that may wait completes any cut frame first.
    std::thread command([&] {
        CmdMsg m;
        buildRequest(&m, 11, 6, 0, nullptr, 0);
        EXPECT_EQ(sendCmdMessage(gw, &m), 24);
    });
    // Counts the cut frame at its full 36 bytes, since the command's send has to write the carried
    // rest ahead of its own 24 bytes.
    std::vector<uint8_t> got(size_t(taken) * 36 + 24);
    bool read = readExactly(peer, got.data(), got.size());
    // Joined before the check on read, because a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the process.
    command.join();
    ASSERT_TRUE(read);
    EXPECT_EQ(0, std::memcmp(got.data(), run.data(), size_t(taken) * 36));
    EXPECT_EQ(getBe32(&got[size_t(taken) * 36]), VEXO_MAGIC_CMD);
    EXPECT_EQ(getBe32(&got[size_t(taken) * 36 + 4]), 11u);
}

TEST_F(Framing, SendThatMayNotWaitOnAnOlderConnectionSendsNothing) {
    auto run = numberedFrames(2);
    EXPECT_EQ(sendFramesNoWait(gw, gw->link.linkEpoch + 1, run.data(), 2), -1);
    char c;
    uint32_t armed = UINT32_MAX;
    // With a zero time-out the answer 0 means that nothing lies in the peer's socket, not even
    // part of a frame.
    EXPECT_EQ(recvWithTimeout(peer, &c, 1, 0, &armed), 0);
}

// What one turn of the receive thread (streamReadTurn) answers for what the
// socket holds: bytes that can begin no message behind the last whole one end the link at
// once, not at the next arrival (which may never come); a partial message
// waits, kept.
struct TurnCase {
    const char *name;
    std::vector<std::vector<uint8_t>> pieces;
    bool closeAfter;
    // 0 when no whole message was there, 1 when at least one was handled and -1 when the link is
    // finished. It is no count: two frames also give 1.
    int expect;
    uint32_t keptBytes;
};

// GoogleTest prints parameters through this function; without it, it would list the raw bytes of
// the pieces.
void PrintTo(const TurnCase &c, std::ostream *os) { *os << c.name; }

class StreamTurn : public Framing, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(StreamTurn, AnswersForWhatTheSocketHolds) {
    for (auto &p : GetParam().pieces)
        writeAll(peer, p.data(), p.size());
    if (GetParam().closeAfter)
        shutdown(peer, SHUT_WR);
    markReceiveThread(gw); // the turn is the receive thread's
    // No waiting is needed, since this same thread has already written everything into the socket.
    EXPECT_EQ(streamReadTurn(gw, 0), GetParam().expect);
    markReceiveThread(gw, false);
    // The kept bytes are compared only while the link lives on; for -1 the table's 0 is a filler.
    if (GetParam().expect >= 0) {
        EXPECT_EQ(gw->stream.rxAheadEnd - gw->stream.rxAheadStart, GetParam().keptBytes);
    }
}

// Keeps the first n bytes of a message. n must not exceed its size, because resize would then
// append zeros.
std::vector<uint8_t> part(std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
}

// In frame_then_part_of_a_reply the 36-byte frame is used up and 20 of the reply's 24 bytes are
// kept. The oversized reply declares 0x10000 bytes, above the limit of 1024, so its header alone
// ends the link even though a good frame came first.
INSTANTIATE_TEST_SUITE_P(
    Streams, StreamTurn,
    ::testing::Values(
        TurnCase{"nothing", {}, false, 0, 0},
        TurnCase{"part_of_a_frame", {part(rxFrameBytes(0, 1), 10)}, false, 0, 10},
        TurnCase{"two_frames", {rxFrameBytes(0, 1), rxFrameBytes(0, 2)}, false, 1, 0},
        TurnCase{"reply_then_frame", {cmdBytes(3, 4, 0, {1, 2, 3, 4}), rxFrameBytes(0, 1)}, false, 1, 0},
        TurnCase{"frame_then_part_of_a_reply", {rxFrameBytes(0, 1), part(cmdBytes(3, 4, 0, {}), 20)},
                 false, 1, 20},
        TurnCase{"frame_then_a_foreign_magic", {rxFrameBytes(0, 1), {'X', 'X', 'X', 'X'}}, false, -1, 0},
        TurnCase{"frame_then_an_oversized_reply", {rxFrameBytes(0, 1), cmdBytes(3, 4, 0, {}, 0x10000)},
                 false, -1, 0},
        TurnCase{"peer_closed", {}, true, -1, 0}),
    [](const auto &info) { return std::string(info.param.name); });
