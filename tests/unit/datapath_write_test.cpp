// Writing: results and counts, identifier ranges, the in-flight window, the
// blocking write's outcomes, and confirmations that must retire the frames
// they belong to.
#include <pthread.h>

#include <cstdio>
#include <ctime>
#include <future>

#include "datapath_fixture.h"

namespace vexo::test {
namespace {

using namespace std::chrono_literals;

class Write : public DatapathFixture {
  protected:
    HostHandle *s = nullptr;     // sender
    HostHandle *other = nullptr; // local listener: shows which entry was confirmed
    void SetUp() override {
        DatapathFixture::SetUp();
        s = open(5, 0, 16, 64);
        other = open(6, 0, 256);
        listen(other, 0x123);
    }

    static std::vector<CanMsg> tagged(uint32_t id, int n, uint8_t first = 0, uint8_t len = 8) {
        std::vector<CanMsg> v;
        for (int i = 0; i < n; ++i)
            v.push_back(canMsg(id, len, {uint8_t(first + i)}));
        return v;
    }
    int send(std::vector<CanMsg> msgs, int32_t *count = nullptr) {
        int32_t n = int32_t(msgs.size());
        int r = canSendVxEth(s, msgs.data(), &n);
        if (count)
            *count = n;
        return r;
    }
    // Plays the transmit thread and the gateway: takes the frames waiting in
    // the ring and returns a confirmation for each confirmed kind. Answers
    // the number of confirmations given.
    int confirmRing(int limit = 1 << 30) {
        int given = 0;
        while (given < limit) {
            int slot;
            {
                // The oldest waiting frame goes out alone.
                Hold hold(gw->lock);
                RingRun run;
                if (!ringTakeRun(&gw->ring, &run))
                    break;
                slot = run.first;
                ringEndRun(&gw->ring, run, 1);
            }
            uint8_t kind = ringSlot(&gw->ring, slot).bytes[txf::kKind];
            if (kind != VEXO_TX_STD && kind != VEXO_TX_EXT)
                continue;
            dispatch(echoOf(slot));
            ++given;
        }
        return given;
    }
    // Data tags of the local echoes, in the order the confirmations came.
    std::vector<uint8_t> echoTags() {
        std::vector<uint8_t> tags;
        for (const CanMsgT &m : queued(other))
            tags.push_back(m.data[0]);
        return tags;
    }
    uint32_t stateOf() {
        Hold hold(gw->lock);
        return ethOf(s)->state;
    }
    struct Outcome {
        int result;
        int32_t count;
    };
    std::future<Outcome> writeAsync(std::vector<CanMsg> msgs) {
        return std::async(std::launch::async, [this, msgs]() mutable {
            Outcome o;
            o.count = int32_t(msgs.size());
            o.result = canWriteVxEth(s, msgs.data(), &o.count, nullptr);
            return o;
        });
    }
    static Outcome get(std::future<Outcome> &f) {
        if (f.wait_for(5s) != std::future_status::ready)
            ADD_FAILURE() << "the write did not return";
        return f.get();
    }
    bool writerWaits() { return (stateOf() & kWriterWaits) != 0; }
};

// ---- admitted identifiers ----------------------------------------------

struct IdCase {
    uint32_t id;
    bool admitted;
};

class WriteIds : public Write, public ::testing::WithParamInterface<IdCase> {};

TEST_P(WriteIds, AdmittedRanges) {
    int32_t n = 0;
    int r = send({canMsg(0x1), canMsg(GetParam().id)}, &n);
    if (GetParam().admitted) {
        EXPECT_EQ(r, VEXO_OK);
        EXPECT_EQ(n, 2);
    } else {
        EXPECT_EQ(r, VEXO_EINVAL);
        EXPECT_EQ(n, 0);
        EXPECT_TRUE(txIdle(ethOf(s))) << "nothing of the call stays queued";
        EXPECT_EQ(ringCount(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteIds,
    ::testing::Values(IdCase{0, true}, IdCase{0x7FF, true}, IdCase{0x20000000, true},
                      IdCase{0x3FFFFFFF, true}, IdCase{0x40000000, true},
                      IdCase{0x400000FF, true}, IdCase{0x41000000, true},
                      IdCase{0x41FFFFFF, true}, IdCase{0x800, false},
                      IdCase{0x1FFFFFFF, false}, IdCase{0x40000100, false},
                      IdCase{0x40FFFFFF, false}, IdCase{0x42000000, false},
                      IdCase{0x60000000, false}, IdCase{0x80000000, false},
                      IdCase{0xA0000000, false}),
    [](const auto &info) {
        char b[24];
        snprintf(b, sizeof b, "id%08x", info.param.id);
        return std::string(b);
    });

// ---- results before anything is queued ----------------------------------

TEST_F(Write, InvalidHandleAndDisconnectedLeaveTheCount) {
    CanMsg m = canMsg(1);
    int32_t n = 1;
    EXPECT_EQ(canSendVxEth(nullptr, &m, &n), VEXO_EBADFD);
    EXPECT_EQ(n, 1);
    s->magic = 0;
    EXPECT_EQ(canWriteVxEth(s, &m, &n, nullptr), VEXO_EBADFD);
    EXPECT_EQ(n, 1);
    s->magic = VEXO_HANDLE_MAGIC;
    atomicStore(gw->link.connected, 0);
    EXPECT_EQ(canSendVxEth(s, &m, &n), VEXO_NOT_CONNECTED);
    EXPECT_EQ(n, 1);
}

TEST_F(Write, NothingOfferedAnswers0) {
    CanMsg m = canMsg(1);
    for (int32_t offered : {0, -3}) {
        int32_t n = offered;
        EXPECT_EQ(canSendVxEth(s, &m, &n), VEXO_OK);
        EXPECT_EQ(n, 0);
        n = offered;
        EXPECT_EQ(canWriteVxEth(s, &m, &n, nullptr), VEXO_OK);
        EXPECT_EQ(n, 0);
    }
    EXPECT_EQ(ringCount(), 0);
}

TEST_F(Write, WriteWhileABlockingWriteRunsAnswersWriteBusy) {
    ethOf(s)->state |= kWriteBusy;
    CanMsg m = canMsg(1);
    int32_t n = 1;
    EXPECT_EQ(canSendVxEth(s, &m, &n), VEXO_WRITE_BUSY);
    EXPECT_EQ(n, 0);
}

TEST_F(Write, EntryHoldsTheMessageWithLostAndReservedCleared) {
    std::memset(ethOf(s)->txq.msgs, 0xFF, 64 * sizeof(CanMsgT));
    CanMsg m = canMsg(0x123, 0x13, {1, 2, 3, 4, 5, 6, 7, 8});
    m.lost = 9;
    m.reserved = 0xABCD;
    ASSERT_EQ(send(tagged(0x123, kWindow)), VEXO_OK); // a full window keeps it queued
    int32_t n = 1;
    ASSERT_EQ(canSendVxEth(s, &m, &n), VEXO_OK);
    ASSERT_EQ(txQueued(ethOf(s)), 1);
    const CanMsgT &e = txPeek(ethOf(s), kWindow);
    EXPECT_EQ(e.id, 0x123u);
    EXPECT_EQ(e.len, 0x13);
    EXPECT_EQ(e.lost, 0);
    EXPECT_EQ(e.reserved, 0);
    EXPECT_EQ(e.data[7], 8);
    EXPECT_EQ(e.timestamp, kTxEntryQueued);
}

TEST_F(Write, SmallQueueTakesWhatFits) {
    HostHandle *small = open(7, 0, 16, 4); // a ring of 5 holds 4
    auto msgs = tagged(0x1, 10);
    int32_t n = 10;
    EXPECT_EQ(canSendVxEth(small, msgs.data(), &n), VEXO_OK);
    EXPECT_EQ(n, 4);
}

TEST_F(Write, AbortBeforeTheWriteDoesNotAffectIt) {
    EXPECT_EQ(canIoctlVxEth(s, VEXO_IOCTL_ABORT_TX, nullptr), VEXO_OK);
    auto f = writeAsync(tagged(0x123, 1));
    ASSERT_TRUE(eventually([&] { return writerWaits(); }));
    confirmRing();
    Outcome o = get(f);
    EXPECT_EQ(o.result, VEXO_OK);
    EXPECT_EQ(o.count, 1);
}

// ---- the window -----------------------------------------------------------

TEST_F(Write, TwentyMessagesPushSixteenAndTheRestOnConfirmations) {
    int32_t n = 0;
    ASSERT_EQ(send(tagged(0x123, 20), &n), VEXO_OK);
    EXPECT_EQ(n, 20);
    EXPECT_EQ(ringCount(), 16);
    EXPECT_EQ(atomicLoad(gw->txw.txKick) & 1u, 1u);
    EXPECT_EQ(confirmRing(), 20);
    EXPECT_TRUE(txIdle(ethOf(s)));
    EXPECT_EQ(txInFlight(ethOf(s)), 0);
    std::vector<uint8_t> expect;
    for (uint8_t i = 0; i < 20; ++i)
        expect.push_back(i);
    EXPECT_EQ(echoTags(), expect);
}

TEST_F(Write, BlockingWriteOfTwentyEndsAfterTheLastConfirmation) {
    auto f = writeAsync(tagged(0x123, 20));
    ASSERT_TRUE(eventually([&] { return writerWaits(); }));
    EXPECT_EQ(ringCount(), 16);
    EXPECT_EQ(confirmRing(19), 19);
    EXPECT_NE(f.wait_for(20ms), std::future_status::ready);
    EXPECT_EQ(confirmRing(), 1);
    Outcome o = get(f);
    EXPECT_EQ(o.result, VEXO_OK);
    EXPECT_EQ(o.count, 20);
    EXPECT_EQ(stateOf() & (kWriteBusy | kWriterWaits), 0u);
}

TEST_F(Write, SendWhileABlockingWriteWaitsAnswersWriteBusy) {
    auto f = writeAsync(tagged(0x123, 1));
    ASSERT_TRUE(eventually([&] { return writerWaits(); }));
    int32_t n = 0;
    EXPECT_EQ(send(tagged(0x123, 1), &n), VEXO_WRITE_BUSY);
    EXPECT_EQ(n, 0);
    confirmRing();
    EXPECT_EQ(get(f).result, VEXO_OK);
}

TEST_F(Write, NeverConfirmedMessagesTakeNoPlaceInTheWindow) {
    int32_t n = 0;
    ASSERT_EQ(send(tagged(0x41000000, 20), &n), VEXO_OK);
    EXPECT_EQ(n, 20);
    EXPECT_EQ(ringCount(), 20);
    EXPECT_EQ(txInFlight(ethOf(s)), 0);
    EXPECT_TRUE(txIdle(ethOf(s))) << "each retired as it was pushed";
}

TEST_F(Write, BlockingWriteOfNeverConfirmedMessagesEndsAtOnce) {
    ethOf(s)->txTimeout = 0; // would wait forever
    auto msgs = tagged(0x40000001, 20);
    int32_t n = 20;
    EXPECT_EQ(canWriteVxEth(s, msgs.data(), &n, nullptr), VEXO_OK);
    EXPECT_EQ(n, 20);
    EXPECT_EQ(ringCount(), 20);
    EXPECT_EQ(stateOf() & kWriteBusy, 0u);
}

TEST_F(Write, BlockingWriteBehindAFullWindowWaitsForItsConfirmations) {
    ASSERT_EQ(send(tagged(0x123, 16)), VEXO_OK);
    auto f = writeAsync(tagged(0x123, 2, 50));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!(stateOf() & kWriterWaits) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(stateOf() & kWriterWaits) << "the write waits instead of returning 0, count 0";
    EXPECT_EQ(txPushed(ethOf(s)) + txQueued(ethOf(s)), 18);
    EXPECT_EQ(confirmRing(), 18);
    Outcome o = get(f);
    EXPECT_EQ(o.result, VEXO_OK);
    EXPECT_EQ(o.count, 2);
    EXPECT_EQ(echoTags().back(), 51);
}

TEST_F(Write, FullRingAtTheFirstPush) {
    fillRing(0);
    int32_t n = 0;
    EXPECT_EQ(send(tagged(0x123, 3), &n), VEXO_RING_FULL);
    EXPECT_EQ(n, 3);
    auto msgs = tagged(0x123, 2);
    n = 2;
    EXPECT_EQ(canWriteVxEth(s, msgs.data(), &n, nullptr), VEXO_RING_FULL);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(txQueued(ethOf(s)), 3) << "a blocking VEXO_RING_FULL leaves nothing of its own queued";
    EXPECT_EQ(txPushed(ethOf(s)), 0);
    // Room again: the next write pushes everything queued, oldest first.
    drainRing();
    EXPECT_EQ(send(tagged(0x123, 1, 90)), VEXO_OK);
    EXPECT_EQ(ringCount(), 4);
}

TEST_F(Write, RingFillingUpAfterTheFirstPushStopsThePushing) {
    fillRing(2);
    int32_t n = 0;
    EXPECT_EQ(send(tagged(0x123, 5), &n), VEXO_OK);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(txPushed(ethOf(s)), 2);
    EXPECT_EQ(txInFlight(ethOf(s)), 2);
}

// A blocking write of never-confirmed messages that meets a full ring after
// some pushes: it reports the messages of its own that went into the ring
// (they will go out), drops the rest of its own, and leaves messages of
// earlier calls queued for the transmit thread to push as room comes.
struct RingFullCase {
    const char *name;
    int earlier;   // never-confirmed messages queued by an earlier send
    int room;      // free ring slots when the write starts
    int offered;
    int count;     // what the write reports
    int ringAfter; // frames in the ring once room came and queued ones went
};

class WriteRingFull : public Write, public ::testing::WithParamInterface<RingFullCase> {};

TEST_P(WriteRingFull, CountSaysWhatWentIntoTheRing) {
    const RingFullCase &c = GetParam();
    fillRing(0);
    int32_t n = 0;
    if (c.earlier > 0) {
        ASSERT_EQ(send(tagged(0x41000000, c.earlier, 0), &n), VEXO_RING_FULL);
        ASSERT_EQ(n, c.earlier) << "taken and queued";
    }
    drainRing();
    fillRing(c.room);
    auto msgs = tagged(0x41000000, c.offered, 100);
    n = c.offered;
    EXPECT_EQ(canWriteVxEth(s, msgs.data(), &n, nullptr), VEXO_RING_FULL);
    EXPECT_EQ(n, c.count);
    EXPECT_EQ(stateOf() & kWriteBusy, 0u);
    {
        // Room again: the transmit thread pushes what earlier calls left.
        Hold hold(gw->lock);
        drainRing();
        pushBlockedWrites(gw);
    }
    std::vector<uint8_t> tags;
    for (int i = 0; i < ringCount(); ++i)
        tags.push_back(ringPeek(&gw->ring, i).bytes[txf::kData]);
    int ofCall = 0;
    for (uint8_t t : tags)
        ofCall += t >= 100;
    EXPECT_EQ(ofCall, 0) << "the ring was emptied before: what is left is the earlier calls'";
    EXPECT_EQ(ringCount(), c.ringAfter);
    EXPECT_TRUE(txIdle(ethOf(s))) << "nothing stays queued";
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteRingFull,
    ::testing::Values(RingFullCase{"own_messages_went_in", 0, 3, 5, 3, 0},
                      RingFullCase{"earlier_first_then_own", 2, 3, 5, 1, 0},
                      RingFullCase{"only_earlier_fit", 3, 2, 5, 0, 1},
                      RingFullCase{"nothing_fit", 2, 0, 5, 0, 2}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- blocking outcomes --------------------------------------------------

// What ends a blocking write before its confirmations, and what it answers.
// Every ending reports a count of 0 and clears the busy and waiting bits (the
// close waits for the busy bit). A write that ends on this side only (its
// time-out, an abort) drops what it had not pushed and leaves what the
// gateway holds awaited in the window; the gateway's abort and a new
// connection leave nothing owed; the close leaves the frames to the handle's
// own release.
enum class Ending { TimeOut, Abort, Cancel, Close, GatewayAbort, Reconnection };

struct EndCase {
    const char *name;
    Ending ending;
    int result;
    int awaitedAfter; // -1: not looked at
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class WriteEnd : public Write, public ::testing::WithParamInterface<EndCase> {
  protected:
    // A blocking write on a thread of its own, which the test may cancel.
    struct Writer {
        HostHandle *h;
        std::vector<CanMsg> msgs;
        Outcome o{-100000, -1};
        pthread_t thread{};
        static void *main(void *arg) {
            auto *w = static_cast<Writer *>(arg);
            int32_t n = int32_t(w->msgs.size());
            int r = canWriteVxEth(w->h, w->msgs.data(), &n, nullptr);
            w->o = {r, n};
            return nullptr;
        }
    };
    static bool joined(Writer &w) {
        timespec at{};
        clock_gettime(CLOCK_REALTIME, &at);
        at.tv_sec += 5;
        return pthread_timedjoin_np(w.thread, nullptr, &at) == 0;
    }
};

TEST_P(WriteEnd, AnswersAndKeepsWhatTheGatewayHolds) {
    const EndCase &c = GetParam();
    if (c.ending == Ending::TimeOut)
        ethOf(s)->txTimeout = 20 * kMs;
    Writer w{s, tagged(0x123, 20)};
    ASSERT_EQ(pthread_create(&w.thread, nullptr, &Writer::main, &w), 0);
    if (c.ending != Ending::TimeOut) {
        ASSERT_TRUE(eventually([&] { return writerWaits(); }));
    }
    switch (c.ending) {
    case Ending::TimeOut:
        break;
    case Ending::Abort:
        EXPECT_EQ(canIoctlVxEth(s, VEXO_IOCTL_ABORT_TX, nullptr), VEXO_OK);
        break;
    case Ending::Cancel:
        EXPECT_EQ(pthread_cancel(w.thread), 0);
        break;
    case Ending::Close:
        closeLike(s);
        break;
    case Ending::GatewayAbort: {
        drainRing(); // the frames reached the gateway, which gives them up
        Rx abortRx;
        abortRx.kind = VEXO_RX_TX_ABORT;
        dispatch(abortRx.handleWord(uint16_t(gw->peer.handleTag | 5)));
        break;
    }
    case Ending::Reconnection:
        resetTxPath(gw);
        break;
    }
    if (!joined(w)) {
        // It cannot be left running with the fixture's records: end here.
        std::fprintf(stderr, "FATAL: the write did not end\n");
        std::_Exit(1);
    }
    if (c.ending != Ending::Cancel) {
        EXPECT_EQ(w.o.result, c.result);
        EXPECT_EQ(w.o.count, 0);
    }
    EthHandle *e = ethOf(s);
    EXPECT_EQ(stateOf() & (kWriteBusy | kWriterWaits), 0u) << "the close waits for kWriteBusy";
    if (c.awaitedAfter >= 0) {
        EXPECT_EQ(txInFlight(e), c.awaitedAfter) << "what the gateway holds stays in the window";
        EXPECT_EQ(txPushed(e), c.awaitedAfter);
        EXPECT_EQ(txQueued(e), 0) << "what was not pushed is dropped";
    }
    if (c.awaitedAfter > 0) {
        // The held frames' echoes retire them, and the window is empty.
        EXPECT_EQ(confirmRing(), c.awaitedAfter);
        EXPECT_EQ(echoTags().size(), size_t(c.awaitedAfter));
        EXPECT_TRUE(txIdle(e));
        EXPECT_EQ(txInFlight(e), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteEnd,
    ::testing::Values(EndCase{"timeOut", Ending::TimeOut, VEXO_TX_TIMEOUT, 16},
                      EndCase{"abort", Ending::Abort, VEXO_EINTR, 16},
                      EndCase{"cancel", Ending::Cancel, 0, 16},
                      EndCase{"close", Ending::Close, VEXO_CLOSED, -1},
                      EndCase{"gatewayAbort", Ending::GatewayAbort, VEXO_TX_ABORTED, 0},
                      EndCase{"reconnection", Ending::Reconnection, VEXO_TX_ABORTED, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- confirmations retire the frames they belong to -------------------

TEST_F(Write, NeverConfirmedMessageBehindDataFramesKeepsTheMatching) {
    ASSERT_EQ(send(tagged(0x123, 3)), VEXO_OK);
    ASSERT_EQ(send({canMsg(0x41000001)}), VEXO_OK);
    ASSERT_EQ(send(tagged(0x123, 1, 3)), VEXO_OK);
    EXPECT_EQ(txInFlight(ethOf(s)), 4);
    EXPECT_EQ(txPushed(ethOf(s)), 5) << "nothing retired";
    EXPECT_EQ(confirmRing(), 4);
    EXPECT_EQ(echoTags(), (std::vector<uint8_t>{0, 1, 2, 3}));
    EXPECT_TRUE(txIdle(ethOf(s)));
    EXPECT_EQ(txInFlight(ethOf(s)), 0);
}

TEST_F(Write, BlockingWriteMixingKindsEndsWithItsLastConfirmation) {
    auto f = writeAsync({canMsg(0x123, 8, {0}), canMsg(0x40000001), canMsg(0x123, 8, {1}),
                         canMsg(0x41000002)});
    ASSERT_TRUE(eventually([&] { return writerWaits(); }));
    EXPECT_EQ(confirmRing(1), 1);
    EXPECT_NE(f.wait_for(20ms), std::future_status::ready);
    EXPECT_EQ(confirmRing(), 1);
    Outcome o = get(f);
    EXPECT_EQ(o.result, VEXO_OK);
    EXPECT_EQ(o.count, 4);
    EXPECT_EQ(echoTags(), (std::vector<uint8_t>{0, 1}));
}

// The frames below share identifier and length code with the late ones,
// as a control loop's repeated frame does: only their order at the gateway
// tells them apart.
TEST_F(Write, LateConfirmationsOfATimedOutWriteDoNotRetireLaterFrames) {
    ethOf(s)->txTimeout = 20 * kMs;
    auto f = writeAsync(tagged(0x123, 3, 0));
    ASSERT_EQ(get(f).result, VEXO_TX_TIMEOUT);
    // The gateway still confirms the three frames, after new ones were sent.
    ASSERT_EQ(send(tagged(0x123, 2, 10)), VEXO_OK);
    EXPECT_EQ(txInFlight(ethOf(s)), 5) << "the late ones keep their places";
    EXPECT_EQ(confirmRing(3), 3);
    EXPECT_EQ(echoTags(), (std::vector<uint8_t>{0, 1, 2})) << "each late echo confirms its own frame";
    EXPECT_EQ(txInFlight(ethOf(s)), 2);
    EXPECT_EQ(confirmRing(), 2);
    EXPECT_EQ(echoTags(), (std::vector<uint8_t>{0, 1, 2, 10, 11}));
}

TEST_F(Write, BlockingWriteAfterATimedOutOneWaitsForItsOwnFrames) {
    ethOf(s)->txTimeout = 20 * kMs;
    auto f = writeAsync(tagged(0x123, 2, 0));
    ASSERT_EQ(get(f).result, VEXO_TX_TIMEOUT);
    ethOf(s)->txTimeout = 0;
    auto g = writeAsync(tagged(0x123, 1, 20));
    ASSERT_TRUE(eventually([&] { return writerWaits(); }));
    EXPECT_EQ(confirmRing(2), 2); // the late ones
    EXPECT_NE(g.wait_for(20ms), std::future_status::ready) << "a late echo completed the write";
    EXPECT_TRUE(writerWaits());
    EXPECT_EQ(confirmRing(), 1);
    Outcome o = get(g);
    EXPECT_EQ(o.result, VEXO_OK);
    EXPECT_EQ(echoTags(), (std::vector<uint8_t>{0, 1, 20}));
}

// Writes that end early one after the other never put more than a window
// of the handle's frames in the gateway's hands: the later writes' frames
// wait in the queue for the places the earlier ones still hold.
TEST_F(Write, WritesThatTimeOutKeepTheWindowBounded) {
    ethOf(s)->txTimeout = 20 * kMs;
    for (uint8_t round = 0; round < 4; ++round) {
        auto f = writeAsync(tagged(0x123, 16, uint8_t(round * 16)));
        ASSERT_EQ(get(f).result, VEXO_TX_TIMEOUT);
        EXPECT_EQ(ringCount(), 16) << "after write " << int(round);
        EXPECT_EQ(txInFlight(ethOf(s)), 16);
    }
    ethOf(s)->txTimeout = 0;
    auto g = writeAsync(tagged(0x123, 1, 100));
    ASSERT_TRUE(eventually([&] { return writerWaits(); }));
    EXPECT_EQ(ringCount(), 16) << "the next write waits for a place";
    EXPECT_EQ(confirmRing(16), 16); // the first write's frames, late
    EXPECT_EQ(confirmRing(), 1);
    Outcome o = get(g);
    EXPECT_EQ(o.result, VEXO_OK);
    EXPECT_EQ(echoTags().size(), 17u);
    EXPECT_EQ(echoTags().back(), 100);
}

} // namespace
} // namespace vexo::test
