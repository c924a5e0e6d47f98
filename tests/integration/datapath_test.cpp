// The data path against the simulator: which handles receive what, the mode
// filters, full queues, the read results, the 16-frame window, blocking
// writes and their outcomes, and local echoes.
#include <cstring>

#include "api/can_api.h"
#include "support/plugin_env.h"

using namespace vexo::test;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// len is independent of the data size because it may carry flag bits as well, as in 0x14. The data
// must fit into the frame's own array.
gwsim::Frame frame(uint32_t id, uint8_t len, Bytes data = {}, uint16_t lost = 0) {
    gwsim::Frame f;
    f.id = id;
    f.len = len;
    std::copy(data.begin(), data.end(), f.data.begin());
    f.lost = lost;
    return f;
}

// Sets the first data byte alone; the rest stay zero whatever len says.
CanMsg msg(uint32_t id, uint8_t len = 1, uint8_t first = 0) {
    CanMsg m = {};
    m.id = id;
    m.len = len;
    m.data[0] = first;
    return m;
}

class DataPath : public PluginEnv {
  protected:
    void SetUp() override { bringUp({GatewaySetup{}}); }

    // Takes what is queued once it holds n messages (bounded wait).
    std::vector<CanMsgT> takeN(vexohost::Handle &h, int n) {
        std::vector<CanMsgT> got;
        // The result of the wait is dropped on purpose: after 2 s the function takes what is
        // there, so callers check the size themselves.
        eventually([&] {
            int32_t pending = 0;
            h.ioctl(VEXO_IOCTL_RX_PENDING, &pending);
            return pending >= n;
        }, 2000ms);
        // Takes up to 512 messages, not just n, so surplus messages show up in the caller's size
        // check. The largest batch in these tests is 300.
        CanMsgT m[512];
        int32_t count = 512;
        EXPECT_EQ(h.takeT(m, &count), 0);
        got.assign(m, m + count);
        return got;
    }
    int32_t pending(vexohost::Handle &h) {
        int32_t n = -1;
        EXPECT_EQ(h.ioctl(VEXO_IOCTL_RX_PENDING, &n), 0);
        return n;
    }
    // The handle word that the simulator saw in the sender's frames.
    uint16_t handleWordOfLastFrame() {
        // No early exit, so the last frame wins. Bytes 22 and 23 hold the word with the high byte
        // first.
        for (auto &m : sim().messages())
            if (m.isFrame)
                last = uint16_t(m.raw[22] << 8 | m.raw[23]);
        return last;
    }
    // Keeps its value between calls: with no frame recorded the previous word is returned, or 0 at
    // first.
    uint16_t last = 0;
};

TEST_F(DataPath, FramesAndEventsReachExactlyTheirListeners) {
    auto a = openHandle(1), b = openHandle(1), c = openHandle(1);
    ASSERT_EQ(enableIds(*a, 0x10, 0x11), 0);
    ASSERT_EQ(enableIds(*b, 0x11, 0x11), 0);
    // This one entry must also deliver 0x3ABCDEF0 below, so it stands for more than its own
    // identifier. Events, in contrast, are enabled by their own number: 0x40000000 + 5 and
    // 0x40000000 + 200 (0xC8).
    ASSERT_EQ(enableIds(*c, 0x20000000, 0x20000000), 0);
    ASSERT_EQ(enableIds(*c, 0x40000005, 0x40000005), 0);
    ASSERT_EQ(enableIds(*c, 0x400000C8, 0x400000C8), 0);

    // Read from the simulator's clock, the one that stamps the frames, so the values can be
    // compared.
    uint64_t before = sim().nowMicros();
    sim().inject(frame(0x10, 2, {0xAA, 0xBB}, 3));
    sim().inject(frame(0x11, 8, {1, 2, 3, 4, 5, 6, 7, 8}));
    sim().inject(frame(0x3ABCDEF0, 3, {9, 8, 7}));
    sim().injectEvent(5, 1, {0x55});
    sim().injectEvent(200, 0);
    sim().inject(frame(0x12, 1)); // nobody listens

    auto ga = takeN(*a, 2);
    ASSERT_EQ(ga.size(), 2u);
    EXPECT_EQ(ga[0].id, 0x10u);
    EXPECT_EQ(ga[0].len, 2);
    EXPECT_EQ(ga[0].lost, 3) << "the gateway's lost count";
    EXPECT_EQ(ga[0].data[1], 0xBB);
    EXPECT_GE(ga[0].timestamp, before) << "the gateway's time stamp";
    EXPECT_EQ(ga[1].id, 0x11u);
    EXPECT_GE(ga[1].timestamp, ga[0].timestamp);

    auto gb = takeN(*b, 1);
    ASSERT_EQ(gb.size(), 1u);
    EXPECT_EQ(gb[0].id, 0x11u);
    EXPECT_EQ(gb[0].data[7], 8);
    EXPECT_EQ(gb[0].lost, 0);

    // The frame and the two events share one queue and must come out in the order of injection.
    auto gc = takeN(*c, 3);
    ASSERT_EQ(gc.size(), 3u);
    EXPECT_EQ(gc[0].id, 0x3ABCDEF0u);
    EXPECT_EQ(gc[0].data[2], 7);
    EXPECT_EQ(gc[1].id, 0x40000005u);
    EXPECT_EQ(gc[1].data[0], 0x55);
    EXPECT_EQ(gc[2].id, 0x400000C8u);

    // A CanMsg read gives the same 16 leading bytes as the CanMsgT read.
    sim().inject(frame(0x10, 2, {0xAA, 0xBB}, 3));
    ASSERT_TRUE(eventually([&] { return pending(*a) == 1; }, 2000ms));
    CanMsg plain[1];
    int32_t n = 1;
    ASSERT_EQ(a->take(plain, &n), 0);
    ASSERT_EQ(n, 1);
    // The second frame has the same content but a later time stamp, so the comparison stops at the
    // 16 bytes that both record types share.
    EXPECT_EQ(std::memcmp(plain, &ga[0], 16), 0);
}

struct ModeCase {
    const char *name;
    uint32_t mode;
    uint8_t lenByte;   // as the frame carries it
    bool delivered;
    uint8_t expectLen;
};
class ModeFilter : public DataPath, public ::testing::WithParamInterface<ModeCase> {};

// A filtered frame leaves nothing to wait for. The probe listens to the same identifier with mode
// 0, and its copy marks the point at which h's count can be checked.
TEST_P(ModeFilter, DataFrames) {
    const auto &c = GetParam();
    auto h = openHandle(1, c.mode);
    ASSERT_EQ(enableIds(*h, 0x77, 0x77), 0);
    auto probe = openHandle(1);
    ASSERT_EQ(enableIds(*probe, 0x77, 0x77), 0);
    sim().inject(frame(0x77, c.lenByte));
    ASSERT_EQ(takeN(*probe, 1).size(), 1u) << "the frame went round";
    int32_t got = pending(*h);
    EXPECT_EQ(got, c.delivered ? 1 : 0);
    if (c.delivered && got == 1) {
        auto m = takeN(*h, 1);
        EXPECT_EQ(m.at(0).len, c.expectLen);
    }
}

// Mode 0x10 drops frames with flag 0x10 unless 0x200 is set too, and mode 0x20 drops those without
// the flag. For flag 0x20, mode 0x200 delivers 0x28 unchanged, mode 0 strips it to 0x08 and mode
// 0x100 drops the frame.
INSTANTIATE_TEST_SUITE_P(
    Table, ModeFilter,
    ::testing::Values(ModeCase{"flag10_mode10", 0x10, 0x14, false, 0},
                      ModeCase{"flag10_mode10_200", 0x210, 0x14, true, 0x14},
                      ModeCase{"flag10_mode0", 0, 0x14, true, 0x14},
                      ModeCase{"flag10_mode20", 0x20, 0x14, true, 0x14},
                      ModeCase{"noflag_mode20", 0x20, 0x04, false, 0},
                      ModeCase{"noflag_mode10", 0x10, 0x04, true, 0x04},
                      ModeCase{"flag20_mode200", 0x200, 0x28, true, 0x28},
                      ModeCase{"flag20_mode0", 0, 0x28, true, 0x08},
                      ModeCase{"flag20_mode100", 0x100, 0x28, false, 0}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(DataPath, FullQueueKeepsOldestAndCountsReplaced) {
    auto h = openHandle(1, 0, 16, 2); // 3 entries: two messages
    ASSERT_EQ(enableIds(*h, 0x5, 0x5), 0);
    // Large enough for both batches, so its count proves that the frames went round before the
    // small queue is examined.
    auto probe = openHandle(1, 0, 16, 1000);
    ASSERT_EQ(enableIds(*probe, 0x5, 0x5), 0);
    for (uint8_t i = 1; i <= 4; ++i)
        sim().inject(frame(0x5, 1, {i}));
    ASSERT_EQ(takeN(*probe, 4).size(), 4u);
    auto got = takeN(*h, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data[0], 1);
    EXPECT_EQ(got[0].lost, 0);
    // Message 1 stays and 2 takes the second place; 3 replaces 2 and 4 replaces 3. The survivor
    // therefore carries data 4 and a lost count of 2.
    EXPECT_EQ(got[1].data[0], 4);
    EXPECT_EQ(got[1].lost, 2);
    for (int i = 0; i < 300; ++i)
        sim().inject(frame(0x5, 1, {7}));
    ASSERT_EQ(takeN(*probe, 300).size(), 300u);
    got = takeN(*h, 2);
    ASSERT_EQ(got.size(), 2u);
    // Of 300 messages the first stays and 298 are replaced in the second place. A count that
    // wrapped at 256 would show 42.
    EXPECT_EQ(got[1].lost, 255) << "saturates";
}

TEST_F(DataPath, ReadResults) {
    auto h = openHandle(1, 0, 16, 16, 0, 200);
    ASSERT_EQ(enableIds(*h, 0x9, 0x9), 0);
    CanMsg m[4];
    int32_t n = 4;
    auto t0 = Clock::now();
    EXPECT_EQ(h->read(m, &n), VEXO_RX_TIMEOUT);
    // Slightly below the 200 ms set at opening, to allow for timer tolerance.
    EXPECT_GE(Clock::now() - t0, 180ms);
    EXPECT_EQ(n, 0);
    sim().inject(frame(0x9, 1, {1}));
    // n is the capacity on entry and the number of messages on return, so it must be set again
    // after the time-out left it at 0.
    n = 4;
    EXPECT_EQ(h->read(m, &n), 0) << "the next message clears the time-out result";
    EXPECT_EQ(n, 1);

    // Capacity 0: waits for a message, copies nothing, leaves it queued.
    std::thread later([&] {
        // Gives the read below time to start waiting before the frame arrives.
        std::this_thread::sleep_for(30ms);
        sim().inject(frame(0x9, 1, {2}));
    });
    int32_t zero = 0;
    EXPECT_EQ(h->read(m, &zero), 0);
    later.join();
    EXPECT_EQ(zero, 0);
    EXPECT_TRUE(eventually([&] { return pending(*h) == 1; }, 1000ms));

    // Mode 0x2 refuses reading although the identifier was enabled successfully.
    auto noRead = openHandle(1, 0x2);
    ASSERT_EQ(enableIds(*noRead, 0x9, 0x9), 0);
    n = 4;
    EXPECT_EQ(noRead->take(m, &n), VEXO_CANNOT_READ);
    EXPECT_EQ(n, 0);
}

TEST_F(DataPath, AbortAndSecondReader) {
    auto h = openHandle(1);
    ASSERT_EQ(enableIds(*h, 0x9, 0x9), 0);
    // -1000 marks a read that has not returned yet.
    std::atomic<int> first{-1000};
    std::thread reader([&] {
        CanMsg m[1];
        int32_t n = 1;
        first = h->read(m, &n);
    });
    CanMsg m[1];
    int32_t n = 1;
    // VEXO_READ_BUSY proves that the reader is already waiting. An abort sent before that could be
    // forgotten when the read starts, and join() would then hang. n is reset for each attempt
    // because take() overwrites it.
    ASSERT_TRUE(eventually([&] {
        n = 1;
        return h->take(m, &n) == VEXO_READ_BUSY;
    }, 2000ms)) << "a take while a read waits";
    EXPECT_EQ(h->ioctl(VEXO_IOCTL_ABORT_RX, nullptr), 0);
    reader.join();
    EXPECT_EQ(first.load(), VEXO_EINTR);
    sim().inject(frame(0x9, 1));
    n = 1;
    EXPECT_EQ(h->read(m, &n), 0) << "the abort is forgotten by the next read";
    EXPECT_EQ(n, 1);
}

TEST_F(DataPath, WindowOf16AndBlockingWriteOfTwenty) {
    auto h = openHandle(1, 0, 64);
    gwsim::Faults f;
    f.echoDelay = 300ms;
    sim().setFaults(f);
    std::vector<CanMsg> ms;
    for (uint8_t i = 0; i < 20; ++i)
        ms.push_back(msg(0x100 + i, 1, i));
    int32_t n = 20;
    // send() returns once the messages are queued, so it reports 20 although the window lets just
    // 16 out.
    ASSERT_EQ(h->send(ms.data(), &n), 0);
    EXPECT_EQ(n, 20);
    ASSERT_TRUE(sim().waitFramesReceived(16, 2000ms));
    // The 150 ms must stay well below the echo delay of 300 ms, or a confirmation could open the
    // window during the check.
    EXPECT_FALSE(sim().waitFramesReceived(17, 150ms)) << "at most 16 in flight";
    ASSERT_TRUE(sim().waitFramesReceived(20, 3000ms)) << "the rest follow the confirmations";

    sim().setFaults({});
    // Drops the first batch, which used the same identifiers, so that the order check below sees
    // the second batch alone.
    sim().clearMessages();
    uint64_t base = sim().counters().frames;
    n = 20;
    ASSERT_EQ(h->write(ms.data(), &n), 0);
    EXPECT_EQ(n, 20);
    EXPECT_EQ(sim().counters().frames - base, 20u);
    // Frames go out in order.
    uint32_t expectId = 0x100;
    for (auto &m : sim().messages()) {
        if (m.isFrame) {
            // An 11-bit identifier sits in bytes 10 and 11, high byte first.
            EXPECT_EQ(uint32_t(m.raw[10] << 8 | m.raw[11]), expectId++);
        }
    }
}

TEST_F(DataPath, BlockingWriteBehindAFullWindowWaitsForItsConfirmation) {
    auto h = openHandle(1, 0, 64);
    gwsim::Faults f;
    f.echoDelay = 200ms;
    sim().setFaults(f);
    std::vector<CanMsg> ms;
    for (uint8_t i = 0; i < 16; ++i)
        ms.push_back(msg(0x200 + i));
    int32_t n = 16;
    ASSERT_EQ(h->send(ms.data(), &n), 0);
    ASSERT_TRUE(sim().waitFramesReceived(16, 2000ms));
    CanMsg last = msg(0x2FF);
    n = 1;
    // The window is full of unconfirmed frames, so this message first has to wait for a free place
    // and then for its own echo.
    ASSERT_EQ(h->write(&last, &n), 0);
    EXPECT_EQ(n, 1) << "confirmed, not left queued behind a count of 0";
    EXPECT_EQ(sim().counters().frames, 17u) << "sent exactly once";
}

TEST_F(DataPath, NeverConfirmedMessagesDoNotHoldTheWindow) {
    auto h = openHandle(1, 0, 64, 16, 5000);
    std::vector<CanMsg> ms;
    for (uint8_t i = 0; i < 20; ++i)
        ms.push_back(msg(0x41000000u + i, 2));
    // Twenty is more than the window of 16: if these messages took up places, the last four would
    // wait for confirmations that do not come. The limit of 1000 ms is far below the 5000 ms write
    // time-out, so a write that ran into it would be noticed.
    int32_t n = 20;
    auto t0 = Clock::now();
    ASSERT_EQ(h->write(ms.data(), &n), 0) << "nothing to confirm: done once pushed";
    EXPECT_LT(Clock::now() - t0, 1000ms);
    EXPECT_EQ(n, 20);
    EXPECT_TRUE(sim().waitFramesReceived(20, 2000ms));
}

TEST_F(DataPath, InadmissibleIdentifierQueuesNothing) {
    auto h = openHandle(1);
    for (uint32_t bad : {0x800u, 0x1FFFFFFFu, 0x40000100u, 0x40FFFFFFu, 0x42000000u}) {
        // The bad identifier comes last, so the two good ones before it show that the whole batch
        // is checked before anything is queued. The values lie at the edges of the allowed ranges,
        // for example 0x800 just above 0x7FF.
        CanMsg ms[3] = {msg(1), msg(2), msg(bad)};
        int32_t n = 3;
        EXPECT_EQ(h->send(ms, &n), VEXO_EINVAL) << std::hex << bad;
        EXPECT_EQ(n, 0);
    }
    EXPECT_FALSE(sim().waitFramesReceived(1, 100ms));
    CanMsg ok[5] = {msg(0x7FF), msg(0x20000000), msg(0x3FFFFFFF), msg(0x400000FF),
                    msg(0x41FFFFFF)};
    int32_t n = 5;
    EXPECT_EQ(h->send(ok, &n), 0);
    EXPECT_EQ(n, 5);
    EXPECT_TRUE(sim().waitFramesReceived(5, 2000ms));
}

TEST_F(DataPath, BlockingWriteOutcomes) {
    auto h = openHandle(1, 0, 64, 16, 100);
    gwsim::Faults f;
    // Longer than the write time-out of 100 ms, so the first write must give up.
    f.echoDelay = 400ms;
    sim().setFaults(f);
    CanMsg m = msg(0x33);
    int32_t n = 1;
    EXPECT_EQ(h->write(&m, &n), VEXO_TX_TIMEOUT);
    EXPECT_EQ(n, 0);

    // A second write while one waits is refused.
    int32_t txTimeout = 0;
    // With 0 the next write does not give up after 100 ms and is still waiting when the abort
    // comes.
    ASSERT_EQ(h->ioctl(VEXO_IOCTL_SET_TX_TIMEOUT, &txTimeout), 0);
    std::atomic<int> result{-1000};
    std::thread writer([&] {
        CanMsg w = msg(0x34);
        int32_t c = 1;
        result = h->write(&w, &c);
    });
    // The frame of the timed-out write was number 1, so the second one shows that the writer
    // thread is now waiting.
    ASSERT_TRUE(sim().waitFramesReceived(2, 2000ms));
    CanMsg other = msg(0x35);
    n = 1;
    EXPECT_EQ(h->send(&other, &n), VEXO_WRITE_BUSY);
    EXPECT_EQ(n, 0);
    // The gateway gives the handle's transmissions up.
    sim().sendTxAbort(handleWordOfLastFrame(), 12);
    writer.join();
    EXPECT_EQ(result.load(), VEXO_TX_ABORTED);
}

TEST_F(DataPath, LateConfirmationsOfATimedOutWriteRetireNothingNew) {
    auto sender = openHandle(1, 0, 64, 16, 100);
    auto listener = openHandle(1);
    ASSERT_EQ(enableIds(*listener, 0x60, 0x60), 0);
    gwsim::Faults f;
    f.echoDelay = 300ms;
    sim().setFaults(f);
    CanMsg first[3] = {msg(0x60, 1, 1), msg(0x60, 1, 2), msg(0x60, 1, 3)};
    int32_t n = 3;
    ASSERT_EQ(sender->write(first, &n), VEXO_TX_TIMEOUT);
    uint64_t afterTimeout = sim().nowMicros();
    int32_t none = 0;
    ASSERT_EQ(sender->ioctl(VEXO_IOCTL_SET_TX_TIMEOUT, &none), 0);
    // The same identifier and length code: only the order of the echoes
    // tells the late ones from the new frame's.
    CanMsg second = msg(0x60, 1, 9);
    n = 1;
    ASSERT_EQ(sender->write(&second, &n), 0);
    EXPECT_EQ(n, 1);
    auto echoes = takeN(*listener, 4);
    ASSERT_EQ(echoes.size(), 4u) << "each frame on the bus is echoed locally once";
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(echoes[i].data[0], i < 3 ? i + 1 : 9) << "local echo " << i;
    EXPECT_GE(echoes[3].timestamp, afterTimeout)
        << "confirmed by its own echo, not by a late one of the timed-out write";
}

TEST_F(DataPath, LocalEchoesToOtherHandles) {
    auto sender = openHandle(1);
    auto marked = openHandle(1, 0x200);
    auto plain = openHandle(1, 0);
    auto none = openHandle(1, 0x100);
    for (auto *h : {sender.get(), marked.get(), plain.get(), none.get()})
        ASSERT_EQ(enableIds(*h, 0x30, 0x30), 0);
    CanMsg m = msg(0x30, 3, 0x42);
    int32_t n = 1;
    ASSERT_EQ(sender->write(&m, &n), 0);
    auto gm = takeN(*marked, 1);
    ASSERT_EQ(gm.size(), 1u);
    // The same echo depends on the listener's mode: 0x200 gets the length with flag 0x20 (0x23), 0
    // gets the bare length 3 and 0x100 gets nothing.
    EXPECT_EQ(gm[0].len, 3 | 0x20);
    EXPECT_EQ(gm[0].data[0], 0x42);
    auto gp = takeN(*plain, 1);
    ASSERT_EQ(gp.size(), 1u);
    EXPECT_EQ(gp[0].len, 3);
    // Checked after the other two handles have their copies, so that a count of 0 is not merely an
    // early look.
    EXPECT_EQ(pending(*none), 0);
    EXPECT_EQ(pending(*sender), 0) << "no echo to the sender itself";
}

} // namespace
