// The simulator's command side, seen from a raw socket client that writes
// the request bytes itself.
#include "support/cmd_request.h"
#include "gwsim/gwsim.h"
#include "gwsim/raw_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <memory>

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// An upper bound for each wait that should succeed. Waits that are meant to run out, such as the
// 50 ms one further down, use a shorter limit of their own.
constexpr auto kWait = 5000ms;

// A request as the byte table lays it out: magic, transaction id, command,
// reserved, payload length, result, payload; all words big-endian.
Bytes request(uint32_t txn, uint32_t code, const Bytes& payload = {}) {
    return vexo::test::cmdRequest(txn, code, payload);
}

// Reads a big-endian word, so the bytes 0 0 4 1 give 0x0401 = 1025. The access through at() throws
// on a reply that is too short, which fails the test instead of reading past the end.
uint32_t word(const Bytes& b, size_t at) {
    return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
}
// Needs a whole header: the payload starts at byte 24, after six words of four bytes. A reply of
// exactly 24 bytes gives an empty payload.
Bytes payloadOf(const Bytes& reply) { return Bytes(reply.begin() + 24, reply.end()); }

// googletest builds a new fixture object for each test, so stored values, tags, counters and
// recorded messages start afresh on a gateway of the test's own.
class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    void start(gwsim::Config cfg) {
        gw = std::make_unique<gwsim::Gateway>(cfg);
        std::string err;
        // A fatal assertion leaves just this function. Since SetUp calls it, googletest then skips
        // the test body, which would otherwise use a gateway that is not running.
        ASSERT_TRUE(gw->start(&err)) << err;
    }
    std::unique_ptr<gwsim::RawClient> connect() {
        auto c = std::make_unique<gwsim::RawClient>();
        // EXPECT and not ASSERT, because the fatal form returns without a value and does not
        // compile in a function that returns one. The same holds for roundTrip.
        EXPECT_TRUE(c->connect("127.0.0.1", gw->port())) << std::strerror(errno);
        return c;
    }
    // Sends one request and answers its reply (empty when none came).
    Bytes roundTrip(gwsim::RawClient& c, uint32_t txn, uint32_t code, const Bytes& payload = {}) {
        EXPECT_TRUE(c.send(request(txn, code, payload)));
        return c.recvMessage(kWait);
    }
    std::unique_ptr<gwsim::Gateway> gw;
};

TEST_F(GatewayTest, HandshakeRepliesCarryTransactionIdCodeAndPayload) {
    auto c = connect();
    // Command 4 with the request record: 0 at 0..3, 4 at 4..7, zeros after.
    Bytes info(38, 0);
    info[7] = 4;
    Bytes r = roundTrip(*c, 0x80000001, 4, info);
    // 24 header bytes and the 38 bytes of the record. In the record, three 16-bit values stand at
    // 10..15, the 14 identification characters at 16..29, the feature word at 30..31 and a single
    // byte at 32. The header's length word is therefore 38 and its result word 0.
    const Bytes expected = {
        'C', 'E', 'C', 'M', 0x80, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 38, 0, 0, 0, 0,
        // information record: the documented defaults
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
        'G', 'W', 'S', 'I', 'M', '-', 'S', 'N', '-', '0', '0', '0', '0', '1',
        0x08, 0x63, 0x20, 0, 0, 0, 0, 0};
    EXPECT_EQ(r, expected);

    r = roundTrip(*c, 0x80000002, 5, {0, 0, 0, 0});
    EXPECT_EQ(r, (Bytes{'C', 'E', 'C', 'M', 0x80, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}));

    // The reply to command 12 has no payload, so the effect of the request shows only in the
    // gateway's state, read below as linkParam.
    r = roundTrip(*c, 0x80000003, 12, {0x12, 0x34, 0x56, 0x78});
    EXPECT_EQ(r, (Bytes{'C', 'E', 'C', 'M', 0x80, 0, 0, 3, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Must be fatal: the next line takes element 0 of this list.
    ASSERT_EQ(gw->connections().size(), 1u);
    auto st = gw->connection(gw->connections()[0]);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->tag, 0);
    ASSERT_TRUE(st->linkParam);
    EXPECT_EQ(*st->linkParam, 0x12345678u);
}

// One row of the command table. The name becomes the suffix of the test's name, so it has to be
// unique and made of letters, digits and underscores.
struct CommandCase {
    const char* name;
    uint32_t code;
    Bytes payload;
    uint32_t result;
    Bytes replyPayload;
};

// Takes the running gateway from one base and GetParam() from the other. As each row runs as a
// test of its own, SetBaud cannot influence what GetBaudUnset reads.
class CommandTable : public GatewayTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTable, AnswersWithResultAndPayload) {
    const CommandCase& k = GetParam();
    auto c = connect();
    Bytes r = roundTrip(*c, 0x01020304, k.code, k.payload);
    // Guards the reads below, because payloadOf() needs the full header.
    ASSERT_GE(r.size(), 24u);
    EXPECT_EQ(word(r, 4), 0x01020304u);
    EXPECT_EQ(word(r, 8), k.code);
    EXPECT_EQ(word(r, 12), 0u);
    EXPECT_EQ(word(r, 16), k.replyPayload.size());
    EXPECT_EQ(word(r, 20), k.result);
    EXPECT_EQ(payloadOf(r), k.replyPayload);
}

// The cast makes the values wrap after 255: counting(1024, 7) holds 255 at index 248 and 0 at
// index 249. counting(40, 0x80) runs from 0x80 to 0xA7.
Bytes counting(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
    return b;
}

// Result 22 stands for a known command with an unacceptable payload: two bytes where command 2
// takes four, or an identifier such as 0x10000000 for command 7. Result 38 stands for a code that
// names no command, be it a hole in the range (1, 9) or beyond it (21, 0xFFFFFFFF). Both come with
// an empty payload, and the transaction id and code are still returned.
INSTANTIATE_TEST_SUITE_P(
    Codes, CommandTable,
    ::testing::Values(
        CommandCase{"GetBaudUnset", 3, {0, 0, 0, 0}, 0, {0x7F, 0xFF, 0xFF, 0xFF}},
        CommandCase{"SetBaud", 2, {0, 0, 0, 3}, 0, {}},
        CommandCase{"SetBaudShort", 2, {0, 3}, 22, {}},
        CommandCase{"KeepAlive", 6, {0xAF, 0xFE, 0xBA, 0xFF}, 0, {}},
        CommandCase{"Enable11Bit", 7, {0, 0, 1, 0x23, 0, 0, 0, 0}, 0, {}},
        CommandCase{"EnableUnknownClass", 7, {0x10, 0, 0, 0}, 22, {}},
        CommandCase{"Disable", 8, {0, 0, 1, 0x23, 0, 0, 0, 0}, 0, {}},
        CommandCase{"Query10", 10, {9, 9, 9, 9}, 0, {0, 0, 0x0A, 0x0A}},
        CommandCase{"PassThroughEchoes", 11, {1, 2, 3}, 0, {1, 2, 3}},
        CommandCase{"Query13", 13, Bytes(8, 0), 0, Bytes(8, 0x13)},
        CommandCase{"Query14", 14, Bytes(8, 0), 0, Bytes(8, 0x14)},
        CommandCase{"Flush", 15, {'R', 'F', 'L', 'S'}, 0, {}},
        CommandCase{"Record80", 16, Bytes(80, 0xEE), 0, counting(80, 0)},
        CommandCase{"Record80NoBuffer", 16, {}, 0, counting(80, 0)},
        CommandCase{"Exchange17", 17, {1, 2, 3, 4}, 0, {0, 0, 0x11, 0x11}},
        CommandCase{"Record40", 18, Bytes(40, 0), 0, counting(40, 0x80)},
        CommandCase{"Set19", 19, {0, 0, 0, 7}, 0, {}},
        CommandCase{"Query20", 20, {0, 0, 0, 0}, 0, {0, 0, 0x20, 0x20}},
        CommandCase{"Unused1", 1, {}, 38, {}},
        CommandCase{"Unused9", 9, {0, 0, 0, 0}, 38, {}},
        CommandCase{"Beyond", 21, {}, 38, {}},
        CommandCase{"Huge", 0xFFFFFFFF, {}, 38, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GatewayTest, StoredValuesPersistAcrossConnections) {
    auto a = connect();
    roundTrip(*a, 1, 2, {0, 0, 0, 9});        // baud-rate code 9
    roundTrip(*a, 2, 19, {0xCA, 0xFE, 0, 1});  // 32-bit setting
    roundTrip(*a, 3, 17, {5, 6, 7, 8});        // exchange: stores 05 06 07 08
    auto b = connect();
    EXPECT_EQ(payloadOf(roundTrip(*b, 4, 3, {0, 0, 0, 0})), (Bytes{0, 0, 0, 9}));
    // Command 17 answers with the value stored before the request and then keeps the one it was
    // sent. Connection b therefore reads 5 6 7 8, left by connection a, while its own zeros become
    // the stored value.
    EXPECT_EQ(payloadOf(roundTrip(*b, 5, 17, {0, 0, 0, 0})), (Bytes{5, 6, 7, 8}));
    EXPECT_EQ(gw->value(19), (Bytes{0xCA, 0xFE, 0, 1}));
    EXPECT_EQ(gw->baudRate(), 9u);

    // A gateway that lost its baud rate.
    gw->setBaudRate(gwsim::kBaudUnknown);
    // The unknown baud rate reads the same as one that was never set, compare GetBaudUnset above.
    // The change reaches a connection that is already open.
    EXPECT_EQ(payloadOf(roundTrip(*b, 6, 3, {0, 0, 0, 0})), (Bytes{0x7F, 0xFF, 0xFF, 0xFF}));
}

TEST_F(GatewayTest, ConfiguredInformationValuesAndPassThroughReply) {
    gwsim::InfoRecord in;
    in.value10 = 0x1234;
    in.value12 = 0xABCD;
    in.value14 = 0x5566;
    in.features = 0xFFFF;
    // Goes out as a two's complement byte: 256 - 127 = 129 = 0x81, checked at offset 32 below.
    in.byte32 = -127;
    in.ident.fill('x');
    gw->setInfo(in);
    ASSERT_TRUE(gw->setValue(10, {1, 2, 3, 4}));
    EXPECT_FALSE(gw->setValue(10, {1, 2, 3}));  // wrong size refused
    EXPECT_FALSE(gw->setValue(11, {1}));        // not a stored value
    // Replaces the echo of command 11: the one-byte request at the end of this test gets these
    // five bytes back.
    gw->setPassThroughReply(Bytes{9, 8, 7, 6, 5});

    auto c = connect();
    Bytes p = payloadOf(roundTrip(*c, 1, 4, Bytes(38, 0)));
    ASSERT_EQ(p.size(), 38u);
    EXPECT_EQ(Bytes(p.begin() + 10, p.begin() + 16), (Bytes{0x12, 0x34, 0xAB, 0xCD, 0x55, 0x66}));
    EXPECT_EQ(Bytes(p.begin() + 16, p.begin() + 30), Bytes(14, 'x'));
    EXPECT_EQ(p[30], 0xFF);
    EXPECT_EQ(p[31], 0xFF);
    EXPECT_EQ(p[32], 0x81);
    EXPECT_EQ(payloadOf(roundTrip(*c, 2, 10, {0, 0, 0, 0})), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(payloadOf(roundTrip(*c, 3, 11, {1})), (Bytes{9, 8, 7, 6, 5}));
}

TEST_F(GatewayTest, EachConnectionGetsTheLowestFreeTag) {
    // The tag is the first payload word of the reply to command 5, hence offset 24.
    auto tagOf = [&](gwsim::RawClient& c) { return word(roundTrip(c, 1, 5, {0, 0, 0, 0}), 24); };
    auto a = connect();
    auto b = connect();
    auto d = connect();
    EXPECT_EQ(tagOf(*a), 0u);
    EXPECT_EQ(tagOf(*b), 1u);
    EXPECT_EQ(tagOf(*d), 2u);
    b->close();
    // The gateway notices the close some time after the client made it. Without this wait the new
    // connection could arrive while tag 1 is still taken and get 3.
    ASSERT_TRUE(gw->waitConnectionCount(2, kWait));
    auto e = connect();
    EXPECT_EQ(tagOf(*e), 1u);  // freed tag handed out again
}

TEST_F(GatewayTest, TagsStartAtTheConfiguredValueAndRunOutAfter64) {
    // Has to come before the first connection, whose tag it decides.
    gw->setFirstTag(62);
    std::vector<std::unique_ptr<gwsim::RawClient>> cs;
    std::vector<uint32_t> tags;
    for (int i = 0; i < 65; ++i) {
        // The clients stay in the vector so that their connections remain open. A client that went
        // out of scope would free its tag, and the 65th would find one.
        cs.push_back(connect());
        Bytes r = roundTrip(*cs.back(), uint32_t(i), 5, {0, 0, 0, 0});
        ASSERT_GE(r.size(), 24u);
        // A refused request is noted as 0xFFFFFFFF, which cannot be mistaken for a tag from 0 to
        // 63.
        tags.push_back(word(r, 20) == 0 ? word(r, 24) : 0xFFFFFFFF);
    }
    EXPECT_EQ(tags[0], 62u);
    EXPECT_EQ(tags[1], 63u);
    EXPECT_EQ(tags[2], 0u);   // wraps to the bottom
    // Connection i gets (62 + i) modulo 64, so for i = 63 that is 125 - 64 = 61, the last free
    // one.
    EXPECT_EQ(tags[63], 61u);
    EXPECT_EQ(tags[64], 0xFFFFFFFFu);  // none free: a non-zero result
}

TEST_F(GatewayTest, MessagesSplitAnywhereOrPackedTogetherAreAllAnswered) {
    auto c = connect();
    Bytes stream;
    for (uint32_t i = 1; i <= 3; ++i) {
        Bytes r = request(i, 6, {0xAF, 0xFE, 0xBA, 0xFF});
        stream.insert(stream.end(), r.begin(), r.end());
    }
    // One byte per send, then all three at once.
    for (uint8_t b : stream) {
        ASSERT_TRUE(c->send(&b, 1));
    }
    ASSERT_TRUE(c->send(stream));
    for (uint32_t i = 0; i < 6; ++i) {
        Bytes r = c->recvMessage(kWait);
        ASSERT_EQ(r.size(), 24u) << "reply " << i;
        // The same three requests were sent twice, so the expected ids run 1, 2, 3, 1, 2, 3.
        EXPECT_EQ(word(r, 4), i % 3 + 1);
    }
}

TEST_F(GatewayTest, LargestPayloadIsServedAndOneMoreClosesTheConnection) {
    auto c = connect();
    Bytes big = counting(1024, 7);
    Bytes r = roundTrip(*c, 1, 11, big);
    EXPECT_EQ(r.size(), 1048u);
    EXPECT_EQ(payloadOf(r), big);

    Bytes over = request(2, 11, {});
    // Patches the length word at bytes 16..19 to 0x0401. No payload follows, so the gateway has to
    // close on the header's claim alone and not wait for the 1025 bytes.
    over[16] = 0; over[17] = 0; over[18] = 0x04; over[19] = 0x01;  // length 1025
    ASSERT_TRUE(c->send(over));
    EXPECT_TRUE(c->waitClosed(kWait));
    // Waits on a condition instead of reading the counters once, as the client may see the close
    // before the gateway has counted it.
    EXPECT_TRUE(gw->waitCounters([](const gwsim::Counters& k) { return k.badStreams == 1 && k.open == 0; }, kWait));
}

TEST_F(GatewayTest, BadMagicClosesOnlyThatConnection) {
    auto bad = connect();
    auto good = connect();
    // These eight bytes are less than a header, so the connection has to be closed on the magic
    // without waiting for the other sixteen.
    ASSERT_TRUE(bad->send(Bytes{'C', 'R', 'X', 'M', 0, 0, 0, 0}));  // a gateway never receives CRXM
    EXPECT_TRUE(bad->waitClosed(kWait));
    Bytes r = roundTrip(*good, 7, 6, {0xAF, 0xFE, 0xBA, 0xFF});
    EXPECT_EQ(r.size(), 24u);
}

TEST_F(GatewayTest, RecordsEveryRequestInOrderWithItsFields) {
    auto c = connect();
    // Serves below as the sequence number to search from, so that just the messages recorded after
    // this point are found.
    const size_t mark = gw->messageCount();
    roundTrip(*c, 0x11, 6, {0xAF, 0xFE, 0xBA, 0xFF});
    roundTrip(*c, 0x12, 7, {0, 0, 0x01, 0x23, 0, 0, 0, 0});
    auto m = gw->waitCommand(7, kWait, mark);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->transId, 0x12u);
    EXPECT_EQ(m->payload, (Bytes{0, 0, 0x01, 0x23, 0, 0, 0, 0}));
    EXPECT_FALSE(m->isFrame);

    auto all = gw->messages(mark);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].code, 6u);
    EXPECT_EQ(all[1].code, 7u);
    EXPECT_LT(all[0].seq, all[1].seq);
    // Times may be equal when two requests fall into one tick of the clock, whereas sequence
    // numbers must differ.
    EXPECT_LE(all[0].when, all[1].when);
    EXPECT_EQ(all[0].conn, all[1].conn);

    // "The next request of code 7": nothing newer yet.
    EXPECT_FALSE(gw->waitCommand(7, 50ms, m->seq + 1));
    roundTrip(*c, 0x13, 7, {0, 0, 0x01, 0x24});
    auto next = gw->waitCommand(7, kWait, m->seq + 1);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->transId, 0x13u);
    EXPECT_EQ(gw->counters().commands, 3u);
    EXPECT_EQ(gw->counters().replies, 3u);
}

TEST_F(GatewayTest, EnabledIdentifiersAreCountedPerConnection) {
    auto a = connect();
    auto b = connect();
    // 0x123 is enabled twice, so it needs two disables to go away: the first leaves it in the
    // list, the second at the end of the test removes it. The list names it once, whatever its
    // count.
    for (Bytes id : {Bytes{0, 0, 1, 0x23}, Bytes{0, 0, 1, 0x23}, Bytes{0x20, 0, 0, 0}, Bytes{0x40, 0, 0, 0x85}})
        EXPECT_EQ(word(roundTrip(*a, 1, 7, id), 20), 0u);
    roundTrip(*a, 2, 8, {0, 0, 1, 0x23});  // one of two handles disabled it
    roundTrip(*b, 3, 7, {0, 0, 0, 0x10});

    auto ids = gw->connections();
    ASSERT_EQ(ids.size(), 2u);
    auto sa = gw->connection(ids[0]);
    auto sb = gw->connection(ids[1]);
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(sa->enabled, (std::vector<uint32_t>{0x123, 0x20000000, 0x40000085}));
    EXPECT_EQ(sb->enabled, (std::vector<uint32_t>{0x10}));

    roundTrip(*a, 4, 8, {0, 0, 1, 0x23});
    EXPECT_EQ(gw->connection(ids[0])->enabled, (std::vector<uint32_t>{0x20000000, 0x40000085}));
}

TEST_F(GatewayTest, CountsConnectionsAndKeepsStateOfClosedOnes) {
    auto a = connect();
    // The operating system can complete a client's connect() before the gateway has accepted it.
    // Without the wait the list could still be empty and at(0) would throw.
    ASSERT_TRUE(gw->waitAccepted(1, kWait));
    const uint64_t id = gw->connections().at(0);
    a->close();
    ASSERT_TRUE(gw->waitConnectionCount(0, kWait));
    // The id was taken while the connection was open and still finds its state after the close.
    auto st = gw->connection(id);
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->open);
    auto k = gw->counters();
    EXPECT_EQ(k.accepted, 1u);
    EXPECT_EQ(k.closed, 1u);
}

// No fixture here, since the test needs two gateways. The first stays in scope to the end and so
// keeps the port that the second is told to use.
TEST(GatewayStart, ReportsABindFailure) {
    gwsim::Gateway first;
    ASSERT_TRUE(first.start());
    gwsim::Config cfg;
    cfg.port = first.port();
    gwsim::Gateway second(cfg);
    std::string err;
    EXPECT_FALSE(second.start(&err));
    EXPECT_NE(err.find(std::to_string(first.port())), std::string::npos) << err;
    EXPECT_EQ(first.address(), "127.0.0.1:" + std::to_string(first.port()));
}

}  // namespace
