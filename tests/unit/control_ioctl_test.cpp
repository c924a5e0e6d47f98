// I/O control: every code, against a peer that answers the commands.
#include "datapath_fixture.h"

namespace vexo::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Fixture for the I/O control tests. The peer calls answer anew for each request, so a test may
// change the reply between two calls; with answer empty the request's payload comes back with
// result 0. Tests then compare three things: the return value, the caller's record, and what
// sent() says reached the gateway.
class Ioctl : public DatapathFixture {
  protected:
    HostHandle *h = nullptr;
    std::unique_ptr<CommandPeer> peer;
    // Reply per command; default: success with the request's payload.
    std::function<CommandPeer::Reply(const CommandPeer::Request &)> answer;

    // The base set-up must run first, as gw and open() depend on it. 250 and 100 are the receive
    // and transmit time-outs in milliseconds that TimeOuts reads back. Feature bit 0x0800 is set
    // here because the codes listed for IoctlFeature answer VEXO_UNSUPPORTED without it.
    void SetUp() override {
        DatapathFixture::SetUp();
        h = open(4, 0, 15, 15, 250, 100); // rings of 16
        atomicStore(gw->peer.features, uint16_t(0x0800));
        peer = std::make_unique<CommandPeer>(gw, [this](const CommandPeer::Request &r) {
            return answer ? answer(r) : CommandPeer::Reply{0, r.payload, false};
        });
    }
    // The peer goes before the base tears down: its callback reaches into this fixture and it was
    // built on gw.
    void TearDown() override {
        peer.reset();
        DatapathFixture::TearDown();
    }
    // Result and payload are captured by value, so the same reply is given to every later request,
    // until answer is set again.
    void replyWith(uint32_t result, Bytes payload) {
        answer = [result, payload](const CommandPeer::Request &) {
            return CommandPeer::Reply{result, payload, false};
        };
    }
    std::vector<CommandPeer::Request> sent() { return peer->requests(); }
    // n frames into the handle's queue, as the gateway sends them.
    void receive(int n) {
        for (int i = 0; i < n; ++i) {
            Rx rx;
            // The same identifier the queue tests pass to listen() before they call receive().
            rx.idField = 0x10;
            dispatch(rx);
        }
    }
    // n is the room on the way in and the count taken on the way out, hence the second check
    // against the vector's size. A failed ASSERT here leaves only this helper; the calling test
    // goes on.
    void take(int32_t n) {
        std::vector<CanMsg> out(static_cast<size_t>(n));
        ASSERT_EQ(canTakeVxEth(h, out.data(), &n), VEXO_OK);
        ASSERT_EQ(n, int32_t(out.size()));
    }
};

// ---- codes without an operation, missing arguments ---------------------

class IoctlNotImplemented : public Ioctl, public ::testing::WithParamInterface<uint32_t> {};

// A record is passed so that the answer can't be due to a missing argument.
TEST_P(IoctlNotImplemented, AnswersNotImplementedAndSendsNothing) {
    uint8_t rec[64] = {};
    EXPECT_EQ(canIoctlVxEth(h, GetParam(), rec), VEXO_ENOSYS);
    EXPECT_TRUE(sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, IoctlNotImplemented,
                         ::testing::Values(0u, 5u, 13u, 14u, 17u, 21u, 27u, 0x8002u, 0x8007u,
                                           0x800Du, 0xFFFFFFFFu));

// Codes that read or write the caller's record: without one they answer
// VEXO_EINVAL and send nothing, with a valid one the same code goes through
// (so the refusal is about the missing record, not the code).
struct ArgCase {
    // Becomes the suffix of the test's name, so it must be unique within its table and hold only
    // letters, digits and underscores.
    const char *name;
    uint32_t code;
};

class IoctlNeedsArgument : public Ioctl, public ::testing::WithParamInterface<ArgCase> {};

// The order matters: the null call comes first, so that the empty request list speaks for it
// alone. The second call may send a command, which the default answer echoes with success.
TEST_P(IoctlNeedsArgument, NullArgumentIsRefusedAndARecordIsTaken) {
    const ArgCase &c = GetParam();
    EXPECT_EQ(canIoctlVxEth(h, c.code, nullptr), VEXO_EINVAL);
    EXPECT_TRUE(sent().empty());
    // Zeros are valid for every code (a time-out of 0, identifier 0 to 0);
    // the pass-through record needs a length and a buffer.
    alignas(8) uint8_t rec[80] = {};
    uint8_t payload[4] = {};
    VexoPassThrough pass{sizeof payload, payload};
    // A zeroed rec would give the pass-through code length 0 and a null buffer, both refused, so
    // it gets a filled-in record of its own. The other codes share rec, whose 80 bytes are enough
    // for the largest record in these tests.
    void *arg = c.code == VEXO_IOCTL_PASS_THROUGH ? static_cast<void *>(&pass) : rec;
    EXPECT_EQ(canIoctlVxEth(h, c.code, arg), VEXO_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IoctlNeedsArgument,
    ::testing::Values(ArgCase{"rxPending", VEXO_IOCTL_RX_PENDING},
                      ArgCase{"getRxTimeout", VEXO_IOCTL_GET_RX_TIMEOUT},
                      ArgCase{"getTxTimeout", VEXO_IOCTL_GET_TX_TIMEOUT},
                      ArgCase{"query32", VEXO_IOCTL_QUERY32},
                      ArgCase{"query64A", VEXO_IOCTL_QUERY64A},
                      ArgCase{"query64B", VEXO_IOCTL_QUERY64B},
                      ArgCase{"setRxTimeout", VEXO_IOCTL_SET_RX_TIMEOUT},
                      ArgCase{"setTxTimeout", VEXO_IOCTL_SET_TX_TIMEOUT},
                      ArgCase{"set32", VEXO_IOCTL_SET32},
                      ArgCase{"query32B", VEXO_IOCTL_QUERY32B},
                      ArgCase{"exchange4", VEXO_IOCTL_EXCHANGE4},
                      ArgCase{"record40", VEXO_IOCTL_RECORD40},
                      ArgCase{"setBaud", VEXO_IOCTL_SET_BAUD},
                      ArgCase{"getBaud", VEXO_IOCTL_GET_BAUD},
                      ArgCase{"changeIds", VEXO_IOCTL_CHANGE_IDS},
                      ArgCase{"gwInfo", VEXO_IOCTL_GW_INFO},
                      ArgCase{"passThrough", VEXO_IOCTL_PASS_THROUGH}),
    [](const auto &info) { return std::string(info.param.name); });

// Codes whose record is optional or that take none work with a null argument.
class IoctlNoArgument : public Ioctl, public ::testing::WithParamInterface<ArgCase> {};

// Success from the peer is the default answer here, so a code that does send a command gets its
// own payload back.
TEST_P(IoctlNoArgument, NullArgumentWorks) {
    EXPECT_EQ(canIoctlVxEth(h, GetParam().code, nullptr), VEXO_OK);
}

INSTANTIATE_TEST_SUITE_P(Table, IoctlNoArgument,
                         ::testing::Values(ArgCase{"flushRx", VEXO_IOCTL_FLUSH_RX},
                                           ArgCase{"abortRx", VEXO_IOCTL_ABORT_RX},
                                           ArgCase{"abortTx", VEXO_IOCTL_ABORT_TX},
                                           ArgCase{"record80", VEXO_IOCTL_RECORD80}),
                         [](const auto &info) { return std::string(info.param.name); });

class IoctlFeature : public Ioctl, public ::testing::WithParamInterface<uint32_t> {};

// 0xF7FF has every bit set except 0x0800, so no other feature bit can stand in for it. The null
// call answers VEXO_UNSUPPORTED too, not VEXO_EINVAL: the feature is tested before the argument.
TEST_P(IoctlFeature, WithoutTheFeatureBitAnswersUnsupported) {
    atomicStore(gw->peer.features, uint16_t(0xF7FF));
    uint8_t rec[80] = {};
    EXPECT_EQ(canIoctlVxEth(h, GetParam(), rec), VEXO_UNSUPPORTED);
    EXPECT_EQ(canIoctlVxEth(h, GetParam(), nullptr), VEXO_UNSUPPORTED);
    EXPECT_TRUE(sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, IoctlFeature,
                         ::testing::Values(VEXO_IOCTL_SET32, VEXO_IOCTL_QUERY32B,
                                           VEXO_IOCTL_RECORD80, VEXO_IOCTL_EXCHANGE4,
                                           VEXO_IOCTL_RECORD40));

// The handle is judged before the code and the record. That is why the four bytes of v are enough
// even for codes with larger records: the call returns before it touches them. Clearing magic
// turns an open handle into an invalid one without freeing it.
TEST_F(Ioctl, InvalidHandleAnswersBadHandle) {
    uint32_t v = 0;
    EXPECT_EQ(canIoctlVxEth(nullptr, VEXO_IOCTL_GET_RX_TIMEOUT, &v), VEXO_EBADFD);
    h->magic = 0;
    for (uint32_t code : {VEXO_IOCTL_FLUSH_RX, VEXO_IOCTL_GET_RX_TIMEOUT, VEXO_IOCTL_QUERY32,
                          VEXO_IOCTL_ABORT_RX, VEXO_IOCTL_CHANGE_IDS, VEXO_IOCTL_GW_INFO, 99u})
        EXPECT_EQ(canIoctlVxEth(h, code, &v), VEXO_EBADFD) << code;
    EXPECT_TRUE(sent().empty());
}

// ---- handle settings and the receive queue -------------------------------

TEST_F(Ioctl, TimeOuts) {
    uint32_t ms = 0;
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_GET_RX_TIMEOUT, &ms), VEXO_OK);
    EXPECT_EQ(ms, 250u);
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_GET_TX_TIMEOUT, &ms), VEXO_OK);
    EXPECT_EQ(ms, 100u);
    int32_t v = -1;
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_SET_RX_TIMEOUT, &v), VEXO_EINVAL);
    // A refused value leaves the old time-out in place. The handle keeps the time multiplied by
    // kMs, while callers give and get plain milliseconds.
    EXPECT_EQ(ethOf(h)->rxTimeout, 250 * kMs);
    v = 1500;
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_SET_RX_TIMEOUT, &v), VEXO_OK);
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_GET_RX_TIMEOUT, &ms), VEXO_OK);
    EXPECT_EQ(ms, 1500u);
    v = 0;
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_SET_TX_TIMEOUT, &v), VEXO_OK);
    EXPECT_EQ(ethOf(h)->txTimeout, 0u);
    // The largest positive int32_t must survive the multiplication by kMs and the division on the
    // way back; a product cut to 32 bits would not return the same number.
    v = 0x7FFFFFFF;
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_SET_TX_TIMEOUT, &v), VEXO_OK);
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_GET_TX_TIMEOUT, &ms), VEXO_OK);
    EXPECT_EQ(ms, 0x7FFFFFFFu);
    // Time-outs belong to the handle alone, so none of these calls may cost a command.
    EXPECT_TRUE(sent().empty());
}

TEST_F(Ioctl, PendingCountAcrossTheWrap) {
    listen(h, 0x10);
    receive(9);
    take(9);
    receive(10); // the queue's 16 places: from place 9 over the end to 3
    int32_t n = -1;
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_RX_PENDING, &n), VEXO_OK);
    // The first nine frames used places 0 to 8. The next ten use 9 to 15, seven places, then 0 to
    // 2, three more, so the write position is 3 and the read position 9. The bare difference 3 - 9
    // is -6; only with the 16 places added does it give 10.
    EXPECT_EQ(n, 10);
}

// Three messages are still queued when the flush comes. The gateway refuses it with 9, yet the
// call answers VEXO_OK and the local queue is emptied all the same, so a caller can't learn the
// gateway's result from this code.
TEST_F(Ioctl, FlushSendsRflsAndEmptiesTheQueue) {
    listen(h, 0x10);
    receive(5);
    take(2);
    replyWith(9, {}); // the outcome does not matter
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_FLUSH_RX, nullptr), VEXO_OK);
    auto reqs = sent();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].command, uint32_t(VEXO_CMD_RX_FLUSH));
    EXPECT_EQ(reqs[0].payload, (Bytes{'R', 'F', 'L', 'S'}));
    int32_t n = -1;
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_RX_PENDING, &n), VEXO_OK);
    EXPECT_EQ(n, 0);
}

// What a full queue counted as replaced belongs to the messages the flush
// forgets: the messages that come after it report no loss.
TEST_F(Ioctl, FlushForgetsTheLossesOfWhatItEmptied) {
    listen(h, 0x10);
    receive(20); // five more than it holds (15): the newest counts them
    replyWith(9, {});
    ASSERT_EQ(canIoctlVxEth(h, VEXO_IOCTL_FLUSH_RX, nullptr), VEXO_OK);
    receive(15); // into every place again, the one that counted included
    std::vector<CanMsg> out(15);
    int32_t n = 15;
    ASSERT_EQ(canTakeVxEth(h, out.data(), &n), VEXO_OK);
    ASSERT_EQ(n, 15);
    // Each message is checked, since a count left behind in a place would show up only on the
    // message that lands there.
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(out[size_t(i)].lost, 0) << "message " << i;
}

TEST_F(Ioctl, FlushWhileDisconnectedStillEmptiesTheQueue) {
    listen(h, 0x10);
    receive(5);
    // Only the flag is cleared and the peer stays up, so a command sent in spite of it would still
    // be recorded.
    atomicStore(gw->link.connected, 0);
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_FLUSH_RX, nullptr), VEXO_OK);
    int32_t n = -1;
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_RX_PENDING, &n), VEXO_OK);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Ioctl, AbortsSetTheirBits) {
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_ABORT_RX, nullptr), VEXO_OK);
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_ABORT_TX, nullptr), VEXO_OK);
    // An exact comparison: the second abort must add its bit without clearing the first, and no
    // other state bit may be set.
    EXPECT_EQ(ethOf(h)->state, kRxAborted | kTxAborted);
}

// ---- commands and their conversions ----------------------------------

struct CmdCase {
    const char *name;
    uint32_t code;
    uint32_t command;
    // Its size also sets the size of the test's buffer, so it must be given in full even where the
    // call ignores what it holds.
    Bytes record;       // caller's record before the call
    uint32_t result;    // gateway's result word
    // May be shorter or longer than the record. In exchange4 two bytes replace the first two and
    // leave 3, 4 standing; in query32LongReply only four of 40 bytes are stored.
    Bytes reply;        // reply payload
    // Mostly the record as it stands. The exceptions are set32, which sends its value high byte
    // first, and getBaud, which sends zeros whatever the caller's record held.
    Bytes requestSent;  // payload the gateway sees
    // After a failure this depends on the code: the 32-bit queries still reverse the bytes the
    // caller passed in, the 64-bit queries leave zeros, and record80 and getBaud leave the record
    // alone.
    Bytes recordAfter;  // caller's record after the call
};

class IoctlCommand : public Ioctl, public ::testing::WithParamInterface<CmdCase> {};

// One call must cause exactly one request. The gateway's result word comes back unchanged as the
// return value, so a failing row expects 5 or 7 and still has its record checked.
TEST_P(IoctlCommand, PayloadAndConversion) {
    const CmdCase &c = GetParam();
    replyWith(c.result, c.reply);
    // Guard bytes around the record show any write past its end.
    Bytes buf(c.record.size() + 16, 0xCC);
    // The record sits between two runs of eight 0xCC bytes, so a write before its start shows as
    // well as one past its end.
    std::copy(c.record.begin(), c.record.end(), buf.begin() + 8);
    int r = canIoctlVxEth(h, c.code, buf.data() + 8);
    EXPECT_EQ(r, int(c.result));
    auto reqs = sent();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].command, c.command);
    EXPECT_EQ(reqs[0].payload, c.requestSent);
    EXPECT_EQ(Bytes(buf.begin() + 8, buf.end() - 8), c.recordAfter);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 8), Bytes(8, 0xCC));
    EXPECT_EQ(Bytes(buf.end() - 8, buf.end()), Bytes(8, 0xCC));
}

// Counts up from the given byte, so neighbours differ and a swapped or shifted byte can't go
// unnoticed: seq(8, 0x20) is 0x20 to 0x27.
Bytes seq(int n, uint8_t from = 1) {
    Bytes b;
    for (int i = 0; i < n; ++i)
        b.push_back(uint8_t(from + i));
    return b;
}

// The expected layout is one 8-byte field, sixteen 4-byte fields from offset 8 to 71, and an
// 8-byte field at 72, each reversed on its own. Bytes 1 to 8 become 8 to 1, and the next four, 9
// to 12, become 12 to 9.
Bytes record80Converted() {
    Bytes b = seq(80);
    auto rev = [&](int off, int w) { std::reverse(b.begin() + off, b.begin() + off + w); };
    rev(0, 8);
    for (int off = 8; off < 72; off += 4)
        rev(off, 4);
    rev(72, 8);
    return b;
}

// Offset 16 is left out on purpose of the list: those four bytes are not a number to convert and
// stay 17, 18, 19, 20, while the nine words around them are reversed.
Bytes record40Converted() {
    Bytes b = seq(40);
    for (int off : {0, 4, 8, 12, 20, 24, 28, 32, 36})
        std::reverse(b.begin() + off, b.begin() + off + 4);
    return b;
}

// Numbers travel high byte first and are stored low byte first for the host. In query32 the reply
// 0, 0, 1, 2 is 0x0102, or 258, and the record ends as 2, 1, 0, 0. The expected bytes are written
// out that way, so the table holds for a little-endian host.
INSTANTIATE_TEST_SUITE_P(
    Table, IoctlCommand,
    ::testing::Values(
        CmdCase{"query32", VEXO_IOCTL_QUERY32, 10, {9, 9, 9, 9}, 0, {0, 0, 1, 2}, {9, 9, 9, 9},
                {2, 1, 0, 0}},
        CmdCase{"query32Failed", VEXO_IOCTL_QUERY32, 10, {0x11, 0x22, 0x33, 0x44}, 5, {},
                {0x11, 0x22, 0x33, 0x44}, {0x44, 0x33, 0x22, 0x11}},
        CmdCase{"query32LongReply", VEXO_IOCTL_QUERY32, 10, {0, 0, 0, 0}, 0, seq(40), {0, 0, 0, 0},
                {4, 3, 2, 1}},
        CmdCase{"query64A", VEXO_IOCTL_QUERY64A, 13, seq(8, 0x10), 0, seq(8), seq(8, 0x10),
                {8, 7, 6, 5, 4, 3, 2, 1}},
        CmdCase{"query64AFailed", VEXO_IOCTL_QUERY64A, 13, seq(8), 5, {}, seq(8), Bytes(8, 0)},
        CmdCase{"query64B", VEXO_IOCTL_QUERY64B, 14, seq(8), 0, seq(8, 0x20),
                seq(8), {0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21, 0x20}},
        CmdCase{"query64BFailed", VEXO_IOCTL_QUERY64B, 14, seq(8), 7, {}, seq(8), Bytes(8, 0)},
        CmdCase{"set32", VEXO_IOCTL_SET32, 19, {0x04, 0x03, 0x02, 0x01}, 0, {},
                {0x01, 0x02, 0x03, 0x04}, {0x04, 0x03, 0x02, 0x01}},
        CmdCase{"query32B", VEXO_IOCTL_QUERY32B, 20, {1, 2, 3, 4}, 0, {0, 0, 0, 9}, {1, 2, 3, 4},
                {9, 0, 0, 0}},
        CmdCase{"query32BFailed", VEXO_IOCTL_QUERY32B, 20, {1, 2, 3, 4}, 5, {}, {1, 2, 3, 4},
                {4, 3, 2, 1}},
        CmdCase{"record80", VEXO_IOCTL_RECORD80, 16, Bytes(80, 0), 0, seq(80), Bytes(80, 0),
                record80Converted()},
        CmdCase{"record80Failed", VEXO_IOCTL_RECORD80, 16, seq(80), 5, {}, seq(80), seq(80)},
        CmdCase{"exchange4", VEXO_IOCTL_EXCHANGE4, 17, {1, 2, 3, 4}, 0, {0xA, 0xB}, {1, 2, 3, 4},
                {0xA, 0xB, 3, 4}},
        CmdCase{"record40", VEXO_IOCTL_RECORD40, 18, Bytes(40, 0), 0, seq(40), Bytes(40, 0),
                record40Converted()},
        CmdCase{"getBaud", VEXO_IOCTL_GET_BAUD, 3, {0xEE, 0xEE, 0xEE, 0xEE}, 0, {0, 0, 0, 5},
                {0, 0, 0, 0}, {5, 0, 0, 0}},
        CmdCase{"getBaudFailed", VEXO_IOCTL_GET_BAUD, 3, {0xEE, 0xEE, 0xEE, 0xEE}, 5, {},
                {0, 0, 0, 0}, {0xEE, 0xEE, 0xEE, 0xEE}}),
    [](const auto &info) { return std::string(info.param.name); });

// With no record there is nowhere to put the 80 bytes of the reply; the call drops them and still
// succeeds.
TEST_F(Ioctl, Record80WithoutArgumentSendsAnEmptyPayload) {
    replyWith(0, seq(80));
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_RECORD80, nullptr), VEXO_OK);
    auto reqs = sent();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].command, 16u);
    EXPECT_TRUE(reqs[0].payload.empty());
}

TEST_F(Ioctl, GetBaudStoresTheGatewaysCode) {
    replyWith(0, {0, 0, 0x12, 0x34});
    int32_t code = 0;
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_GET_BAUD, &code), VEXO_OK);
    EXPECT_EQ(code, 0x1234);
    // The code read is also kept in the gateway's record, where a successful set stores its code
    // too.
    EXPECT_EQ(atomicLoad(gw->peer.baudrate), 0x1234);
}

// The second call asks for the code already in force and answers VEXO_OK without a command. The
// value goes out high byte first, so 3 is sent as 0, 0, 0, 3.
TEST_F(Ioctl, SetBaudSendsOnlyAChange) {
    int32_t code = 3;
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_SET_BAUD, &code), VEXO_OK);
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_SET_BAUD, &code), VEXO_OK);
    auto reqs = sent();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].command, uint32_t(VEXO_CMD_SET_BAUD));
    EXPECT_EQ(reqs[0].payload, (Bytes{0, 0, 0, 3}));
    EXPECT_EQ(atomicLoad(gw->peer.baudrate), 3);
}

TEST_F(Ioctl, GatewayInformationRequestAndRawReply) {
    Bytes info = seq(38, 0x40);
    replyWith(0, info);
    Bytes rec(38, 0xEE);
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_GW_INFO, rec.data()), VEXO_OK);
    auto reqs = sent();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].command, uint32_t(VEXO_CMD_INFO));
    Bytes expectReq(38, 0xEE);
    // The call overwrites the first eight bytes with zeros and a 4 in the last of them; the other
    // 30 go out as the caller left them, here 0xEE. The reply is stored byte for byte, with no
    // conversion.
    std::fill(expectReq.begin(), expectReq.begin() + 8, 0);
    expectReq[7] = 4;
    EXPECT_EQ(reqs[0].payload, expectReq);
    EXPECT_EQ(rec, info);
}

// Lengths from 1 to 1024 are accepted, and both sides of that range are tried. The request list is
// checked before the valid call, so it shows that none of the three refused calls sent anything.
TEST_F(Ioctl, PassThroughArgumentChecks) {
    uint8_t buf[1024] = {};
    VexoPassThrough rec{0, buf};
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_PASS_THROUGH, &rec), VEXO_EINVAL);
    rec.length = 1025;
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_PASS_THROUGH, &rec), VEXO_EINVAL);
    rec.length = 4;
    rec.buffer = nullptr;
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_PASS_THROUGH, &rec), VEXO_EINVAL);
    EXPECT_TRUE(sent().empty());
    rec.buffer = buf;
    rec.length = 1024;
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_PASS_THROUGH, &rec), VEXO_OK);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].payload.size(), 1024u);
    EXPECT_EQ(rec.length, 1024u);
}

// length is the request's size going in and the reply's size coming out. One byte is sent and 100
// come back, so the buffer needs room for the reply, not just for the request.
TEST_F(Ioctl, PassThroughStoresALongerReplyWhole) {
    replyWith(0, seq(100));
    uint8_t buf[1024] = {};
    buf[0] = 0x77;
    VexoPassThrough rec{1, buf};
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_PASS_THROUGH, &rec), VEXO_OK);
    EXPECT_EQ(sent()[0].payload, (Bytes{0x77}));
    EXPECT_EQ(rec.length, 100u);
    EXPECT_EQ(Bytes(buf, buf + 100), seq(100));
    EXPECT_EQ(buf[100], 0);
}

// Without a success the length is not replaced by the empty reply's 0, and the gateway's 5 is
// returned as it is.
TEST_F(Ioctl, PassThroughFailureKeepsTheLength) {
    replyWith(5, {});
    uint8_t buf[1024] = {};
    VexoPassThrough rec{3, buf};
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_PASS_THROUGH, &rec), 5);
    EXPECT_EQ(rec.length, 3u);
}

TEST_F(Ioctl, CommandsWhileDisconnectedAnswerNotConnected) {
    atomicStore(gw->link.connected, 0);
    uint8_t rec[80] = {1, 2, 3, 4};
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_QUERY32, rec), VEXO_NOT_CONNECTED);
    EXPECT_EQ(rec[0], 4) << "converted even after a failure";
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_GW_INFO, rec), VEXO_NOT_CONNECTED);
    EXPECT_TRUE(sent().empty());
}

} // namespace
} // namespace vexo::test
