// The simulated bus seen from raw socket clients: echoes, forwarding by
// enabled identifiers, injected traffic, generators, the blast and pacing.
// Frames are written and checked as literal bytes.
#include "gwsim/gwsim.h"
#include "support/cmd_request.h"
#include "gwsim/raw_client.h"


#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// An upper limit for a wait, not a pause: it is handed to the calls that wait for messages, frames
// or counters, and is generous because a slow machine should not fail a test.
constexpr auto kWait = 5000ms;

Bytes request(uint32_t txn, uint32_t code, const Bytes& payload = {}) {
    return vexo::test::cmdRequest(txn, code, payload);
}

// Reads bytes 28 to 35 as a big-endian number of microseconds, on the same clock as
// Gateway::nowMicros. Bytes ending in 0x01, 0x02 after six zeros give 258. The at() throws on a
// short message instead of reading past its end.
uint64_t stampOf(const Bytes& f) {
    uint64_t v = 0;
    for (int i = 28; i < 36; ++i) v = v << 8 | f.at(size_t(i));
    return v;
}
// Everything in front of the time stamp, which is the part that can be compared with literal
// bytes. The message must hold at least 28 bytes, so callers check its size first.
Bytes head(const Bytes& f) { return Bytes(f.begin(), f.begin() + 28); }

// The worked examples of the transmit layout.
const Bytes kTx123 = {'C', 'T', 'X', 'M', 0x00, 0x00, 0x01, 0x23, 0x00, 0x00, 0x01, 0x23,
                      0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x0C, 0x05,
                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// The transmit frame as it comes back: the second letter turns from T to R and the kind in byte 8
// from 0 to 5. Identifier, data and the handle word 0x0C05 in bytes 22 and 23 stay. It stops at 28
// bytes because the stamp follows.
const Bytes kEcho123 = {'C', 'R', 'X', 'M', 0x00, 0x00, 0x01, 0x23, 0x05, 0x00, 0x01, 0x23,
                        0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x0C, 0x05, 0, 0, 0, 0};
// Identifier 0x3ABCDEF0 stands whole in bytes 4 to 7 and again in halves: 0x3ABC in bytes 10 and
// 11, 0xDEF0 in bytes 24 and 25. The kind in byte 8 is 15.
const Bytes kTx29 = {'C', 'T', 'X', 'M', 0x3A, 0xBC, 0xDE, 0xF0, 0x0F, 0x00, 0x3A, 0xBC,
                     0x00, 0x03, 0xA1, 0xA2, 0xA3, 0, 0, 0, 0, 0, 0x0C, 0x07,
                     0xDE, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Only the letter and the kind differ from the transmit frame: 15 is echoed as 16.
const Bytes kEcho29 = {'C', 'R', 'X', 'M', 0x3A, 0xBC, 0xDE, 0xF0, 0x10, 0x00, 0x3A, 0xBC,
                       0x00, 0x03, 0xA1, 0xA2, 0xA3, 0, 0, 0, 0, 0, 0x0C, 0x07, 0xDE, 0xF0, 0, 0};

// Builds a 36-byte transmit frame of kind 0. Identifier 0x124 becomes 0x01, 0x24 in bytes 6 and 7
// and again in bytes 10 and 11; the handle goes big-endian into bytes 22 and 23. The length is
// written to byte 13 only: the data stays 0xD0 and seven zeros whatever it says.
Bytes txFrame11(uint16_t id, uint16_t handle, uint8_t len = 1) {
    Bytes b = {'C', 'T', 'X', 'M', 0, 0, uint8_t(id >> 8), uint8_t(id), 0, 0, uint8_t(id >> 8), uint8_t(id),
               0, len, 0xD0, 0, 0, 0, 0, 0, 0, 0, uint8_t(handle >> 8), uint8_t(handle)};
    b.resize(36, 0);
    return b;
}

// Each test gets its own gateway, so counters and tags start afresh. The clients are locals of the
// test body and are therefore destroyed before the gateway they are connected to.
class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        gwsim::Config cfg;
        // Makes tags predictable: the first client to do the handshake is given 3, the second 4.
        // The handle words in the literal frames rely on it.
        cfg.firstTag = 3;
        gw = std::make_unique<gwsim::Gateway>(cfg);
        // A fatal failure in SetUp keeps the test body from running, so no test works with a
        // gateway that did not start.
        ASSERT_TRUE(gw->start());
    }
    // A client through the handshake (4, 5, 12); answers its tag.
    std::unique_ptr<gwsim::RawClient> client(uint32_t* tag = nullptr) {
        // EXPECT rather than ASSERT throughout, since ASSERT returns without a value and this
        // function has one to return. After a failed step the client is still handed back, and the
        // test goes on with it.
        auto c = std::make_unique<gwsim::RawClient>();
        EXPECT_TRUE(c->connect("127.0.0.1", gw->port()));
        Bytes info(38, 0);
        info[7] = 4;
        EXPECT_TRUE(c->send(request(0x80000001, 4, info)));
        // The answer is a 24-byte header followed by as many payload bytes as the request carried.
        EXPECT_EQ(c->recvMessage(kWait).size(), 24u + 38u);
        EXPECT_TRUE(c->send(request(0x80000002, 5, {0, 0, 0, 0})));
        Bytes r = c->recvMessage(kWait);
        EXPECT_EQ(r.size(), 28u);
        // The tag is the big-endian word behind the 24-byte header: 0, 0, 0, 3 gives 3. If the
        // reply has another size, the caller's variable keeps its old value.
        if (tag && r.size() == 28) *tag = uint32_t(r[24]) << 24 | uint32_t(r[25]) << 16 | uint32_t(r[26]) << 8 | r[27];
        EXPECT_TRUE(c->send(request(0x80000003, 12, {0, 0, 0, 0})));
        EXPECT_EQ(c->recvMessage(kWait).size(), 24u);
        return c;
    }
    // Sends a 32-bit code, big-endian and followed by four zero bytes, with command 7 to enable it
    // or 8 to disable it, then takes the next message as the reply. No bus frame may be on its way
    // to this client at that moment, or it would be read in place of the reply. A failed ASSERT
    // leaves only this helper, not the calling test.
    void enable(gwsim::RawClient& c, uint32_t code, uint32_t command = 7) {
        ASSERT_TRUE(c.send(request(9, command, {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code), 0, 0, 0, 0})));
        Bytes r = c.recvMessage(kWait);
        ASSERT_EQ(r.size(), 24u);
        // The last byte of the reply header must be 0 for the command to count as accepted.
        ASSERT_EQ(r[23], 0);
    }
    std::unique_ptr<gwsim::Gateway> gw;
};

TEST_F(BusTest, SenderGetsItsOwnEchoOfTheWorkedExamplesByteForByte) {
    uint32_t tag = 0;
    auto a = client(&tag);
    ASSERT_EQ(tag, 3u);  // stored by the plug-in as 3 << 10 = 0x0C00: handle words 0x0C00 + slot

    // Taken before the send, so that this value and a second reading after the receipt enclose the
    // echo's stamp.
    const uint64_t before = gw->nowMicros();
    ASSERT_TRUE(a->send(kTx123));  // nothing enabled: the own echo comes all the same
    Bytes e = a->recvMessage(kWait);
    ASSERT_EQ(e.size(), 36u);
    EXPECT_EQ(head(e), kEcho123);
    EXPECT_GE(stampOf(e), before);
    EXPECT_LE(stampOf(e), gw->nowMicros());

    ASSERT_TRUE(a->send(kTx29));
    Bytes e29 = a->recvMessage(kWait);
    ASSERT_EQ(e29.size(), 36u);
    EXPECT_EQ(head(e29), kEcho29);
    // Equal stamps are allowed: two echoes can fall into the same microsecond.
    EXPECT_GE(stampOf(e29), stampOf(e));

    auto m = gw->messages();
    ASSERT_EQ(m.back().isFrame, true);
    EXPECT_EQ(Bytes(m.back().raw.begin(), m.back().raw.end()), kTx29);
    // For a bus frame the recorded code is its kind byte, here the 15 of the 29-bit transmit
    // frame.
    EXPECT_EQ(m.back().code, 15u);
    EXPECT_EQ(gw->counters().echoes, 2u);
}

TEST_F(BusTest, OtherClientsGetEchoesOnlyForIdentifiersTheyEnabled) {
    auto a = client();
    auto b = client();
    enable(*b, 0x123);

    // 0x124 first: if it were forwarded, b would see it before the 0x123 one.
    ASSERT_TRUE(a->send(txFrame11(0x124, 0x0C01)));
    ASSERT_TRUE(a->send(kTx29));
    ASSERT_TRUE(a->send(kTx123));
    Bytes f = b->recvMessage(kWait);
    ASSERT_EQ(f.size(), 36u);
    EXPECT_EQ(head(f), kEcho123);  // the sender's handle word: tag 3, not b's 4

    // This one code opens the way for 29-bit frames as a group: 0x3ABCDEF0 has the bit 0x20000000
    // set and arrives, although its own identifier was never enabled.
    enable(*b, 0x20000000);
    ASSERT_TRUE(a->send(kTx29));
    f = b->recvMessage(kWait);
    ASSERT_EQ(f.size(), 36u);
    EXPECT_EQ(head(f), kEcho29);

    enable(*b, 0x123, 8);
    enable(*b, 0x20000000, 8);
    ASSERT_TRUE(a->send(kTx123));
    ASSERT_TRUE(a->send(kTx29));
    // Six are the three frames of the first round, one of the second and the two just sent.
    // Without this wait the marker injected below could overtake the last two, and its arrival
    // would prove nothing about them.
    ASSERT_TRUE(gw->waitFramesReceived(6, kWait));
    gw->inject(gwsim::Frame{0x20000001, 0, {}, 0});  // nobody enabled it: reaches no one
    // The result is the number of clients reached: 0 while nobody has enabled 0x7FF, 1 after b
    // has.
    EXPECT_EQ(gw->inject(gwsim::Frame{0x7FF, 0, {}, 0}), 0u);
    enable(*b, 0x7FF);
    EXPECT_EQ(gw->inject(gwsim::Frame{0x7FF, 0, {}, 0}), 1u);
    f = b->recvMessage(kWait);
    ASSERT_EQ(f.size(), 36u);
    EXPECT_EQ(f[8], 0);  // the marker frame, nothing disabled came before it
    EXPECT_EQ(f[11], 0xFF);

    // a has all of its own echoes in order.
    for (int kind : {5, 16, 5, 16, 5, 16}) {
        // The order follows the sends: 0x124, 29-bit, 0x123, 29-bit, 0x123, 29-bit. An 11-bit
        // frame is echoed as kind 5, a 29-bit one as kind 16.
        Bytes e = a->recvMessage(kWait);
        ASSERT_EQ(e.size(), 36u);
        EXPECT_EQ(e[8], kind);
    }
    // Just the two frames that b received while their codes were enabled; a's echoes to itself are
    // not in this count.
    EXPECT_EQ(gw->counters().foreignEchoes, 2u);
}

TEST_F(BusTest, EventAndUnconfirmedKindsAreTakenAndNotEchoed) {
    auto a = client();
    auto b = client();
    enable(*a, 0x40000085);
    enable(*b, 0x40000085);
    enable(*b, 0x40000005);
    Bytes k10 = txFrame11(0x85, 0x0C00);
    // Turns the 11-bit frame into event code 0x40000085 of kind 10. The next one is made from it
    // as code 0x40000005 of kind 13.
    k10[4] = 0x40; k10[7] = 0x85; k10[8] = 10;
    Bytes k13 = k10;
    k13[7] = 0x05; k13[11] = 0x05; k13[8] = 13;
    Bytes k64 = {'C', 'T', 'X', 'M', 0x41, 0, 0, 0x10, 64, 0, 0x41, 0, 0, 0x10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0x0C, 0x00};
    k64.resize(36, 0);
    for (const Bytes& f : {k10, k13, k64}) ASSERT_TRUE(a->send(f));
    // Serves as a marker: its echo has to be the first message a receives, so none of the three
    // frames before it was echoed.
    ASSERT_TRUE(a->send(kTx123));
    Bytes e = a->recvMessage(kWait);
    ASSERT_EQ(e.size(), 36u);
    EXPECT_EQ(head(e), kEcho123);
    // All four frames must have been taken before the event is injected; otherwise one of them
    // could still reach b after the event, unseen by the check below.
    ASSERT_TRUE(gw->waitFramesReceived(4, kWait));
    gw->injectEvent(5);
    Bytes ev = b->recvMessage(kWait);
    ASSERT_EQ(ev.size(), 36u);
    EXPECT_EQ(ev[8], 13);  // the injected event is the first thing b sees
    EXPECT_EQ(gw->counters().echoes, 1u);
}

// One row of the table: how to put the message on the bus, with the number of clients reached as
// result, and the bytes the client must then see ahead of the stamp.
struct InjectCase {
    const char* name;
    std::function<size_t(gwsim::Gateway&)> inject;
    Bytes expected;  // bytes 0..27
};

class InjectTable : public BusTest, public ::testing::WithParamInterface<InjectCase> {};

TEST_P(InjectTable, ReachesEnabledClientWithThisLayout) {
    auto c = client();
    // Covers the kinds in the table: a single 11-bit identifier, the group code for 29-bit frames,
    // and one event each for kinds 13 and 10.
    for (uint32_t id : {0x123u, 0x20000000u, 0x40000005u, 0x40000085u}) enable(*c, id);
    const uint64_t before = gw->nowMicros();
    // The two abort rows reach this client whatever tag their handle carries: 0x0C05 is tag 3,
    // slot 5, while 0x1003 is tag 4, slot 3, and the only client here has tag 3.
    EXPECT_EQ(GetParam().inject(*gw), 1u);
    Bytes f = c->recvMessage(kWait);
    ASSERT_EQ(f.size(), 36u);
    EXPECT_EQ(head(f), GetParam().expected);
    EXPECT_GE(stampOf(f), before);
    EXPECT_LE(stampOf(f), gw->nowMicros());
}

// Bytes 22 and 23 are used in two ways. In received frames they hold the last field of the frame
// low byte first, so 0x0100 appears as 0, 1; in aborts they hold the handle high byte first, so
// 0x0C05 appears as 0x0C, 0x05. Event 0x85 is kind 10 and keeps only 0x05 in byte 25. A length of
// 0x28 passes through to byte 13 unchanged.
INSTANTIATE_TEST_SUITE_P(
    Kinds, InjectTable,
    ::testing::Values(
        InjectCase{"Std11BitLostLowByte",
                   [](gwsim::Gateway& g) { return g.inject({0x123, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 3}); },
                   {'C', 'R', 'X', 'M', 0, 0, 0x01, 0x23, 0, 0, 0x01, 0x23, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8, 3, 0, 0, 0, 0, 0}},
        InjectCase{"Std11BitLostHighByte",
                   [](gwsim::Gateway& g) { return g.inject({0x123, 0x28, {}, 0x0100}); },
                   {'C', 'R', 'X', 'M', 0, 0, 0x01, 0x23, 0, 0, 0x01, 0x23, 0, 0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        InjectCase{"Ext29Bit",
                   [](gwsim::Gateway& g) { return g.inject({0x3ABCDEF0, 2, {0xAA, 0xBB}, 0}); },
                   {'C', 'R', 'X', 'M', 0x3A, 0xBC, 0xDE, 0xF0, 15, 0, 0x3A, 0xBC, 0, 2, 0xAA, 0xBB, 0, 0, 0, 0, 0, 0, 0, 0, 0xDE, 0xF0, 0, 0}},
        InjectCase{"EventLow",
                   [](gwsim::Gateway& g) { return g.injectEvent(5, 2, {0x11, 0x22}); },
                   {'C', 'R', 'X', 'M', 0x40, 0, 0, 0x05, 13, 0, 0, 0x05, 0, 2, 0x11, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0, 0}},
        InjectCase{"EventHigh",
                   [](gwsim::Gateway& g) { return g.injectEvent(0x85); },
                   {'C', 'R', 'X', 'M', 0x40, 0, 0, 0x85, 10, 0, 0, 0x85, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0, 0}},
        InjectCase{"TxAbort12",
                   [](gwsim::Gateway& g) { return g.sendTxAbort(0x0C05, 12); },
                   {'C', 'R', 'X', 'M', 0, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0C, 0x05, 0, 0, 0, 0}},
        InjectCase{"TxAbort17",
                   [](gwsim::Gateway& g) { return g.sendTxAbort(0x1003, 17); },
                   {'C', 'R', 'X', 'M', 0, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x03, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The values lie just past a limit where there is one: 0x800 follows the last 11-bit identifier
// 0x7FF, and 256 follows the last event number that fits a byte. Both the results and the counter
// have to stay at 0.
TEST_F(BusTest, InvalidInjectionsReachNobody) {
    auto c = client();
    enable(*c, 0x123);
    EXPECT_EQ(gw->inject({0x800, 0, {}, 0}), 0u);         // not an 11-bit identifier
    EXPECT_EQ(gw->inject({0x40000005, 0, {}, 0}), 0u);    // events go through injectEvent
    EXPECT_EQ(gw->injectEvent(256), 0u);
    EXPECT_EQ(gw->sendTxAbort(0x0C00, 5), 0u);            // not an abort kind
    EXPECT_EQ(gw->counters().delivered, 0u);
}

TEST_F(BusTest, GeneratorSendsCountingFramesWithRisingTimeStamps) {
    auto c = client();
    enable(*c, 0x100);
    gwsim::GenSpec spec;
    spec.frame = {0x100, 4, {}, 0};
    spec.gap = 500us;
    spec.count = 20;
    const auto id = gw->startGenerator(spec);
    ASSERT_NE(id, 0u);
    uint64_t last = 0;
    for (uint32_t i = 0; i < 20; ++i) {
        Bytes f = c->recvMessage(kWait);
        ASSERT_EQ(f.size(), 36u) << i;
        EXPECT_EQ(f[8], 0);
        EXPECT_EQ(f[13], 4);
        // The generator writes its running number into the data, low byte first: frame 1 carries
        // 1, 0, 0, 0.
        EXPECT_EQ(uint32_t(f[14] | f[15] << 8 | f[16] << 16 | f[17] << 24), i);
        if (i > 0) {
            EXPECT_GE(stampOf(f) - last, 500u);  // scheduled 500 us apart
        }
        last = stampOf(f);
    }
    // The client can hold the last frame before the gateway has counted it or its generator has
    // ended, so both are waited for instead of being checked at once.
    ASSERT_TRUE(gw->waitCounters([](const gwsim::Counters& k) { return k.injected == 20; }, kWait));
    const auto deadline = gwsim::Clock::now() + kWait;
    while (gw->generatorRunning(id) && gwsim::Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(gw->generatorRunning(id));
    EXPECT_EQ(gw->generatorSent(id), 20u);
}

// Generators stamp a frame with its schedule before they queue it, so two
// of them, or a generator and an injection, could queue out of stamp order:
// a connection must still never see the gateway's clock go back.
TEST_F(BusTest, SeveralSendersNeverSetAConnectionsClockBack) {
    auto c = client();
    // All codes are enabled before the first sender starts, because enable would take a bus frame
    // for its reply.
    for (uint32_t code : {0x100u, 0x101u, 0x102u, 0x40000005u}) enable(*c, code);
    constexpr uint64_t kEach = 1500, kInjected = 500;
    for (uint32_t id : {0x100u, 0x101u, gwsim::kEventBase + 5}) {
        gwsim::GenSpec spec;
        spec.frame = {id, 2, {}, 0};
        spec.gap = 50us;
        spec.count = kEach;
        ASSERT_NE(gw->startGenerator(spec), 0u);
    }
    // Injected from the test's thread while the generators may still be running, under an
    // identifier none of them uses. Nothing is read until all are in, so the gateway and the
    // sockets have to hold the backlog.
    for (uint64_t i = 0; i < kInjected; ++i) ASSERT_EQ(gw->inject({0x102, 1, {uint8_t(i)}, 0}), 1u);
    uint64_t last = 0;
    // 3 * 1500 generated and 500 injected frames make 5000 messages. Which sender is next is left
    // open; only a stamp smaller than the one before fails.
    for (uint64_t i = 0; i < 3 * kEach + kInjected; ++i) {
        const Bytes f = c->recvMessage(kWait);
        ASSERT_EQ(f.size(), 36u) << i;
        ASSERT_GE(stampOf(f), last) << "message " << i << " of kind " << int(f[8]);
        last = stampOf(f);
    }
}

TEST_F(BusTest, PacedGeneratorTakesTheBusOnlyWhenItsFrameIsDue) {
    gw->setPacing(1000000, gwsim::Stuffing::Worst); // an 8-byte frame: 135 us
    auto c = client();
    enable(*c, 0x100);
    gwsim::GenSpec slow;
    slow.frame = {0x100, 8, {}, 0};
    slow.gap = 100ms;
    slow.count = 3;
    ASSERT_NE(gw->startGenerator(slow), 0u);
    Bytes first = c->recvMessage(kWait);
    ASSERT_EQ(first.size(), 36u);
    ASSERT_EQ(first[8], 0) << "the generator's first frame";
    // Between the generator's frames the bus is free: a frame sent now goes
    // out now, not behind the generator's next frame, which is due 100 ms
    // after its first (reserved ahead, the bus would stay taken until then).
    ASSERT_TRUE(c->send(kTx123));
    Bytes echo;
    // Four attempts are enough: of the three generator frames one has been read, so at most two
    // can come before the echo.
    for (int i = 0; i < 4 && (echo.size() != 36u || echo[8] != 5); ++i) echo = c->recvMessage(kWait);
    ASSERT_EQ(echo.size(), 36u);
    ASSERT_EQ(echo[8], 5) << "the own echo";
    // Half of the 100 ms gap separates the two outcomes clearly. The difference is unsigned, so an
    // echo stamped before the generator's frame would wrap to a huge value and fail as well.
    EXPECT_LT(stampOf(echo) - stampOf(first), 50000u) << "microseconds after the generator's frame";
}

TEST_F(BusTest, EndlessGeneratorStopsOnRequest) {
    auto c = client();
    enable(*c, 0x40000003);
    gwsim::GenSpec spec;
    // The count is left at its default, with which the generator runs until it is stopped.
    spec.frame.id = gwsim::kEventBase + 3;  // event generator
    spec.gap = 0us;
    const auto id = gw->startGenerator(spec);
    Bytes f = c->recvMessage(kWait);
    ASSERT_EQ(f.size(), 36u);
    EXPECT_EQ(f[8], 13);
    EXPECT_TRUE(gw->generatorRunning(id));
    gw->stopGenerator(id);
    // Checked without a wait: the generator must no longer count as running when stopGenerator
    // returns. Its number of sent frames can still be asked for afterwards.
    EXPECT_FALSE(gw->generatorRunning(id));
    EXPECT_GT(gw->generatorSent(id), 0u);
}

TEST_F(BusTest, BlastDeliversEveryFrameInOrderToEnabledClientsOnly) {
    auto c = client();
    auto other = client();
    enable(*c, 0x321);
    constexpr uint64_t kCount = 200000;
    std::atomic<uint64_t> got{0};
    std::atomic<bool> inOrder{true};
    // Reads alongside the blast, so that the client's connection is drained while 200000 frames
    // are sent. A message of the wrong size ends the thread early; join then still returns, and
    // the count below shows the shortfall.
    std::thread reader([&] {
        for (uint64_t i = 0; i < kCount; ++i) {
            Bytes f = c->recvMessage(kWait);
            if (f.size() != 36) return;
            uint64_t seq = 0;
            // The running number fills all eight data bytes, low byte first, so it is put together
            // from byte 21 down to byte 14.
            for (int b = 7; b >= 0; --b) seq = seq << 8 | f[size_t(14 + b)];
            if (seq != i) inOrder = false;
            ++got;
        }
    });
    const auto t0 = gwsim::Clock::now();
    EXPECT_EQ(gw->blast({0x321, 8, {}, 0}, kCount), kCount);
    reader.join();
    const double secs = std::chrono::duration<double>(gwsim::Clock::now() - t0).count();
    EXPECT_EQ(got.load(), kCount);
    EXPECT_TRUE(inOrder.load());
    EXPECT_EQ(gw->counters().delivered, kCount);
    // Recorded in the test report only: speed depends on the machine and is not a condition for
    // passing.
    RecordProperty("frames_per_second", std::to_string(uint64_t(kCount / secs)));
    // `other` enabled nothing: the first thing it gets is this marker.
    enable(*other, 0x001);
    gw->inject({0x001, 0, {}, 0});
    Bytes f = other->recvMessage(kWait);
    ASSERT_EQ(f.size(), 36u);
    EXPECT_EQ(f[11], 0x01);
}

struct BitsCase {
    uint32_t id;
    uint8_t len;
    unsigned worst;
};

class FrameBitsTable : public ::testing::TestWithParam<BitsCase> {};

TEST_P(FrameBitsTable, WorstCaseAndExactStuffing) {
    const auto& k = GetParam();
    EXPECT_EQ(gwsim::frameBits(k.id, k.len, nullptr, gwsim::Stuffing::Worst), k.worst);
    // Bits without stuffing: 47 for an 11-bit frame or 67 for a 29-bit one, plus 8 for each data
    // byte, of which there are at most 8. Length 15 thus gives 47 + 64 = 111, and its worst case
    // of 135 adds 24 stuff bits.
    const unsigned base = ((k.id & gwsim::kExtFlag) ? 67u : 47u) + 8u * std::min<unsigned>(k.len & 15, 8);
    // Exact stuffing lies between none and the worst case for any content.
    for (uint8_t fill : {0x00, 0xFF, 0x55, 0x0F, 0x3C}) {
        uint8_t data[8];
        std::fill(data, data + 8, fill);
        // The fills range from one long run of equal bits (0x00, 0xFF) to constant change (0x55),
        // so the exact count is tried with much and with little stuffing in the data.
        const unsigned exact = gwsim::frameBits(k.id, k.len, data, gwsim::Stuffing::Exact);
        EXPECT_GE(exact, base);
        EXPECT_LE(exact, k.worst);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameBitsTable,
                         ::testing::Values(BitsCase{0x000, 0, 55}, BitsCase{0x7FF, 8, 135},
                                           BitsCase{0x123, 15, 135},  // length nibble above 8: 8 bytes
                                           BitsCase{0x20000000, 0, 80}, BitsCase{0x3FFFFFFF, 8, 160}));

// The remaining 13 of the 47 bits come after the CRC and are not subject to stuffing, which leaves
// 6 stuff bits and 53 bits in total.
TEST(FrameBits, AllZeroFrameStuffsEveryFifthBit) {
    // 34 zero bits from start of frame through the CRC (which is 0): a stuff
    // bit after bits 5, 10, ..., 30.
    EXPECT_EQ(gwsim::frameBits(0, 0, nullptr, gwsim::Stuffing::Exact), 47u + 6u);
}

TEST_F(BusTest, PacingSpacesInjectedAndTransmittedFramesByTheirBitTime) {
    gw->setPacing(100000, gwsim::Stuffing::Worst);  // 135 bits: 1350 us per 8-byte frame
    auto a = client();
    auto b = client();
    enable(*b, 0x123);
    const auto t0 = gwsim::Clock::now();
    EXPECT_EQ(gw->blast({0x123, 8, {}, 0}, 10), 10u);
    // Ten frames of 1350 us each: blast may not return before the last of them has had its time on
    // the bus.
    EXPECT_GE(gwsim::Clock::now() - t0, 13500us);
    uint64_t last = 0;
    for (int i = 0; i < 10; ++i) {
        Bytes f = b->recvMessage(kWait);
        ASSERT_EQ(f.size(), 36u);
        if (i > 0) {
            // One microsecond less than the frame time, since stamps are whole microseconds. The
            // first frame has no predecessor to be measured against.
            EXPECT_GE(stampOf(f) - last, 1349u);
        }
        last = stampOf(f);
    }
    // A client's transmissions take the bus as well.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(a->send(kTx123));
    last = 0;
    for (int i = 0; i < 5; ++i) {
        // This client enabled nothing, so the frames of the blast did not reach it and its first
        // message is its own echo.
        Bytes e = a->recvMessage(kWait);
        ASSERT_EQ(e.size(), 36u);
        if (i > 0) {
            EXPECT_GE(stampOf(e) - last, 1349u);
        }
        last = stampOf(e);
    }
}

// Frames a client handed over together wait in the gateway and take the bus
// back to back: each echo's stamp is exactly one frame time after the one
// before, however late the simulator's thread woke from that transmission.
TEST_F(BusTest, FramesWaitingInTheGatewayGoOutBackToBack) {
    gw->setPacing(100000, gwsim::Stuffing::Worst);  // 1350 us per 8-byte frame
    auto a = client();
    Bytes burst;
    // Ten frames of 36 bytes go out in a single send of 360 bytes, so that the later ones are
    // already waiting while the first is on the bus.
    for (int i = 0; i < 10; ++i) burst.insert(burst.end(), kTx123.begin(), kTx123.end());
    ASSERT_TRUE(a->send(burst));
    uint64_t last = 0;
    for (int i = 0; i < 10; ++i) {
        Bytes e = a->recvMessage(kWait);
        ASSERT_EQ(e.size(), 36u);
        if (i > 0) {
            EXPECT_GE(stampOf(e) - last, 1349u) << i;
            // The upper limit is the point of this test: a late wake-up added to the schedule
            // would show as a larger distance, while 1 us of rounding is let through.
            EXPECT_LE(stampOf(e) - last, 1351u) << i << ": the bus stood idle between waiting frames";
        }
        last = stampOf(e);
    }
}

}  // namespace

namespace {

TEST(BusQueue, FullQueueDropsBusFramesOnlyWhenAskedTo) {
    gwsim::Config cfg;
    // Room for 100 frames of 36 bytes, or 3600 bytes, so that the queue fills soon once the client
    // stops reading.
    cfg.sendQueueLimit = 36 * 100;
    cfg.dropWhenFull = true;
    gwsim::Gateway gw(cfg);
    ASSERT_TRUE(gw.start());
    gwsim::RawClient c;  // enables an identifier, then never reads again
    ASSERT_TRUE(c.connect("127.0.0.1", gw.port()));
    // The identifier is enabled without a handshake, and with a payload of just the four code
    // bytes.
    ASSERT_TRUE(c.send(request(1, 7, {0, 0, 0, 0x55})));
    ASSERT_EQ(c.recvMessage(kWait).size(), 24u);
    constexpr uint64_t kCount = 1000000;  // 36 MB: more than socket buffers hold
    EXPECT_EQ(gw.blast({0x55, 8, {}, 0}, kCount), kCount);
    const auto k = gw.counters();
    EXPECT_GT(k.dropped, 0u);
    // Every frame is booked exactly once, as delivered or as dropped. The result of blast includes
    // the dropped ones, so it alone would not show the loss.
    EXPECT_EQ(k.delivered + k.dropped, kCount);
}

}  // namespace
