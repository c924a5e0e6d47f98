// A batch of dispatched frames: the receive thread holds lock from the first
// frame to the last, sets no timer, signals each waiter it ended once at the
// end, and sends the window refills itself instead of waking the transmit
// thread. This executable puts a hook into vornTimerSet to see any timer call
// made while a frame is dispatched.
#include <dlfcn.h>

#include <atomic>
#include <thread>

#include "datapath_fixture.h"

namespace {

int g_timerCalls = 0;

} // namespace

extern "C" int vornTimerSet(int id, int flags, const VornTimerSpec *spec, VornTimerSpec *old) {
    using Fn = int (*)(int, int, const VornTimerSpec *, VornTimerSpec *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "vornTimerSet"));
    ++g_timerCalls;
    return real(id, flags, spec, old);
}

namespace vexo::test {
namespace {

class RxBatch : public DatapathFixture {
  protected:
    HostHandle *waitingReader(int slot) {
        HostHandle *h = open(slot, 0, 16, 64, /*rxTimeoutMs=*/1000);
        ethOf(h)->state |= kReadBusy | kReaderWaits;
        return h;
    }
    void frame(uint16_t id = 0x10) {
        Rx rx;
        rx.idField = id;
        MsgBuffer m = rx.msg();
        dispatchRxFrame(gw, &m);
    }
};

TEST_F(RxBatch, DataFrameForAWaitingReaderSetsNoTimer) {
    HostHandle *a = waitingReader(1);
    HostHandle *b = waitingReader(2);
    listen(a, 0x10);
    listen(b, 0x10);
    g_timerCalls = 0;
    {
        Hold hold(gw->lock);
        frame();
    }
    EXPECT_EQ(g_timerCalls, 0) << "the reader disarms its own timer once awake";
    for (HostHandle *h : {a, b}) {
        EXPECT_EQ(ethOf(h)->state & kReaderWaits, 0u);
        EXPECT_EQ(ethOf(h)->rxTimerFlags & kRxDelivered, kRxDelivered);
        EXPECT_EQ(queued(h).size(), 1u);
    }
}

TEST_F(RxBatch, EachEndedWaiterIsSignalledOnceAtTheEnd) {
    HostHandle *a = waitingReader(1);
    HostHandle *b = waitingReader(2);
    listen(a, 0x10);
    listen(b, 0x11);
    Hold hold(gw->lock);
    beginRxBatch(gw);
    for (int i = 0; i < 3; ++i) {
        frame(0x10);
        frame(0x11);
    }
    ASSERT_EQ(gw->batch.wakeCount, 2) << "one signal per waiter, not per frame";
    EXPECT_EQ(gw->batch.wakeList[0], &ethOf(a)->rxCond);
    EXPECT_EQ(gw->batch.wakeList[1], &ethOf(b)->rxCond);
    EXPECT_FALSE(endRxBatch(gw)) << "nothing was pushed";
    EXPECT_EQ(gw->batch.wakeDeferred, 0);
    signalRxBatch(gw);
    EXPECT_EQ(gw->batch.wakeCount, 0);
    EXPECT_EQ(queued(a).size(), 3u);
}

TEST_F(RxBatch, RefillInABatchIsSentByTheReceiveThreadNotTheTransmitThread) {
    HostHandle *s = open(5);
    std::vector<CanMsg> msgs;
    for (uint8_t i = 0; i < 20; ++i)
        msgs.push_back(canMsg(0x123, 8, {i}));
    int32_t n = 20;
    ASSERT_EQ(canSendVxEth(s, msgs.data(), &n), VEXO_OK);
    ASSERT_EQ(ringCount(), 16);

    struct Case {
        bool inBatch;
        bool kicked;
    };
    uint8_t confirmed = 0;
    for (Case c : {Case{true, false}, Case{false, true}}) {
        atomicAnd(gw->txw.txKick, ~1u);
        Rx echo = ownEcho(s, 0x123);
        echo.data = {confirmed++};
        MsgBuffer m = echo.msg();
        Hold hold(gw->lock);
        if (c.inBatch)
            beginRxBatch(gw);
        dispatchRxFrame(gw, &m);
        if (c.inBatch) {
            EXPECT_TRUE(endRxBatch(gw)) << "the refill is the caller's to send";
        }
        EXPECT_EQ(atomicLoad(gw->txw.txKick) & 1u, c.kicked ? 1u : 0u) << "in batch: " << c.inBatch;
    }
    EXPECT_EQ(ringCount(), 18);
}

TEST_F(RxBatch, ConfirmationThatPushesNothingWakesNobody) {
    HostHandle *s = open(5);
    std::vector<CanMsg> msgs;
    for (uint8_t i = 0; i < 4; ++i)
        msgs.push_back(canMsg(0x123, 8, {i}));
    int32_t n = 4;
    ASSERT_EQ(canSendVxEth(s, msgs.data(), &n), VEXO_OK);
    atomicAnd(gw->txw.txKick, ~1u);
    Rx echo = ownEcho(s, 0x123);
    MsgBuffer m = echo.msg();
    Hold hold(gw->lock);
    dispatchRxFrame(gw, &m);
    EXPECT_EQ(txInFlight(ethOf(s)), 3);
    EXPECT_EQ(atomicLoad(gw->txw.txKick) & 1u, 0u) << "frames in flight are on their way already";
}

} // namespace
} // namespace vexo::test
