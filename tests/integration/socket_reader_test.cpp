// A blocked read with an empty queue waits on the socket itself and handles
// whatever arrives for every handle of the gateway: other readers' frames,
// writers' confirmations, command replies, a broken stream. When it stops
// reading, the receive thread reads again.
#include <cstring>

#include "link/protocol_constants.h"
#include "plugin/can_api.h"
#include "support/pending.h"
#include "support/plugin_env.h"

using namespace vexo::test;

namespace {

constexpr uint32_t kIdA = 0x10;
constexpr uint32_t kIdB = 0x20;
constexpr uint32_t kTxId = 0x30;

gwsim::Frame frame(uint32_t id, uint8_t tag) {
    gwsim::Frame f;
    f.id = id;
    f.len = 1;
    f.data[0] = tag;
    return f;
}

// A blocking read of one message on its own thread; the message lands in
// *out.
std::unique_ptr<Pending> readOne(vexohost::Handle &h, CanMsg *out) {
    return std::make_unique<Pending>([&h, out] {
        int32_t n = 1;
        int r = h.read(out, &n);
        return r == 0 && n != 1 ? -1 : r;
    });
}

// A take answers 273 while a read of the handle waits: the read is under
// way.
bool blocked(vexohost::Handle &h) {
    return eventually([&] {
        CanMsg m{};
        int32_t n = 0;
        return h.take(&m, &n) == VEXO_READ_BUSY;
    }, 2000ms);
}

class SocketReader : public PluginEnv {
  protected:
    void SetUp() override { bringUp({GatewaySetup{}}); }

    // A handle that receives id.
    std::unique_ptr<vexohost::Handle> reader(uint32_t id) {
        auto h = openHandle(1);
        EXPECT_EQ(enableIds(*h, int32_t(id), int32_t(id)), 0);
        return h;
    }
    // A writer whose blocking writes wait for their confirmations.
    std::unique_ptr<vexohost::Handle> writer() { return openHandle(1, 0, 256, 16, 5000, 0); }
};

// A blocking write of n frames (n <= 64), all of which must be confirmed.
void writeConfirmed(vexohost::Handle &w, int n) {
    CanMsg out[64] = {};
    for (int i = 0; i < n; ++i) {
        out[i].id = kTxId;
        out[i].len = 1;
        out[i].data[0] = uint8_t(i);
    }
    int32_t count = n;
    EXPECT_EQ(w.write(out, &count), 0) << "a blocking write ends when all are confirmed";
    EXPECT_EQ(count, n);
}

// Whichever of two blocked readers waits on the socket, each gets its own
// frame and the other keeps waiting.
TEST_F(SocketReader, EachBlockedReaderGetsItsOwnFrame) {
    struct Case {
        const char *name;
        bool aFirst;      // A's read starts first (and usually takes the socket)
        uint32_t firstId; // the frame that arrives first
    };
    for (const Case &c : {Case{"A waits first, B's frame first", true, kIdB},
                          Case{"A waits first, A's frame first", true, kIdA},
                          Case{"B waits first, A's frame first", false, kIdA}}) {
        SCOPED_TRACE(c.name);
        auto a = reader(kIdA), b = reader(kIdB);
        CanMsg gotA{}, gotB{};
        auto first = readOne(c.aFirst ? *a : *b, c.aFirst ? &gotA : &gotB);
        ASSERT_TRUE(blocked(c.aFirst ? *a : *b));
        auto second = readOne(c.aFirst ? *b : *a, c.aFirst ? &gotB : &gotA);
        ASSERT_TRUE(blocked(c.aFirst ? *b : *a));
        Pending &forA = c.aFirst ? *first : *second;
        Pending &forB = c.aFirst ? *second : *first;
        Pending &servedFirst = c.firstId == kIdA ? forA : forB;
        Pending &servedLast = c.firstId == kIdA ? forB : forA;
        uint32_t lastId = c.firstId == kIdA ? kIdB : kIdA;

        sim().inject(frame(c.firstId, 1));
        ASSERT_TRUE(servedFirst.wait(2000ms));
        EXPECT_EQ(servedFirst.result(), 0);
        EXPECT_FALSE(servedLast.done()) << "a read answered without its frame";
        sim().inject(frame(lastId, 2));
        ASSERT_TRUE(servedLast.wait(2000ms));
        EXPECT_EQ(servedLast.result(), 0);
        EXPECT_EQ(gotA.id, kIdA);
        EXPECT_EQ(gotB.id, kIdB);
        EXPECT_EQ(gotA.data[0], c.firstId == kIdA ? 1 : 2);
        EXPECT_EQ(gotB.data[0], c.firstId == kIdB ? 1 : 2);
    }
}

// Everything else that arrives while a read waits, with nothing for it, is
// still handled: a writer's confirmations and a command's reply.
TEST_F(SocketReader, AWaitingReadServesWritersAndCommands) {
    auto r = reader(kIdA);
    auto w = writer();
    CanMsg got{};
    auto read = readOne(*r, &got);
    ASSERT_TRUE(blocked(*r));

    writeConfirmed(*w, 40);
    int32_t baud = 0;
    EXPECT_EQ(w->ioctl(VEXO_IOCTL_GET_BAUD, &baud), 0);
    EXPECT_FALSE(read->done()) << "the read answered without a frame";

    sim().inject(frame(kIdA, 7));
    ASSERT_TRUE(read->wait(2000ms));
    EXPECT_EQ(read->result(), 0);
    EXPECT_EQ(got.data[0], 7);
}

// A reader that got its frame and does not read again leaves the stream to
// the receive thread: writes are confirmed and frames queue for it.
TEST_F(SocketReader, AReaderThatStopsReadingLeavesTheStreamToTheReceiveThread) {
    auto r = reader(kIdA);
    auto w = writer();
    {
        CanMsg got{};
        auto read = readOne(*r, &got);
        ASSERT_TRUE(blocked(*r));
        sim().inject(frame(kIdA, 0));
        ASSERT_TRUE(read->wait(2000ms));
        ASSERT_EQ(read->result(), 0);
    }
    for (uint8_t i = 1; i <= 20; ++i)
        sim().inject(frame(kIdA, i));
    writeConfirmed(*w, 32);
    ASSERT_TRUE(eventually([&] {
        int32_t pending = 0;
        r->ioctl(VEXO_IOCTL_RX_PENDING, &pending);
        return pending == 20;
    }, 2000ms));
    CanMsg in[32];
    int32_t count = 32;
    ASSERT_EQ(r->take(in, &count), 0);
    ASSERT_EQ(count, 20);
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(in[i].data[0], i + 1) << "in order";
}

// Bytes that begin no message, read by a waiting reader, end the link as
// they would on the receive thread: the read answers 4, the link comes
// back, and reading goes on.
TEST_F(SocketReader, ABrokenStreamSeenByAWaitingReadDropsTheLink) {
    auto r = reader(kIdA);
    CanMsg got{};
    {
        auto read = readOne(*r, &got);
        ASSERT_TRUE(blocked(*r));
        auto conns = sim().connections();
        ASSERT_EQ(conns.size(), 1u);
        const uint8_t junk[36] = {'X', 'X', 'X', 'X'};
        ASSERT_TRUE(sim().sendRaw(conns[0], junk, sizeof junk));
        ASSERT_TRUE(read->wait(5000ms));
        EXPECT_EQ(read->result(), VEXO_EINTR);
    }
    ASSERT_TRUE(sim().waitAccepted(2, 5000ms));
    ASSERT_TRUE(eventually([&] {
        CanMsg m{};
        int32_t n = 1;
        return r->take(&m, &n) != VEXO_NOT_CONNECTED;
    }, 5000ms));
    auto read = readOne(*r, &got);
    sim().inject(frame(kIdA, 9));
    ASSERT_TRUE(read->wait(2000ms));
    EXPECT_EQ(read->result(), 0);
    EXPECT_EQ(got.data[0], 9);
}

} // namespace
