// Reading: results of read and take, copying, blocking with time-out, abort
// and close, and the window in which the reader arms its timer.
//
// vornTimerSet carries a hook here, so that a test can act exactly while a
// reader has released the lock to arm its timer.
#include <dlfcn.h>

#include <future>

#include "datapath_fixture.h"

namespace {

std::function<void()> g_onArm; // runs at the next arming, once

} // namespace

extern "C" int vornTimerSet(int id, int flags, const VornTimerSpec *spec, VornTimerSpec *old) {
    using Fn = int (*)(int, int, const VornTimerSpec *, VornTimerSpec *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "vornTimerSet"));
    if (spec && spec->first > 1 && g_onArm) {
        auto hook = std::move(g_onArm);
        g_onArm = nullptr;
        hook();
    }
    return real(id, flags, spec, old);
}

namespace vexo::test {
namespace {

using namespace std::chrono_literals;

class Read : public DatapathFixture {
  protected:
    HostHandle *h = nullptr;
    void SetUp() override {
        DatapathFixture::SetUp();
        h = open(4, 0, 16, 16);
        listen(h, 0x10);
    }
    void TearDown() override {
        g_onArm = nullptr;
        DatapathFixture::TearDown();
    }
    void frame(uint8_t tag = 0, uint16_t lost = 0) {
        Rx rx;
        rx.idField = 0x10;
        rx.data[0] = tag;
        rx.timestamp = 1000u + tag;
        dispatch(rx.lost(lost));
    }
    uint32_t stateOf(HostHandle *x) {
        Hold hold(gw->lock);
        return ethOf(x)->state;
    }
    bool readerWaits() { return (stateOf(h) & kReaderWaits) != 0; }

    struct Outcome {
        int result;
        int32_t count;
        std::vector<CanMsg> msgs;
    };
    std::future<Outcome> readAsync(int32_t room = 8) {
        return std::async(std::launch::async, [this, room] {
            Outcome o;
            o.msgs.resize(8);
            o.count = room;
            o.result = canReadVxEth(h, o.msgs.data(), &o.count, nullptr);
            return o;
        });
    }
    static Outcome get(std::future<Outcome> &f) {
        if (f.wait_for(5s) != std::future_status::ready)
            ADD_FAILURE() << "the read did not return";
        return f.get();
    }
};

// ---- results that end a read before anything is copied -------------------

struct EarlyCase {
    const char *name;
    std::function<void(Read &, HostHandle *&)> arrange;
    int result;
    bool countKept; // VEXO_EBADFD and VEXO_NOT_CONNECTED leave the count as given
};

class ReadEarly : public Read, public ::testing::WithParamInterface<EarlyCase> {};

TEST_P(ReadEarly, ResultAndCount) {
    const EarlyCase &c = GetParam();
    frame(1);
    HostHandle *target = h;
    c.arrange(*this, target);
    for (int blocking : {0, 1}) {
        CanMsg msgs[4];
        int32_t count = 4;
        int r = blocking ? canReadVxEth(target, msgs, &count, nullptr)
                         : canTakeVxEth(target, msgs, &count);
        EXPECT_EQ(r, c.result) << (blocking ? "read" : "take");
        EXPECT_EQ(count, c.countKept ? 4 : 0) << (blocking ? "read" : "take");
    }
    if (target == h && c.result != VEXO_EBADFD) {
        EXPECT_EQ(queued(h).size(), 1u) << "a failed read takes nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadEarly,
    ::testing::Values(
        EarlyCase{"nullHandle", [](Read &, HostHandle *&t) { t = nullptr; }, VEXO_EBADFD, true},
        EarlyCase{"badMagic", [](Read &, HostHandle *&t) { t->magic = 0x1234; }, VEXO_EBADFD,
                  true},
        EarlyCase{"writeOnlyMode",
                  [](Read &, HostHandle *&t) { ethOf(t)->mode = VEXO_MODE_NO_READ; },
                  VEXO_CANNOT_READ, false},
        EarlyCase{"noReadMode",
                  [](Read &, HostHandle *&t) { ethOf(t)->mode = VEXO_MODE_NO_READ_2; },
                  VEXO_CANNOT_READ, false},
        EarlyCase{"noIdentifier", [](Read &, HostHandle *&t) { ethOf(t)->idCount = 0; },
                  VEXO_NO_ID, false},
        EarlyCase{"readerAlreadyWaiting",
                  [](Read &, HostHandle *&t) { ethOf(t)->state |= kReadBusy; }, VEXO_READ_BUSY,
                  false}),
    [](const auto &info) { return std::string(info.param.name); });

// While the link is down, what came before is still handed out; only an
// empty queue answers 275, keeping the count as given.
TEST_F(Read, WhatCameBeforeTheLinkWentDownIsStillHandedOut) {
    frame(1);
    atomicStore(canEthGwSvr[kTestGw].link.connected, 0);
    CanMsg msgs[4];
    int32_t count = 4;
    EXPECT_EQ(canTakeVxEth(h, msgs, &count), VEXO_OK);
    EXPECT_EQ(count, 1);
    for (int blocking : {0, 1}) {
        count = 4;
        int r = blocking ? canReadVxEth(h, msgs, &count, nullptr) : canTakeVxEth(h, msgs, &count);
        EXPECT_EQ(r, VEXO_NOT_CONNECTED) << (blocking ? "read" : "take");
        EXPECT_EQ(count, 4) << (blocking ? "read" : "take");
    }
}

TEST_F(Read, HandleWithoutQueueCannotRead) {
    HostHandle *none = open(9, 0, 0);
    listen(none, 0x10);
    CanMsg m;
    int32_t count = 1;
    EXPECT_EQ(canTakeVxEth(none, &m, &count), VEXO_CANNOT_READ);
    EXPECT_EQ(count, 0);
}

TEST_F(Read, NullCountOrArrayIsRefused) {
    EXPECT_EQ(canTakeVxEth(h, nullptr, nullptr), VEXO_EINVAL);
    int32_t count = 2;
    EXPECT_EQ(canTakeVxEth(h, nullptr, &count), VEXO_EINVAL);
    count = 0;
    EXPECT_EQ(canTakeVxEth(h, nullptr, &count), VEXO_OK);
}

// ---- copying --------------------------------------------------------------

TEST_F(Read, TakeCopiesOldestFirstUpToTheRoom) {
    for (uint8_t i = 1; i <= 3; ++i)
        frame(i);
    CanMsg msgs[10];
    int32_t count = 10;
    EXPECT_EQ(canTakeVxEth(h, msgs, &count), VEXO_OK);
    ASSERT_EQ(count, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(msgs[i].data[0], i + 1);
    EXPECT_TRUE(queued(h).empty());
    count = 10;
    EXPECT_EQ(canTakeVxEth(h, msgs, &count), VEXO_OK);
    EXPECT_EQ(count, 0);
}

TEST_F(Read, RoomLimitsTheCopy) {
    for (uint8_t i = 1; i <= 3; ++i)
        frame(i);
    CanMsg msgs[2];
    int32_t count = 2;
    EXPECT_EQ(canReadVxEth(h, msgs, &count, nullptr), VEXO_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(queued(h).size(), 1u);
}

TEST_F(Read, TimeStampedFormAddsOnlyTheTimeStamp) {
    frame(7, 2);
    frame(8, 5);
    CanMsg plain;
    CanMsgT stamped;
    int32_t one = 1;
    ASSERT_EQ(canTakeVxEth(h, &plain, &one), VEXO_OK);
    one = 1;
    ASSERT_EQ(canReadTEth(h, &stamped, &one, nullptr), VEXO_OK);
    EXPECT_EQ(plain.id, 0x10u);
    EXPECT_EQ(plain.lost, 2);
    EXPECT_EQ(plain.data[0], 7);
    EXPECT_EQ(stamped.id, 0x10u);
    EXPECT_EQ(stamped.lost, 5);
    EXPECT_EQ(stamped.data[0], 8);
    EXPECT_EQ(stamped.timestamp, 1008u);
    // Same 16 leading bytes for the same message in both forms.
    frame(9);
    CanMsgT viaT;
    {
        Hold hold(gw->lock);
        viaT = rxqPeek(&ethOf(h)->rxq, 0);
    }
    one = 1;
    ASSERT_EQ(canTakeVxEth(h, &plain, &one), VEXO_OK);
    EXPECT_EQ(std::memcmp(&plain, &viaT, sizeof plain), 0);
}

TEST_F(Read, ReadingClearsTheLostCountOfTheEntry) {
    HostHandle *small = open(9, 0, 1); // one message
    listen(small, 0x20);
    Rx rx;
    rx.idField = 0x20;
    dispatch(rx);
    dispatch(rx);
    dispatch(rx);
    CanMsgT m;
    int32_t one = 1;
    ASSERT_EQ(canTakeTEth(small, &m, &one), VEXO_OK);
    EXPECT_EQ(m.lost, 2);
    dispatch(rx);
    one = 1;
    ASSERT_EQ(canTakeTEth(small, &m, &one), VEXO_OK);
    EXPECT_EQ(m.lost, 0) << "a message written after the read starts from 0";
}

// ---- blocking -------------------------------------------------------------

TEST_F(Read, BlockingReadWaitsForTheNextMessage) {
    auto f = readAsync();
    ASSERT_TRUE(eventually([&] { return readerWaits(); }));
    frame(3);
    Outcome o = get(f);
    EXPECT_EQ(o.result, VEXO_OK);
    ASSERT_EQ(o.count, 1);
    EXPECT_EQ(o.msgs[0].data[0], 3);
    EXPECT_EQ(stateOf(h) & (kReadBusy | kReaderWaits), 0u);
}

TEST_F(Read, BlockingReadWithNoRoomWaitsAndLeavesTheMessage) {
    auto f = readAsync(0);
    ASSERT_TRUE(eventually([&] { return readerWaits(); }));
    frame(3);
    Outcome o = get(f);
    EXPECT_EQ(o.result, VEXO_OK);
    EXPECT_EQ(o.count, 0);
    EXPECT_EQ(queued(h).size(), 1u);
}

// What ends a blocking read with nothing copied, and what it answers. Every
// ending clears the busy and waiting bits (the close waits for the busy bit).
enum class Ending { TimeOut, Abort, Close };

struct EndCase {
    const char *name;
    Ending ending;
    int result;
};

class ReadEnd : public Read, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ReadEnd, AnswersWithNothingCopied) {
    const EndCase &c = GetParam();
    if (c.ending == Ending::TimeOut)
        ethOf(h)->rxTimeout = 30 * kMs;
    auto f = readAsync();
    if (c.ending != Ending::TimeOut) {
        ASSERT_TRUE(eventually([&] { return readerWaits(); }));
    }
    if (c.ending == Ending::Abort) {
        EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_ABORT_RX, nullptr), VEXO_OK);
    } else if (c.ending == Ending::Close) {
        closeLike(h);
    }
    Outcome o = get(f);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.count, 0);
    EXPECT_EQ(stateOf(h) & (kReadBusy | kReaderWaits), 0u) << "the close waits for kReadBusy";
    if (c.ending == Ending::TimeOut) {
        // The next message clears the time-out's result; the next read gets it.
        frame(4);
        EXPECT_EQ(ethOf(h)->rxResult, VEXO_OK);
        auto g = readAsync();
        o = get(g);
        EXPECT_EQ(o.result, VEXO_OK);
        EXPECT_EQ(o.count, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReadEnd,
                         ::testing::Values(EndCase{"timeOut", Ending::TimeOut, VEXO_RX_TIMEOUT},
                                           EndCase{"abort", Ending::Abort, VEXO_EINTR},
                                           EndCase{"close", Ending::Close, VEXO_CLOSED}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Read, AbortWithoutAReaderIsForgottenByTheNextRead) {
    EXPECT_EQ(canIoctlVxEth(h, VEXO_IOCTL_ABORT_RX, nullptr), VEXO_OK);
    EXPECT_EQ(stateOf(h) & kRxAborted, kRxAborted);
    auto f = readAsync();
    ASSERT_TRUE(eventually([&] { return readerWaits(); }));
    EXPECT_EQ(stateOf(h) & kRxAborted, 0u);
    frame(1);
    EXPECT_EQ(get(f).result, VEXO_OK);
}

TEST_F(Read, SecondReaderWhileOneWaitsGetsReadBusy) {
    auto f = readAsync();
    ASSERT_TRUE(eventually([&] { return readerWaits(); }));
    CanMsg m;
    int32_t one = 1;
    EXPECT_EQ(canReadVxEth(h, &m, &one, nullptr), VEXO_READ_BUSY);
    one = 1;
    EXPECT_EQ(canTakeVxEth(h, &m, &one), VEXO_READ_BUSY);
    frame(1);
    EXPECT_EQ(get(f).result, VEXO_OK);
}

TEST_F(Read, ReadWithMessagesQueuedDoesNotTouchTheTimer) {
    ethOf(h)->rxTimeout = 1000 * kMs;
    frame(1);
    bool armed = false;
    g_onArm = [&] { armed = true; };
    CanMsg m;
    int32_t one = 1;
    EXPECT_EQ(canReadVxEth(h, &m, &one, nullptr), VEXO_OK);
    EXPECT_EQ(one, 1);
    EXPECT_FALSE(armed);
}

// ---- the window while the timer is armed ------------------------------

TEST_F(Read, MessageWhileTheTimerIsArmedEndsTheReadAtOnce) {
    ethOf(h)->rxTimeout = 3000 * kMs;
    g_onArm = [&] { frame(6); }; // lock is released here
    auto start = std::chrono::steady_clock::now();
    CanMsg m;
    int32_t one = 1;
    EXPECT_EQ(canReadVxEth(h, &m, &one, nullptr), VEXO_OK);
    EXPECT_EQ(one, 1);
    EXPECT_EQ(m.data[0], 6);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "it waited";
}

// Expiries that are due: the deadline is moved to now, as if the time-out
// were that short.
void expireNow(HostHandle *h) {
    ethOf(h)->rxDeadline = nowNs();
    canTimerRx(0, h);
}

TEST_F(Read, TimeOutWhileTheTimerIsArmedAnswersRxTimeoutAndStaysNoLonger) {
    ethOf(h)->rxTimeout = 3000 * kMs;
    g_onArm = [&] { expireNow(h); };
    CanMsg m;
    int32_t one = 1;
    EXPECT_EQ(canReadVxEth(h, &m, &one, nullptr), VEXO_RX_TIMEOUT);
    EXPECT_EQ(one, 0);
    // The next read of a queued message answers 0 and copies it.
    frame(2);
    one = 1;
    EXPECT_EQ(canReadVxEth(h, &m, &one, nullptr), VEXO_OK);
    EXPECT_EQ(one, 1);
}

TEST_F(Read, TimeOutAndMessageInTheWindowCopyTheMessage) {
    ethOf(h)->rxTimeout = 3000 * kMs;
    g_onArm = [&] {
        expireNow(h);
        frame(8);
    };
    CanMsg m;
    int32_t one = 1;
    EXPECT_EQ(canReadVxEth(h, &m, &one, nullptr), VEXO_OK);
    EXPECT_EQ(one, 1);
    EXPECT_EQ(m.data[0], 8);
}

TEST_F(Read, EarlierWaitsExpiryDoesNotEndTheCurrentWait) {
    // The first read ends at once with its timer still armed; its expiry,
    // had it already started when the second read armed the timer again,
    // comes before the second read's deadline and must not end it.
    ethOf(h)->rxTimeout = 3000 * kMs;
    frame(1);
    CanMsg m;
    int32_t one = 1;
    ASSERT_EQ(canReadVxEth(h, &m, &one, nullptr), VEXO_OK);
    g_onArm = [&] {
        canTimerRx(0, h); // the stale one: before this wait's deadline
        EXPECT_EQ(ethOf(h)->state & kReaderWaits, kReaderWaits) << "the wait goes on";
        EXPECT_EQ(ethOf(h)->rxResult, VEXO_OK);
        frame(3);
    };
    one = 1;
    EXPECT_EQ(canReadVxEth(h, &m, &one, nullptr), VEXO_OK);
    EXPECT_EQ(one, 1);
    EXPECT_EQ(m.data[0], 3) << "the wait went on until the message came";
}

TEST_F(Read, StaleTimeOutResultDoesNotFailALaterRead) {
    ethOf(h)->rxResult = VEXO_RX_TIMEOUT; // left by an earlier time-out
    frame(1);
    CanMsg m;
    int32_t one = 1;
    // The delivery set it to 0; force it back as a lost race would leave it.
    ethOf(h)->rxResult = VEXO_RX_TIMEOUT;
    EXPECT_EQ(canReadVxEth(h, &m, &one, nullptr), VEXO_OK);
    EXPECT_EQ(one, 1);
}

} // namespace
} // namespace vexo::test
