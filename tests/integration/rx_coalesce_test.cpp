// Receive coalescing through the public interface: a blocking read that
// asked for it (VEXO_IOCTL_RX_COALESCE) is woken once its queue holds what
// it waits for, or once the delay after the first held frame has passed,
// whichever comes first; a close, a dropped link and a time-out end a held
// wait as they end any other. Every wait below is bounded; the only
// timing checked is a lower bound (a delayed wake-up never comes early)
// and "well before a long delay" where the delay is 10 s.
#include <cstring>

#include "api/can_api.h"
#include "support/pending.h"
#include "support/plugin_env.h"

using namespace vexo::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kId = 0x321;
constexpr uint32_t kLongUs = 10000000; // a delay no test waits out
constexpr auto kBound = 5000ms;        // well below kLongUs

gwsim::Frame busFrame(uint8_t tag) {
    gwsim::Frame f;
    f.id = kId;
    f.len = 1;
    f.data[0] = tag;
    return f;
}

int coalesce(vexohost::Handle &h, uint32_t frames, uint32_t delayUs) {
    VexoRxCoalesce c{frames, delayUs};
    return h.ioctl(VEXO_IOCTL_RX_COALESCE, &c);
}

int32_t pending(vexohost::Handle &h) {
    int32_t n = -1;
    EXPECT_EQ(h.ioctl(VEXO_IOCTL_RX_PENDING, &n), 0);
    return n;
}

bool pendingReaches(vexohost::Handle &h, int32_t n) {
    return eventually([&] { return pending(h) == n; }, 2000ms);
}

// A blocking read of h on its own thread, once it waits.
std::unique_ptr<Pending> startRead(vexohost::Handle &h, CanMsg *got, int32_t *n) {
    auto read = std::make_unique<Pending>([&h, got, n] { return h.read(got, n); });
    EXPECT_TRUE(readBusy(h));
    return read;
}

class RxCoalesce : public PluginEnv {
  protected:
    void SetUp() override { bringUp({GatewaySetup{}}); }

    std::unique_ptr<vexohost::Handle> listener(int64_t rxTimeoutMs = 0) {
        auto h = openHandle(1, 0, 16, 256, 0, rxTimeoutMs);
        EXPECT_EQ(enableIds(*h, kId, kId), 0);
        return h;
    }
};

// One blocking read with room for `room`; frames are injected one at a
// time, each seen queued before the next, and the read must still be
// waiting before the last one.
struct WakeRow {
    const char *name;
    uint32_t frames, delayUs;
    int32_t room;
    int inject;     // frames injected
    int32_t expect; // what the one read returns
    long minMs;     // the read ends no earlier than this after the first frame
};

void PrintTo(const WakeRow &r, std::ostream *os) { *os << r.name; }

class RxCoalesceWake : public RxCoalesce, public ::testing::WithParamInterface<WakeRow> {};

TEST_P(RxCoalesceWake, OneReadGetsWhatWokeIt) {
    const WakeRow &row = GetParam();
    auto h = listener();
    ASSERT_EQ(coalesce(*h, row.frames, row.delayUs), 0);
    std::vector<CanMsg> got(size_t(row.room));
    int32_t n = row.room;
    auto read = startRead(*h, got.data(), &n);
    Clock::time_point first;
    for (int k = 0; k < row.inject; ++k) {
        if (k == row.inject - 1)
            ASSERT_FALSE(read->done()) << "woken after " << k << " frames";
        if (k == 0)
            first = Clock::now();
        sim().inject(busFrame(uint8_t(k)));
        if (k < row.inject - 1)
            ASSERT_TRUE(pendingReaches(*h, k + 1)) << "frame " << k << " was not held";
    }
    ASSERT_TRUE(read->wait(kBound)) << "the read was not woken";
    EXPECT_EQ(read->result(), 0);
    ASSERT_EQ(n, row.expect);
    for (int k = 0; k < n; ++k)
        EXPECT_EQ(got[size_t(k)].data[0], uint8_t(k));
    EXPECT_GE(read->msFrom(first), row.minMs) << "woken before its delay";
}

INSTANTIATE_TEST_SUITE_P(
    Table, RxCoalesceWake,
    ::testing::Values(
        // The count comes first: 3 frames wake it, 10 s before its delay.
        WakeRow{"count_reached_first", 3, kLongUs, 64, 3, 3, 0},
        // The delay comes first: one frame of the 100 waited for.
        WakeRow{"delay_reached_first", 100, 60000, 64, 1, 1, 60},
        // A read with room for 2 waits for no more than 2.
        WakeRow{"read_room_below_the_count", 100, kLongUs, 2, 2, 2, 0},
        // Off: the first frame wakes it.
        WakeRow{"off", 0, kLongUs, 64, 1, 1, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RxCoalesce, ArgumentsOutOfRangeAreRefused) {
    auto h = listener();
    struct Row {
        uint32_t frames, delayUs;
        int expect;
    };
    for (const Row &r : {Row{16385, 1000, VEXO_EINVAL}, Row{64, 10000001, VEXO_EINVAL},
                         Row{16384, 10000000, VEXO_OK}, Row{0, 0, VEXO_OK}})
        EXPECT_EQ(coalesce(*h, r.frames, r.delayUs), r.expect) << r.frames << ", " << r.delayUs;
    EXPECT_EQ(h->ioctl(VEXO_IOCTL_RX_COALESCE, nullptr), VEXO_EINVAL);
}

// The read's own time-out still ends a held wait, with what is queued.
TEST_F(RxCoalesce, ReadTimeOutEndsAHeldWaitWithItsFrames) {
    auto h = listener(200);
    ASSERT_EQ(coalesce(*h, 100, kLongUs), 0);
    CanMsg got[8];
    int32_t n = 8;
    auto read = startRead(*h, got, &n);
    sim().inject(busFrame(7));
    ASSERT_TRUE(read->wait(kBound));
    EXPECT_EQ(read->result(), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(got[0].data[0], 7);
}

// A close takes its handle off the held list: the closed reader leaves at
// once, and the receive thread goes on holding and waking another handle
// of the gateway (past the closed one's deadline; the sanitizer build sees
// any touch of the freed record).
TEST_F(RxCoalesce, CloseWhileHeld) {
    auto other = listener();
    auto h = listener();
    ASSERT_EQ(coalesce(*h, 100, 100000), 0);
    ASSERT_EQ(coalesce(*other, 100, 300000), 0);
    CanMsg got[8];
    int32_t n = 8;
    auto read = startRead(*h, got, &n);
    sim().inject(busFrame(1));
    ASSERT_TRUE(pendingReaches(*h, 1));
    Pending close([&] { return h->close(); });
    ASSERT_TRUE(close.wait(kBound));
    EXPECT_EQ(close.result(), 0);
    ASSERT_TRUE(read->wait(kBound));
    EXPECT_EQ(read->result(), VEXO_CLOSED);

    CanMsg o[8];
    int32_t m = 8;
    ASSERT_EQ(other->take(o, &m), 0);
    ASSERT_EQ(m, 1) << "the frame before the close was queued for both";
    m = 8;
    auto readOther = startRead(*other, o, &m);
    sim().inject(busFrame(2));
    ASSERT_TRUE(pendingReaches(*other, 1));
    ASSERT_TRUE(readOther->wait(kBound)) << "its delay did not wake it";
    EXPECT_EQ(readOther->result(), 0);
    ASSERT_EQ(m, 1);
    EXPECT_EQ(o[0].data[0], 2);
}

// A link given up ends a held wait at once with the frames it held; the
// next connection holds and wakes as before.
TEST_F(RxCoalesce, ReconnectionWhileHeld) {
    auto h = listener();
    ASSERT_EQ(coalesce(*h, 100, kLongUs), 0);
    CanMsg got[8];
    int32_t n = 8;
    {
        auto read = startRead(*h, got, &n);
        sim().inject(busFrame(1));
        ASSERT_TRUE(pendingReaches(*h, 1));
        sim().closeAll();
        ASSERT_TRUE(read->wait(kBound)) << "the drop did not end the held wait";
        EXPECT_EQ(read->result(), 0);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(got[0].data[0], 1);
    }
    ASSERT_TRUE(sim().waitAccepted(2, 3000ms));
    ASSERT_TRUE(eventually([&] {
        CanMsg m[1];
        int32_t c = 1;
        return h->take(m, &c) == 0;
    }, 3000ms));
    ASSERT_EQ(coalesce(*h, 2, kLongUs), 0);
    n = 8;
    auto again = startRead(*h, got, &n);
    sim().inject(busFrame(2));
    ASSERT_TRUE(pendingReaches(*h, 1));
    ASSERT_FALSE(again->done());
    sim().inject(busFrame(3));
    ASSERT_TRUE(again->wait(kBound));
    EXPECT_EQ(again->result(), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(got[1].data[0], 3);
}

// The gateway's configured setting is where its handles start.
class RxCoalesceConfigured : public PluginEnv {};

TEST_F(RxCoalesceConfigured, HandlesStartWithTheGatewaysSetting) {
    GatewaySetup s;
    s.rxCoalesceFrames = 2;
    s.rxCoalesceUs = kLongUs;
    bringUp({s});
    auto h = openHandle(1, 0, 16, 256, 0, 0);
    ASSERT_EQ(enableIds(*h, kId, kId), 0);
    CanMsg got[8];
    int32_t n = 8;
    auto read = startRead(*h, got, &n);
    sim().inject(busFrame(1));
    ASSERT_TRUE(pendingReaches(*h, 1)) << "the first frame woke the reader";
    sim().inject(busFrame(2));
    ASSERT_TRUE(read->wait(kBound));
    EXPECT_EQ(n, 2);
}

} // namespace
