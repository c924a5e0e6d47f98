// Transmit thread over a packet socket pair: each send call arrives as one
// record, so the split of a wrapping run and a resend are visible.
#include <fcntl.h>

#include "datapath_fixture.h"

namespace vexo::test {
namespace {

using namespace std::chrono_literals;

// Slot marks from..to-1.
std::vector<uint32_t> range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t i = from; i < to; ++i)
        v.push_back(i);
    return v;
}

class TxThread : public DatapathFixture {
  protected:
    int peer = -1;
    std::thread thread;

    void SetUp() override {
        DatapathFixture::SetUp();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        int big = 1 << 20;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        adoptSocket(gw, sv[0]);
        peer = sv[1];
        gw->config.cmdTimeout = 200;
    }
    void TearDown() override {
        stop();
        closeLinkSocket(gw);
        if (peer >= 0)
            ::close(peer);
        DatapathFixture::TearDown();
    }
    void start() {
        atomicStore(gw->life.tx.run, ThreadRun::Run);
        thread = std::thread([this] { txThread(gw); });
    }
    void stop() {
        if (!thread.joinable())
            return;
        atomicStore(gw->life.tx.run, ThreadRun::StopAsked);
        ASSERT_TRUE(eventually([&] {
            Hold hold(gw->lock);
            vornCondSignal(&gw->txw.txCond);
            return atomicLoad(gw->life.tx.run) == ThreadRun::Stopped;
        }));
        thread.join();
    }
    // Frames marked with their slot numbers wait from tail to head.
    void publish(int tail, int head) {
        Hold hold(gw->lock);
        placeRing(tail, head);
        atomicOr(gw->txw.txKick, 1u);
        vornCondSignal(&gw->txw.txCond);
    }
    // One record from the peer end: the slot marks of its frames, or empty
    // after the time limit.
    std::vector<uint32_t> record(int ms = 3000) {
        pollfd p = {peer, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return {};
        static uint8_t buf[kRingSize * VEXO_FRAME_SIZE + 64];
        ssize_t n = recv(peer, buf, sizeof buf, 0);
        std::vector<uint32_t> marks;
        if (n <= 0 || n % VEXO_FRAME_SIZE != 0) {
            ADD_FAILURE() << "record of " << n << " bytes";
            return marks;
        }
        for (ssize_t off = 0; off < n; off += VEXO_FRAME_SIZE) {
            EXPECT_EQ(getBe32(buf + off), VEXO_MAGIC_TX);
            marks.push_back(getBe32(buf + off + 4));
        }
        return marks;
    }
    int waiting() { return ringCount(); }
    // Fills the socket with 4000-byte records until nothing more fits;
    // answers how many went in.
    int fillSocket() {
        fcntl(gw->link.sock, F_SETFL, fcntl(gw->link.sock, F_GETFL) | O_NONBLOCK);
        std::vector<uint8_t> junk(kJunkSize, 0xAB);
        int records = 0;
        while (send(gw->link.sock, junk.data(), junk.size(), MSG_DONTWAIT) > 0)
            ++records;
        return records;
    }
    bool drainSocket(int records) {
        static uint8_t buf[8192];
        for (int i = 0; i < records; ++i)
            if (recv(peer, buf, sizeof buf, 0) != ssize_t(kJunkSize))
                return false;
        return true;
    }
    static constexpr size_t kJunkSize = 4000;
};

TEST_F(TxThread, ReportsThatItRunsAndEndsStopped) {
    atomicStore(gw->txw.txKick, 1u);
    start();
    ASSERT_TRUE(eventually([&] { return atomicLoad(gw->life.tx.up) == 1; }));
    stop();
    EXPECT_EQ(atomicLoad(gw->life.tx.run), ThreadRun::Stopped);
    EXPECT_EQ(atomicLoad(gw->life.tx.up), 0);
}

// A run from tail to head goes out one send per contiguous piece: a run
// that wraps is split at the ring end, one that ends there is not.
struct RunCase {
    const char *name;
    int tail, head;
    std::vector<std::vector<uint32_t>> records; // slot marks of each send
};

class TxThreadRun : public TxThread, public ::testing::WithParamInterface<RunCase> {};

TEST_P(TxThreadRun, OneSendPerContiguousPiece) {
    const RunCase &c = GetParam();
    start();
    publish(c.tail, c.head);
    for (const auto &expect : c.records)
        EXPECT_EQ(record(), expect);
    EXPECT_TRUE(eventually([&] { return waiting() == 0; }));
    EXPECT_TRUE(record(50).empty()) << "nothing is sent twice";
}

INSTANTIATE_TEST_SUITE_P(
    Table, TxThreadRun,
    ::testing::Values(
        // 864 bytes, then 360 bytes
        RunCase{"wrappingRun", 1000, 10, {range(1000, 1024), range(0, 10)}},
        RunCase{"runEndingAtTheRingEnd", 1000, 0, {range(1000, 1024)}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TxThread, WrittenFramesAreSentInOnePiece) {
    HostHandle *h = open(5);
    start();
    std::vector<CanMsg> msgs;
    for (int i = 0; i < 10; ++i)
        msgs.push_back(canMsg(0x100 + uint32_t(i)));
    int32_t n = 10;
    ASSERT_EQ(canSendVxEth(h, msgs.data(), &n), VEXO_OK);
    // All ten were pushed under one hold of the lock: one run, one send.
    EXPECT_EQ(record(), range(0x100, 0x10A)) << "the identifiers, in order";
}

TEST_F(TxThread, SendThatTimesOutIsRepeatedOnceThereIsRoom) {
    int junk = fillSocket();
    ASSERT_GT(junk, 0);
    gw->config.cmdTimeout = 20;
    start();
    publish(0, 3);
    // Sends time out (20 ms each) over this span; the run stays in the ring.
    auto until = std::chrono::steady_clock::now() + 100ms;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(waiting(), 3);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(atomicLoad(gw->link.txFailed));
    ASSERT_TRUE(drainSocket(junk));
    EXPECT_EQ(record(), range(0, 3));
    EXPECT_TRUE(eventually([&] { return waiting() == 0; }));
    EXPECT_TRUE(record(50).empty()) << "nothing is sent twice";
}

TEST_F(TxThread, SendErrorStopsSendingUntilTheLinkIsRenewed) {
    start();
    ::close(peer);
    peer = -1;
    publish(0, 2);
    ASSERT_TRUE(eventually([&] { return atomicLoad(gw->link.txFailed) == 1; }));
    EXPECT_EQ(waiting(), 2);
    // The thread still ends when told to.
    stop();
    EXPECT_EQ(atomicLoad(gw->life.tx.run), ThreadRun::Stopped);
}

TEST_F(TxThread, NothingIsSentWhileDisconnected) {
    atomicStore(gw->link.connected, 0);
    start();
    publish(0, 2);
    EXPECT_TRUE(record(300).empty());
    markConnected(gw); // as the receive thread does once a handshake is done
    EXPECT_EQ(record(), range(0, 2));
}

// ---- frames sent by whoever pushed them --------------------------------

class SendNow : public TxThread {
  protected:
    void ring(int tail, int head) {
        Hold hold(gw->lock);
        placeRing(tail, head);
        atomicAnd(gw->txw.txKick, ~1u);
    }
    bool kicked() { return atomicLoad(gw->txw.txKick) & 1u; }
};

TEST_F(SendNow, ThePusherSendsAWrappingRunWithoutTheThread) {
    ring(1000, 10);
    sendRingNow(gw);
    EXPECT_EQ(record(), range(1000, 1024));
    EXPECT_EQ(record(), range(0, 10));
    EXPECT_EQ(waiting(), 0);
    EXPECT_FALSE(kicked()) << "nothing was left for the transmit thread";
    EXPECT_TRUE(record(50).empty());
}

TEST_F(SendNow, WhatWouldWaitIsLeftToTheThread) {
    int junk = fillSocket();
    ASSERT_GT(junk, 0);
    ring(0, 3);
    sendRingNow(gw);
    EXPECT_EQ(waiting(), 3) << "a full socket takes nothing";
    EXPECT_TRUE(kicked());
    start();
    ASSERT_TRUE(drainSocket(junk));
    EXPECT_EQ(record(), range(0, 3));
    EXPECT_TRUE(eventually([&] { return waiting() == 0; }));
}

TEST_F(SendNow, OnlyOneThreadSendsTheRing) {
    ring(0, 3);
    {
        Hold hold(gw->lock);
        RingRun other;
        ASSERT_TRUE(ringTakeRun(&gw->ring, &other)); // another thread's send is in progress
    }
    sendRingNow(gw);
    EXPECT_TRUE(record(50).empty()) << "that sender takes these frames after its own";
    EXPECT_EQ(waiting(), 3);
    EXPECT_FALSE(kicked());
}

} // namespace
} // namespace vexo::test
