// Every fault of the simulator does what it says, and can be switched off
// again at run time.
#include "support/cmd_request.h"
#include "gwsim/gwsim.h"
#include "gwsim/raw_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <atomic>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs a gateway inside the test process and switches its faults on and off while raw clients talk
// to it over loopback. A test changes the faults through the fixture, sends requests or frames,
// and checks the bytes that come back at fixed offsets: transaction number at 4, length at 16,
// result at 20, payload from 24. What a client cannot see is taken from the gateway's counters and
// wait functions, which also keep the test in step with the gateway's own progress. Many tests
// then clear the fault and check that normal service returns.
constexpr auto kWait = 5000ms;

Bytes request(uint32_t txn, uint32_t code, const Bytes& payload = {}) {
    return vexo::test::cmdRequest(txn, code, payload);
}
// Payload of the code 6 requests. Such a request is 24 + 4 = 28 bytes long, and its reply is a
// bare header of 24.
const Bytes kKeepAlive = {0xAF, 0xFE, 0xBA, 0xFF};

// Reads four bytes, highest first; at() throws if the message is too short to hold them.
uint32_t word(const Bytes& b, size_t at) {
    return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
}

// Builds a 36-byte frame with the identifier at bytes 6 and 10, the length code at 13, data from
// 14 and the handle at 22, two-byte values high byte first. It has one data byte, 0x5A; the rest
// is zero.
Bytes txFrame(uint16_t id, uint16_t handle) {
    Bytes b = {'C', 'T', 'X', 'M', 0, 0, uint8_t(id >> 8), uint8_t(id), 0, 0, uint8_t(id >> 8), uint8_t(id),
               0, 1, 0x5A, 0, 0, 0, 0, 0, 0, 0, uint8_t(handle >> 8), uint8_t(handle)};
    b.resize(36, 0);
    return b;
}

// Each test gets a fresh fixture and so a gateway of its own, with counters and faults at their
// starting values.
class FaultTest : public ::testing::Test {
protected:
    // Starting here rather than in a constructor lets a failed ASSERT skip the test body.
    void SetUp() override { ASSERT_TRUE(gw.start()); }
    // A successful connect does not mean that the gateway has accepted yet, since the kernel
    // completes the handshake by itself. Tests that rely on the gateway knowing the connection
    // call waitAccepted afterwards.
    std::unique_ptr<gwsim::RawClient> connect() {
        auto c = std::make_unique<gwsim::RawClient>();
        EXPECT_TRUE(c->connect("127.0.0.1", gw.port())) << std::strerror(errno);
        return c;
    }
    // Reads the current faults, changes them and writes them back, so faults set earlier stay on
    // unless the change touches them.
    void set(const std::function<void(gwsim::Faults&)>& change) {
        gwsim::Faults f = gw.faults();
        change(f);
        gw.setFaults(f);
    }
    gwsim::Gateway gw;
};

TEST_F(FaultTest, MutedCodeGetsNoReplyWhileOthersDo) {
    set([](gwsim::Faults& f) { f.mute = gwsim::CodeSel::only(6); });
    auto c = connect();
    ASSERT_TRUE(c->send(request(1, 6, kKeepAlive)));
    ASSERT_TRUE(c->send(request(2, 3, {0, 0, 0, 0})));
    Bytes r = c->recvMessage(kWait);
    ASSERT_EQ(r.size(), 28u);
    // Both requests went over one connection in order, so a reply to the first would have arrived
    // here with number 1.
    EXPECT_EQ(word(r, 4), 2u);  // the keep-alive before it was never answered
    // Shows that the muted request did reach the gateway: it was read and left unanswered, not
    // lost.
    ASSERT_TRUE(gw.waitCommand(6, kWait));

    set([](gwsim::Faults& f) { f.mute = {}; });
    ASSERT_TRUE(c->send(request(3, 6, kKeepAlive)));
    r = c->recvMessage(kWait);
    ASSERT_EQ(r.size(), 24u);
    // Number 3 comes next, so muted replies are dropped and not saved up for later.
    EXPECT_EQ(word(r, 4), 3u);
}

TEST_F(FaultTest, MutingAllCodesStopsEveryAnswer) {
    set([](gwsim::Faults& f) { f.mute = gwsim::CodeSel::all(); });
    auto c = connect();
    ASSERT_TRUE(c->send(request(1, 4, Bytes(38, 0))));
    ASSERT_TRUE(c->send(request(2, 5, {0, 0, 0, 0})));
    // Code 5 is the last muted request. Lifting the fault before the gateway has taken it could
    // let it be answered after all.
    ASSERT_TRUE(gw.waitCommand(5, kWait));
    set([](gwsim::Faults& f) { f.mute.on = false; });
    ASSERT_TRUE(c->send(request(3, 6, kKeepAlive)));
    Bytes r = c->recvMessage(kWait);
    ASSERT_EQ(r.size(), 24u);
    EXPECT_EQ(word(r, 4), 3u);
    EXPECT_EQ(gw.counters().replies, 1u);
}

// One case forces `word` for the codes in `sel` and then asks with `code`. `expected` equals
// `word` if the selection covers that code and 0 if it does not.
struct ResultCase {
    const char* name;
    gwsim::CodeSel sel;
    uint32_t word;
    uint32_t code;
    uint32_t expected;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second Test base
// beside the one in FaultTest.
class ForcedResult : public FaultTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ForcedResult, ReplyCarriesTheGivenWord) {
    const auto& k = GetParam();
    set([&](gwsim::Faults& f) {
        f.forceResult = k.sel;
        f.forcedResult = k.word;
    });
    auto c = connect();
    ASSERT_TRUE(c->send(request(0x42, k.code, {0, 0, 0, 0})));
    Bytes r = c->recvMessage(kWait);
    // The reply's length depends on the code asked, so just the presence of a full header is
    // required.
    ASSERT_GE(r.size(), 24u);
    EXPECT_EQ(word(r, 4), 0x42u);
    EXPECT_EQ(word(r, 20), k.expected);

    set([](gwsim::Faults& f) { f.forceResult = {}; });
    ASSERT_TRUE(c->send(request(0x43, 6, kKeepAlive)));
    r = c->recvMessage(kWait);
    ASSERT_EQ(r.size(), 24u);
    EXPECT_EQ(word(r, 20), 0u);
}

// The two OneCode cases force the same word for code 7: asking 7 gets 0x105, asking 3 gets the
// normal 0.
INSTANTIATE_TEST_SUITE_P(
    Words, ForcedResult,
    ::testing::Values(ResultCase{"AllNotConnected", gwsim::CodeSel::all(), 0xFFFFFFFE, 3, 0xFFFFFFFE},
                      ResultCase{"OneCodeHit", gwsim::CodeSel::only(7), 0x105, 7, 0x105},
                      ResultCase{"OneCodeOther", gwsim::CodeSel::only(7), 0x105, 3, 0},
                      ResultCase{"HandshakeTag", gwsim::CodeSel::only(5), 1, 5, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultTest, CorruptedRepliesCarryGarbageMagicOrOversizedLength) {
    set([](gwsim::Faults& f) {
        f.corruptReply = gwsim::CodeSel::only(4);
        f.corruption = gwsim::Corruption::BadMagic;
    });
    auto c = connect();
    ASSERT_TRUE(c->send(request(1, 3, {0, 0, 0, 0})));
    Bytes r = c->recvMessage(kWait);
    ASSERT_EQ(r.size(), 28u);  // other codes untouched
    ASSERT_TRUE(c->send(request(2, 4, Bytes(38, 0))));
    // Read by byte count, so the check does not hang on how a message with a wrong magic is
    // framed. The length is still the normal 24 + 38.
    ASSERT_TRUE(c->recvExact(r, 24 + 38, kWait));
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), (Bytes{'X', 'X', 'X', 'X'}));
    EXPECT_EQ(word(r, 4), 2u);

    set([](gwsim::Faults& f) {
        f.corruptReply = gwsim::CodeSel::all();
        f.corruption = gwsim::Corruption::OversizedLength;
    });
    ASSERT_TRUE(c->send(request(3, 6, kKeepAlive)));
    // Takes the header alone, because the payload that its length word announces is not something
    // to wait for.
    ASSERT_TRUE(c->recvExact(r, 24, kWait));
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), (Bytes{'C', 'E', 'C', 'M'}));
    EXPECT_GT(word(r, 16), 1024u);
}

TEST_F(FaultTest, DelayedRepliesLeaveLater) {
    set([](gwsim::Faults& f) { f.replyDelay = 150ms; });
    auto c = connect();
    // Taken before the request leaves, so the measured time covers the whole delay and the lower
    // bound holds on a slow machine as well.
    const auto t0 = gwsim::Clock::now();
    ASSERT_TRUE(c->send(request(1, 6, kKeepAlive)));
    Bytes r = c->recvMessage(kWait);
    ASSERT_EQ(r.size(), 24u);
    EXPECT_GE(gwsim::Clock::now() - t0, 150ms);
}

// Only the selected code's replies wait: a later request of another code
// is answered first, and the delayed reply still comes.
TEST_F(FaultTest, DelayedRepliesOfOneCodeLetOthersPass) {
    set([](gwsim::Faults& f) {
        f.replyDelay = 300ms;
        f.delayReplies = gwsim::CodeSel::only(6);
    });
    auto c = connect();
    const auto t0 = gwsim::Clock::now();
    ASSERT_TRUE(c->send(request(1, 6, kKeepAlive)));
    ASSERT_TRUE(c->send(request(2, 3, {0, 0, 0, 0})));
    Bytes first = c->recvMessage(kWait);
    ASSERT_EQ(first.size(), 28u);
    EXPECT_EQ(word(first, 4), 2u) << "the undelayed code overtakes";
    Bytes second = c->recvMessage(kWait);
    ASSERT_EQ(second.size(), 24u);
    // The delayed reply arrives with its own number, so it was held back and not lost.
    EXPECT_EQ(word(second, 4), 1u);
    EXPECT_GE(gwsim::Clock::now() - t0, 300ms);
}

// Each connection counts the bytes read from it.
TEST_F(FaultTest, ConnectionsCountTheirOwnBytesIn) {
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(gw.waitAccepted(2, kWait));
    ASSERT_TRUE(a->send(request(1, 6, kKeepAlive)));
    // Waiting for the reply makes sure that the gateway has read the request before its byte count
    // is checked.
    ASSERT_EQ(a->recvMessage(kWait).size(), 24u);
    ASSERT_TRUE(b->send(request(2, 3, {0, 0, 0, 0})));
    ASSERT_EQ(b->recvMessage(kWait).size(), 28u);
    ASSERT_TRUE(b->send(request(3, 3, {0, 0, 0, 0})));
    ASSERT_EQ(b->recvMessage(kWait).size(), 28u);
    auto ids = gw.connections();
    ASSERT_EQ(ids.size(), 2u);
    // The list follows the order of connecting, a before b. One request of 24 + 4 bytes gives 28
    // for a; the two from b give 56.
    EXPECT_EQ(gw.connection(ids[0])->bytesIn, 28u);
    EXPECT_EQ(gw.connection(ids[1])->bytesIn, 56u);
}

TEST_F(FaultTest, DelayedEchoesArriveAfterLaterReplies) {
    set([](gwsim::Faults& f) { f.echoDelay = 150ms; });
    auto c = connect();
    const auto t0 = gwsim::Clock::now();
    ASSERT_TRUE(c->send(txFrame(0x10, 0x0001)));
    ASSERT_TRUE(c->send(request(1, 6, kKeepAlive)));
    Bytes first = c->recvMessage(kWait);
    ASSERT_EQ(first.size(), 24u);  // the reply overtakes the delayed echo
    Bytes echo = c->recvMessage(kWait);
    ASSERT_EQ(echo.size(), 36u);
    // Byte 8 is 5 in the echo that goes back to the sender of a frame.
    EXPECT_EQ(echo[8], 5);
    EXPECT_GE(gwsim::Clock::now() - t0, 150ms);
}

// The sender's echo differs from its frame in the data bytes and in the
// flag bits of the length byte; identifier, length code and handle word stay,
// and another client sees the frame as it was sent.
TEST_F(FaultTest, AlteredEchoesChangeDataAndFlagBitsOfTheSendersEchoOnly) {
    set([](gwsim::Faults& f) { f.alterEchoes = true; });
    auto sender = connect();
    auto other = connect();
    ASSERT_TRUE(other->send(request(9, 7, {0, 0, 0, 0x10, 0, 0, 0, 0})));  // enable 0x10
    // The reply confirms that the identifier is enabled before the frame is sent; otherwise the
    // frame could pass `other` by.
    ASSERT_EQ(other->recvMessage(kWait).size(), 24u);
    Bytes tx = txFrame(0x10, 0x0001);
    tx[13] = 0x13;  // the flag bit and length code 3
    tx[15] = 0x00;
    tx[16] = 0xC3;
    ASSERT_TRUE(sender->send(tx));
    Bytes own = sender->recvMessage(kWait);
    ASSERT_EQ(own.size(), 36u);
    EXPECT_EQ(own[8], 5);
    EXPECT_EQ(own[10] << 8 | own[11], 0x10);
    // The low four bits of byte 13 hold the length code, the high four the flags: 0x13 is flag 1
    // and length 3.
    EXPECT_EQ(own[13] & 0x0F, 0x03) << "the length code stays";
    EXPECT_NE(own[13] & 0xF0, 0x10) << "the flag bits differ";
    // All eight data bytes must differ, including the five beyond length code 3, which were sent
    // as zero.
    for (int i = 14; i < 22; ++i)
        EXPECT_NE(own[i], tx[i]) << "data byte " << i - 14;
    EXPECT_EQ(own[22] << 8 | own[23], 0x0001);
    Bytes seen = other->recvMessage(kWait);
    ASSERT_EQ(seen.size(), 36u);
    // The copy for the other client keeps the original byte, so the change is confined to the
    // sender's echo.
    EXPECT_EQ(seen[13], 0x13);
    EXPECT_TRUE(std::equal(seen.begin() + 14, seen.begin() + 22, tx.begin() + 14));

    set([](gwsim::Faults& f) { f.alterEchoes = false; });
    ASSERT_TRUE(sender->send(tx));
    own = sender->recvMessage(kWait);
    ASSERT_EQ(own.size(), 36u);
    EXPECT_EQ(own[13], 0x13);
    EXPECT_TRUE(std::equal(own.begin() + 14, own.begin() + 22, tx.begin() + 14));
}

TEST_F(FaultTest, SplitWritesSendOneBytePerCall) {
    auto c = connect();
    ASSERT_TRUE(gw.waitAccepted(1, kWait));
    set([](gwsim::Faults& f) { f.splitWrites = true; });
    // The test works with differences from this snapshot, so earlier traffic does not matter.
    const auto before = gw.counters();
    ASSERT_TRUE(c->send(request(7, 4, Bytes(38, 0))));
    Bytes r = c->recvMessage(kWait);
    ASSERT_EQ(r.size(), 62u);
    EXPECT_EQ(word(r, 4), 7u);
    // The counters move just after each send call returns: wait for them.
    ASSERT_TRUE(gw.waitCounters(
        [&](const gwsim::Counters& c) { return c.sendCalls - before.sendCalls >= 62; }, kWait));
    const auto after = gw.counters();
    EXPECT_EQ(after.bytesOut - before.bytesOut, 62u);
    // One byte per call: 62 reply bytes need 62 calls.
    EXPECT_EQ(after.sendCalls - before.sendCalls, 62u);

    set([](gwsim::Faults& f) { f.splitWrites = false; });
    ASSERT_TRUE(c->send(request(8, 4, Bytes(38, 0))));
    ASSERT_EQ(c->recvMessage(kWait).size(), 62u);
    ASSERT_TRUE(gw.waitCounters(
        [&](const gwsim::Counters& c) { return c.bytesOut - after.bytesOut >= 62; }, kWait));
    // Less than one call per byte shows that splitting is off. The exact number is left open, as a
    // send may be cut short by the system.
    EXPECT_LT(gw.counters().sendCalls - after.sendCalls, 62u);
}

TEST_F(FaultTest, RefusedConnectionsComeBackOnTheSamePort) {
    // Remembered because the gateway must come back on this same port after closing it.
    const uint16_t port = gw.port();
    // Taken before the refusal starts, so that 300 ms from here is a sure lower bound for the
    // first success.
    const auto t0 = gwsim::Clock::now();
    gw.refuseConnectionsFor(300ms);
    {
        gwsim::RawClient c;
        EXPECT_FALSE(c.connect("127.0.0.1", port));
        // errno must still be the one from the failed connect, so nothing that could change it may
        // come in between.
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    bool back = false;
    const auto deadline = t0 + kWait;
    // Tries every 5 ms with a new client until one gets through, for at most kWait from t0.
    while (!back && gwsim::Clock::now() < deadline) {
        gwsim::RawClient c;
        back = c.connect("127.0.0.1", port);
        if (!back) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(back);
    EXPECT_GE(gwsim::Clock::now() - t0, 300ms);
    EXPECT_EQ(gw.port(), port);

    // The same as a switch.
    set([](gwsim::Faults& f) { f.refuseConnections = true; });
    {
        gwsim::RawClient c;
        EXPECT_FALSE(c.connect("127.0.0.1", port));
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    set([](gwsim::Faults& f) { f.refuseConnections = false; });
    gwsim::RawClient c;
    EXPECT_TRUE(c.connect("127.0.0.1", port));
}

TEST_F(FaultTest, AcceptAndCloseEndsTheStreamAtOnce) {
    set([](gwsim::Faults& f) { f.acceptAndClose = true; });
    auto c = connect();
    // Starts at a wrong value, so the 0 checked below must have been written by waitClosed.
    size_t got = 1;
    EXPECT_TRUE(c->waitClosed(kWait, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(gw.counters().acceptClosed, 1u);
    // A connection closed on arrival is counted apart and does not enter the normal total.
    EXPECT_EQ(gw.counters().accepted, 0u);
    set([](gwsim::Faults& f) { f.acceptAndClose = false; });
    auto d = connect();
    ASSERT_TRUE(d->send(request(1, 6, kKeepAlive)));
    EXPECT_EQ(d->recvMessage(kWait).size(), 24u);
}

TEST_F(FaultTest, StoppedReadingBlocksTheClientUntilResumed) {
    auto c = connect();
    // The connection has to be accepted first, so that the fault meets one that is already being
    // served.
    ASSERT_TRUE(gw.waitAccepted(1, kWait));
    set([](gwsim::Faults& f) { f.stopReading = true; });
    const Bytes frame = txFrame(0x10, 0);
    uint64_t sent = 0;
    size_t partialLeft = 0;
    bool blocked = false;
    for (int i = 0; i < 10000000 && !blocked; ++i) {  // bounded: at most 360 MB
        // MSG_DONTWAIT turns full buffers into EAGAIN instead of hanging the test, and
        // MSG_NOSIGNAL turns a lost peer into an error instead of SIGPIPE.
        ssize_t n = ::send(c->fd(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
            blocked = true;
        } else {
            sent += uint64_t(n);
            // A short send also means that the buffers are full. If 20 of the 36 bytes went out,
            // 16 are left and must go first later on, or the gateway would lose the frame
            // boundaries.
            partialLeft = frame.size() - size_t(n);
            blocked = partialLeft > 0;
        }
    }
    ASSERT_TRUE(blocked);
    // The difference sits in the socket buffers: sent by the client but not read by the gateway.
    EXPECT_LT(gw.counters().bytesIn, sent);

    // The echoes of it all come back once reading resumes: take them.
    std::atomic<bool> done{false};
    // Without a reader the echoes would fill the sockets the other way and could stall the gateway
    // while it catches up.
    std::thread drain([&] {
        uint8_t sink[65536];
        while (!done.load()) {
            pollfd p{c->fd(), POLLIN, 0};
            // The 20 ms limit lets the thread notice `done` even when nothing arrives.
            if (::poll(&p, 1, 20) > 0 && ::recv(c->fd(), sink, sizeof sink, 0) <= 0) break;
        }
    });
    set([](gwsim::Faults& f) { f.stopReading = false; });
    // Completes the cut frame from its first unsent byte. If sending stopped between two frames,
    // partialLeft is 0 and nothing is missing.
    ASSERT_TRUE(c->send(frame.data() + frame.size() - partialLeft, partialLeft));
    sent += partialLeft;
    EXPECT_TRUE(gw.waitCounters([&](const gwsim::Counters& k) { return k.bytesIn == sent; }, kWait));
    // After the completion `sent` is a multiple of 36, so the division gives the exact number of
    // frames.
    EXPECT_TRUE(gw.waitFramesReceived(sent / 36, kWait));
    done = true;
    // The thread uses the client's socket and has to end before `c` goes away.
    drain.join();
}

struct CloseCase {
    const char* name;
    gwsim::CloseMode mode;
    size_t tailBytes;  // bytes after the whole replies
};

class CloseAfterMessages : public FaultTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseAfterMessages, ClosesAfterTheNthMessage) {
    set([](gwsim::Faults& f) {
        f.closeAfterMessages = 3;
        f.closeMode = GetParam().mode;
    });
    auto c = connect();
    Bytes all;
    for (uint32_t i = 1; i <= 4; ++i) {
        Bytes r = request(i, 6, kKeepAlive);
        all.insert(all.end(), r.begin(), r.end());
    }
    // All four requests go out in one send, so the fourth is already on its way when the gateway
    // closes after the third.
    ASSERT_TRUE(c->send(all));  // the fourth is never answered
    for (uint32_t i = 1; i <= 3; ++i) {
        Bytes r = c->recvMessage(kWait);
        ASSERT_EQ(r.size(), 24u);
        EXPECT_EQ(word(r, 4), i);
    }
    // An impossible start value, so that a tail of 0 is a real result of waitClosed.
    size_t tail = 99;
    ASSERT_TRUE(c->waitClosed(kWait, &tail));
    EXPECT_EQ(tail, GetParam().tailBytes);
    EXPECT_EQ(gw.counters().replies, 3u);
}

// MidMessage leaves 18 bytes after the last reply, half of a 36-byte frame; BetweenMessages leaves
// none.
INSTANTIATE_TEST_SUITE_P(Modes, CloseAfterMessages,
                         ::testing::Values(CloseCase{"BetweenMessages", gwsim::CloseMode::BetweenMessages, 0},
                                           CloseCase{"MidMessage", gwsim::CloseMode::MidMessage, 18}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultTest, CloseAfterMessagesAbortClosesTheConnection) {
    set([](gwsim::Faults& f) {
        f.closeAfterMessages = 1;
        f.closeMode = gwsim::CloseMode::Abort;
    });
    auto c = connect();
    ASSERT_TRUE(c->send(request(1, 6, kKeepAlive)));
    // Just the closing is checked, on both sides, and not whether the reply still gets through.
    EXPECT_TRUE(c->waitClosed(kWait));
    EXPECT_TRUE(gw.waitConnectionCount(0, kWait));
}

TEST_F(FaultTest, CloseAfterTimeDropsEachConnectionThatLongAfterAccepting) {
    set([](gwsim::Faults& f) { f.closeAfterTime = 200ms; });
    // The gateway cannot accept before this moment, so 200 ms from here is a valid lower bound.
    // The request in between shows that the connection works until then and that traffic does not
    // cancel the limit.
    const auto t0 = gwsim::Clock::now();
    auto c = connect();
    ASSERT_TRUE(c->send(request(1, 6, kKeepAlive)));
    EXPECT_EQ(c->recvMessage(kWait).size(), 24u);
    EXPECT_TRUE(c->waitClosed(kWait));
    EXPECT_GE(gwsim::Clock::now() - t0, 200ms);
}

TEST_F(FaultTest, ClosingOneConnectionInTheMiddleOfAFrameAndDroppingAll) {
    auto a = connect();
    auto b = connect();
    auto d = connect();
    // All three must be accepted before their ids are listed; the first id is then that of `a`,
    // which connected first.
    ASSERT_TRUE(gw.waitAccepted(3, kWait));
    auto ids = gw.connections();
    ASSERT_EQ(ids.size(), 3u);
    ASSERT_TRUE(gw.closeConnection(ids[0], gwsim::CloseMode::MidMessage));
    Bytes half;
    // The gateway starts a frame of its own and stops after 18 bytes, so the client gets a valid
    // beginning with no end.
    ASSERT_TRUE(a->recvExact(half, 18, kWait));
    EXPECT_EQ(Bytes(half.begin(), half.begin() + 4), (Bytes{'C', 'R', 'X', 'M'}));
    size_t tail = 99;
    EXPECT_TRUE(a->waitClosed(kWait, &tail));
    EXPECT_EQ(tail, 0u);
    ASSERT_TRUE(gw.waitConnectionCount(2, kWait));
    EXPECT_FALSE(gw.closeConnection(ids[0]));  // already closed

    gw.closeAll();
    EXPECT_TRUE(b->waitClosed(kWait));
    EXPECT_TRUE(d->waitClosed(kWait));
    EXPECT_TRUE(gw.waitConnectionCount(0, kWait));
}

TEST_F(FaultTest, RawBytesGoOutBetweenWholeMessages) {
    auto c = connect();
    ASSERT_TRUE(gw.waitAccepted(1, kWait));
    const Bytes junk = {'J', 'U', 'N', 'K', 1, 2, 3};
    ASSERT_TRUE(gw.sendRaw(gw.connections().at(0), junk.data(), junk.size()));
    Bytes r;
    ASSERT_TRUE(c->recvExact(r, junk.size(), kWait));
    EXPECT_EQ(r, junk);
    // An id that belongs to no connection gives false.
    EXPECT_FALSE(gw.sendRaw(999, junk.data(), junk.size()));
}

TEST_F(FaultTest, FaultsReadBackAsSet) {
    // Starts from default values and replaces the whole set, unlike the fixture's set(), which
    // keeps what is already there.
    gwsim::Faults f;
    f.closeAfterMessages = 9;
    f.mute = gwsim::CodeSel::only(12);
    f.forcedResult = 0x77;
    f.replyDelay = 5ms;
    gw.setFaults(f);
    const auto g = gw.faults();
    EXPECT_EQ(g.closeAfterMessages, 9u);
    EXPECT_TRUE(g.mute.matches(12));
    EXPECT_FALSE(g.mute.matches(11));
    EXPECT_EQ(g.forcedResult, 0x77u);
    // Delays are held in microseconds, so 5 ms reads back as 5000.
    EXPECT_EQ(g.replyDelay, gwsim::Micros(5000));
}

}  // namespace
