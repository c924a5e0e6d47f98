// The whole stack on a network that loses packets or is cut off for a
// while, inside the namespace rig (tests/netem/netns_rig.sh run -- ...):
// TCP must hide the loss completely (no frame lost, duplicated or
// reordered, no reconnection), blocking reads and writes end with their
// documented codes, and a cable pulled for longer than the keep-alive and
// command time-outs ends in a clean reconnection that restores the
// gateway's state, transmits nothing twice and lets nothing it gave up with
// the old connection reach the bus later; a shorter one is bridged by TCP.
//
// VEXO_RIG_SECONDS sets the length of the lossy streams (default 20).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "api/can_api.h"
#include "support/netns_rig.h"
#include "support/pending.h"
#include "support/plugin_env.h"

using namespace vexo::test;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kRxId = 0x100;  // the simulator's generator, towards the plug-in
constexpr uint32_t kTxId = 0x200;  // the plug-in's writer, towards the bus
constexpr uint64_t kBusBitrate = 1'000'000;
constexpr int32_t kWindow = 16;    // frames of one handle in flight

uint64_t seqOf(const uint8_t *data) {
    uint64_t s = 0;
    for (int i = 0; i < 8; ++i)
        s |= uint64_t(data[i]) << (8 * i);
    return s;
}

CanMsg txMsg(uint64_t seq, uint32_t id = kTxId) {
    CanMsg m{};
    m.id = id;
    m.len = 8;
    for (int i = 0; i < 8; ++i)
        m.data[i] = uint8_t(seq >> (8 * i));
    return m;
}

long rigSeconds() {
    const char *v = std::getenv("VEXO_RIG_SECONDS");
    long s = v && *v ? std::strtol(v, nullptr, 10) : 20;
    return s > 0 ? s : 20;
}

// The sequence numbers of the writer's frames as the simulator received
// them (and, with no frame fault set, put them on its bus), in order.
bool isFrameOf(const gwsim::Message &m, uint32_t txId) {
    uint32_t id = uint32_t(m.raw[4]) << 24 | uint32_t(m.raw[5]) << 16 |
                  uint32_t(m.raw[6]) << 8 | m.raw[7];
    return m.isFrame && id == txId;
}

std::vector<uint64_t> busSeqs(gwsim::Gateway &sim, uint32_t txId = kTxId) {
    std::vector<uint64_t> seqs;
    for (const auto &m : sim.messages())
        if (isFrameOf(m, txId))
            seqs.push_back(seqOf(&m.raw[14]));
    return seqs;
}

// Where a sequence first differs from 0, 1, 2, ... n-1; empty when it is
// exactly that.
std::string notExactly(const std::vector<uint64_t> &seqs, uint64_t n) {
    for (size_t i = 0; i < seqs.size(); ++i)
        if (seqs[i] != i)
            return "position " + std::to_string(i) + " holds " + std::to_string(seqs[i]);
    if (seqs.size() != n)
        return std::to_string(seqs.size()) + " frames instead of " + std::to_string(n);
    return "";
}

// First place where a sequence does not strictly increase; empty if none.
std::string notIncreasing(const std::vector<uint64_t> &seqs) {
    for (size_t i = 1; i < seqs.size(); ++i)
        if (seqs[i] <= seqs[i - 1])
            return "position " + std::to_string(i) + ": " + std::to_string(seqs[i]) +
                   " after " + std::to_string(seqs[i - 1]);
    return "";
}

// What a loop's calls answered, in order, runs of one code merged.
class Outcomes {
  public:
    void add(int r) {
        std::lock_guard<std::mutex> g(m_);
        if (runs_.empty() || runs_.back().first != r)
            runs_.push_back({r, 0});
        ++runs_.back().second;
        cv_.notify_all();
    }
    std::vector<int> codes() const {
        std::lock_guard<std::mutex> g(m_);
        std::vector<int> c;
        for (auto &r : runs_)
            c.push_back(r.first);
        return c;
    }
    // Waits until the codes seen so far end with `tail`.
    bool waitTail(const std::vector<int> &tail, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] {
            if (runs_.size() < tail.size())
                return false;
            for (size_t i = 0; i < tail.size(); ++i)
                if (runs_[runs_.size() - tail.size() + i].first != tail[i])
                    return false;
            return true;
        });
    }
    std::string text() const {
        std::lock_guard<std::mutex> g(m_);
        std::ostringstream os;
        for (auto &r : runs_)
            os << " " << vexohost::resultName(r.first) << " x" << r.second;
        return os.str();
    }

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<int, uint64_t>> runs_;
};

// Blocking reads (no time-out) on their own thread, keeping the sequence
// numbers of every frame read.
class Reader {
  public:
    explicit Reader(vexohost::Handle &h) : h_(h), t_([this] { loop(); }) {}
    ~Reader() { stop(); }

    // Ends the loop: a read that waits is aborted (again until it leaves,
    // since an abort that comes before the read waits does not end it).
    void stop() {
        stop_ = true;
        for (int i = 0; i < 500 && !done_; ++i) {
            h_.ioctl(VEXO_IOCTL_ABORT_RX);
            std::this_thread::sleep_for(20ms);
        }
        if (!done_)
            ADD_FAILURE() << "the reader did not stop";
        else if (t_.joinable())
            t_.join();
    }
    bool waitCount(uint64_t n, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] { return seqs_.size() >= n; });
    }
    uint64_t count() {
        std::lock_guard<std::mutex> g(m_);
        return seqs_.size();
    }
    std::vector<uint64_t> seqs() {
        std::lock_guard<std::mutex> g(m_);
        return seqs_;
    }
    uint64_t lost() const { return lost_; }
    uint64_t foreign() const { return foreign_; }
    Outcomes outcomes;

  private:
    void loop() {
        std::vector<CanMsg> buf(256);
        while (!stop_) {
            int32_t n = int32_t(buf.size());
            int r = h_.read(buf.data(), &n);
            if (stop_)
                break;
            outcomes.add(r);
            if (r == 0) {
                std::lock_guard<std::mutex> g(m_);
                for (int32_t i = 0; i < n; ++i) {
                    lost_ += buf[i].lost;
                    foreign_ += buf[i].id != kRxId;
                    seqs_.push_back(seqOf(buf[i].data));
                }
                cv_.notify_all();
            } else if (r == VEXO_NOT_CONNECTED) {
                std::this_thread::sleep_for(5ms); // the link is being restored
            }
        }
        done_ = true;
    }

    vexohost::Handle &h_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<uint64_t> seqs_;
    std::atomic<uint64_t> lost_{0}, foreign_{0};
    std::atomic<bool> stop_{false}, done_{false};
    std::thread t_;
};

// The writer's frames, numbered 0, 1, 2, ... on their own thread. Blocking:
// writes of one window, each waiting for its confirmations. Non-blocking:
// sends that keep the queue, and so the window, full.
class Writer {
  public:
    Writer(vexohost::Handle &h, bool blocking)
        : h_(h), blocking_(blocking), t_([this] { loop(); }) {}
    ~Writer() { stop(); }

    void stop() {
        stop_ = true;
        for (int i = 0; i < 500 && !done_; ++i) {
            if (blocking_)
                h_.ioctl(VEXO_IOCTL_ABORT_TX);
            std::this_thread::sleep_for(20ms);
        }
        if (!done_)
            ADD_FAILURE() << "the writer did not stop";
        else if (t_.joinable())
            t_.join();
    }
    // After stop: a last blocking write, which returns once every frame
    // queued before it is confirmed. Answers its result.
    int flush() {
        CanMsg m = txMsg(next_);
        int32_t n = 1;
        Pending w([&] { return h_.write(&m, &n); });
        if (!w.wait(15000ms)) {
            ADD_FAILURE() << "the last write was not confirmed";
            h_.ioctl(VEXO_IOCTL_ABORT_TX);
            w.join();
            return w.result();
        }
        if (w.result() == 0)
            ++next_;
        return w.result();
    }
    uint64_t next() const { return next_; }  // frames numbered so far
    bool waitConfirmed(uint64_t n, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] { return confirmed_.size() >= n; });
    }
    size_t confirmedWrites() {
        std::lock_guard<std::mutex> g(m_);
        return confirmed_.size();
    }
    // First sequence number of every blocking write that answered 0.
    std::vector<uint64_t> confirmed() {
        std::lock_guard<std::mutex> g(m_);
        return confirmed_;
    }
    Outcomes outcomes;

  private:
    void loop() {
        std::vector<CanMsg> batch(kWindow);
        while (!stop_) {
            const uint64_t first = next_;
            for (int32_t i = 0; i < kWindow; ++i)
                batch[size_t(i)] = txMsg(first + uint64_t(i));
            int32_t n = kWindow;
            int r = blocking_ ? h_.write(batch.data(), &n) : h_.send(batch.data(), &n);
            if (!blocking_)
                next_ += uint64_t(r == 0 ? n : 0); // what was not taken is offered again
            else if (r != VEXO_NOT_CONNECTED)
                // A write that ended early may have put some of its frames
                // on the wire: their numbers are never used again.
                next_ += kWindow;
            if (stop_)
                break; // the abort of stop() is not an outcome
            outcomes.add(r);
            if (blocking_ && r == 0) {
                std::lock_guard<std::mutex> g(m_);
                confirmed_.push_back(first);
                cv_.notify_all();
            }
            if (!blocking_ && r == 0 && n == 0)
                std::this_thread::sleep_for(1ms); // the queue is full
            if (r == VEXO_NOT_CONNECTED)
                std::this_thread::sleep_for(5ms); // the link is being restored
        }
        done_ = true;
    }

    vexohost::Handle &h_;
    const bool blocking_;
    std::atomic<uint64_t> next_{0};
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<uint64_t> confirmed_;
    std::atomic<bool> stop_{false}, done_{false};
    std::thread t_;
};

gwsim::GenSpec generator(std::chrono::microseconds gap) {
    gwsim::GenSpec g;
    g.frame.id = kRxId;
    g.frame.len = 8;
    g.gap = gap;
    g.dataMode = gwsim::DataMode::Counter;
    return g;
}

// ---------------------------------------------------------------------------
// Full-rate traffic both ways through a lossy network.

struct LossCase {
    const char *name;
    const char *pct;
    const char *dir;
};

void PrintTo(const LossCase &c, std::ostream *os) { *os << c.name; }

class LossyStream : public RigEnv, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LossyStream, EveryFrameArrivesOnceInOrderOnOneConnection) {
    const LossCase &c = GetParam();
    const long seconds = rigSeconds();
    gwsim::Config config;
    config.bitrate = kBusBitrate;
    config.recordLimit = 4'000'000;
    ASSERT_NO_FATAL_FAILURE(bringUp(config));
    auto reader = openHandle(16, 16384);
    auto writer = openHandle(256, 16);
    ASSERT_EQ(enableIds(*reader, int32_t(kRxId), int32_t(kRxId)), 0);
    // The loss begins on the established link: a first open that lost its
    // connect request would miss its connect time-out.
    ASSERT_NO_FATAL_FAILURE(setLoss(c.pct, c.dir));
    const uint64_t clientRetrans0 = tcpRetransmits();
    const uint64_t gatewayRetrans0 = gatewayRetransmits();

    Reader rx(*reader);
    Writer tx(*writer, false);
    auto gen = sim().startGenerator(generator(0us)); // back to back at the bus rate
    // The length of the stream is what this test is about.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    sim().stopGenerator(gen);
    tx.stop();
    const uint64_t sent = sim().generatorSent(gen);
    EXPECT_TRUE(rx.waitCount(sent, 15000ms)) << rx.count() << " of " << sent << " frames read";
    rx.stop();
    EXPECT_EQ(tx.flush(), 0);
    const uint64_t clientRetrans = tcpRetransmits() - clientRetrans0;
    const uint64_t gatewayRetrans = gatewayRetransmits() - gatewayRetrans0;
    std::printf("RIG loss=%s%% dir=%s seconds=%ld received=%llu transmitted=%llu "
                "retransmits client=%llu gateway=%llu\n",
                c.pct, c.dir, seconds, (unsigned long long)sent,
                (unsigned long long)tx.next(), (unsigned long long)clientRetrans,
                (unsigned long long)gatewayRetrans);

    // Enough traffic for the loss to have been met, and met it was.
    EXPECT_GE(sent, 1000u);
    EXPECT_GE(tx.next(), 1000u);
    if (std::strcmp(c.dir, "from-gw") != 0) {
        EXPECT_GT(clientRetrans, 0u) << "the plug-in's packets were never lost";
    }
    if (std::strcmp(c.dir, "to-gw") != 0) {
        EXPECT_GT(gatewayRetrans, 0u) << "the gateway's packets were never lost";
    }

    EXPECT_EQ(notExactly(rx.seqs(), sent), "") << "received";
    EXPECT_EQ(rx.lost(), 0u);
    EXPECT_EQ(rx.foreign(), 0u);
    EXPECT_EQ(notExactly(busSeqs(sim()), tx.next()), "") << "transmitted";
    EXPECT_EQ(sim().counters().accepted, 1u) << "the link was made anew";
    EXPECT_EQ(rx.outcomes.codes(), std::vector<int>{VEXO_OK}) << rx.outcomes.text();
    EXPECT_EQ(tx.outcomes.codes(), std::vector<int>{VEXO_OK}) << tx.outcomes.text();
}

INSTANTIATE_TEST_SUITE_P(Loss, LossyStream,
                         ::testing::Values(LossCase{"OnePercentBothWays", "1", "both"},
                                           LossCase{"FivePercentBothWays", "5", "both"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Blocking reads and writes under loss end as documented.

enum class Op { Read, Write };
enum class Ender { Nothing, TimeOut, Abort };

struct BlockingCase {
    const char *name;
    Op op;
    Ender ender;
    bool holdEchoes;  // the gateway keeps the confirmations back
    int expected;
};

void PrintTo(const BlockingCase &c, std::ostream *os) { *os << c.name; }

class BlockingUnderLoss : public RigEnv, public ::testing::WithParamInterface<BlockingCase> {};

constexpr int32_t kShortTimeoutMs = 300;

TEST_P(BlockingUnderLoss, EndsWithItsCode) {
    const BlockingCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(bringUp());
    const int64_t timeout = c.ender == Ender::TimeOut ? kShortTimeoutMs : 0;
    auto h = openHandle(64, 64, c.op == Op::Write ? timeout : 0, c.op == Op::Read ? timeout : 0);
    // An identifier nobody sends: the read has something to wait for.
    ASSERT_EQ(enableIds(*h, 0x7A0, 0x7A0), 0);
    ASSERT_NO_FATAL_FAILURE(setLoss("5"));
    if (c.holdEchoes) {
        gwsim::Faults f;
        f.holdEchoes = true;
        sim().setFaults(f);
    }

    std::vector<CanMsg> msgs(static_cast<size_t>(kWindow));
    for (int32_t i = 0; i < kWindow; ++i)
        msgs[size_t(i)] = txMsg(uint64_t(i));
    int32_t n = kWindow;
    const uint64_t frames0 = sim().counters().frames;
    Pending op([&] {
        return c.op == Op::Read ? h->read(msgs.data(), &n) : h->write(msgs.data(), &n);
    });
    if (c.op == Op::Write) {
        // The frames crossed the lossy link, so the write waits now.
        EXPECT_TRUE(sim().waitFramesReceived(frames0 + kWindow, 10000ms));
    }
    if (c.ender == Ender::Abort) {
        // An abort that comes before the operation waits is undone by its
        // start; repeat it until the operation answers.
        const uint32_t code = c.op == Op::Read ? VEXO_IOCTL_ABORT_RX : VEXO_IOCTL_ABORT_TX;
        for (int i = 0; i < 200 && !op.done(); ++i) {
            ASSERT_EQ(h->ioctl(code), 0);
            eventually([&] { return op.done(); }, 50ms);
        }
    }
    // Generous: the time-out, plus retransmissions, plus a loaded machine.
    if (!op.wait(std::chrono::milliseconds(timeout) + 10000ms)) {
        h->ioctl(VEXO_IOCTL_ABORT_RX);
        h->ioctl(VEXO_IOCTL_ABORT_TX);
        op.join();
        FAIL() << "the " << (c.op == Op::Read ? "read" : "write") << " did not end";
    }
    EXPECT_EQ(op.result(), c.expected) << vexohost::describeResult(op.result());
    EXPECT_EQ(n, c.expected == VEXO_OK ? kWindow : 0);
    if (c.op == Op::Write && c.expected == VEXO_OK) {
        EXPECT_EQ(notExactly(busSeqs(sim()), uint64_t(kWindow)), "");
    }
    EXPECT_EQ(sim().counters().accepted, 1u) << "the link was made anew";
    sim().releaseEchoes();
}

INSTANTIATE_TEST_SUITE_P(
    FivePercent, BlockingUnderLoss,
    ::testing::Values(
        BlockingCase{"ReadTimesOut", Op::Read, Ender::TimeOut, false, VEXO_RX_TIMEOUT},
        BlockingCase{"ReadAborted", Op::Read, Ender::Abort, false, VEXO_EINTR},
        BlockingCase{"WriteConfirmed", Op::Write, Ender::Nothing, false, VEXO_OK},
        BlockingCase{"WriteTimesOutWhileEchoesHeld", Op::Write, Ender::TimeOut, true,
                     VEXO_TX_TIMEOUT},
        BlockingCase{"WriteAbortedWhileEchoesHeld", Op::Write, Ender::Abort, true, VEXO_EINTR}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A pulled cable, with a read waiting, writes in flight and frames sent
// into the dead link.

struct CableCase {
    const char *name;
    std::chrono::milliseconds out;
    bool linkDrops;  // longer than the keep-alive and command time-outs together
    // Only the plug-in's packets are lost: the gateway's still arrive, as
    // on a link that is dead in one direction.
    bool oneWay = false;
};

void PrintTo(const CableCase &c, std::ostream *os) { *os << c.name; }

class CablePull : public RigEnv, public ::testing::WithParamInterface<CableCase> {};

constexpr int32_t kBaudCode = 0x14;
constexpr uint32_t kIntoCableId = 0x300;  // frames sent while the cable is out
constexpr int32_t kIntoCable = 4;

// The identifiers enabled on the reader's handle, as the gateway's command 7
// names them.
const std::set<uint32_t> kEnabled = {kRxId, 0x101, 0x102, 0x103, 0x40000005};

uint32_t be32(const std::vector<uint8_t> &p) {
    return p.size() < 4 ? 0xFFFFFFFFu
                        : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

TEST_P(CablePull, LinkSurvivesOrIsRestored) {
    const CableCase &c = GetParam();
    gwsim::Config config;
    config.recordLimit = 4'000'000; // every frame of the unpaced writer
    ASSERT_NO_FATAL_FAILURE(bringUp(config));
    auto reader = openHandle(16, 8192);
    auto writer = openHandle(256, 16);
    auto intoCable = openHandle(16, 16);
    ASSERT_EQ(enableIds(*reader, int32_t(kRxId), 0x103), 0);
    ASSERT_EQ(enableIds(*reader, 0x40000005, 0x40000005), 0);
    int32_t baud = kBaudCode;
    ASSERT_EQ(reader->ioctl(VEXO_IOCTL_SET_BAUD, &baud), 0);
    ASSERT_EQ(sim().baudRate(), uint32_t(kBaudCode));

    Reader rx(*reader);
    Writer tx(*writer, true);
    auto gen = sim().startGenerator(generator(1000us));
    ASSERT_TRUE(rx.waitCount(100, 10000ms));
    ASSERT_TRUE(tx.waitConfirmed(5, 10000ms));
    ASSERT_EQ(sim().connections().size(), 1u);
    const uint64_t firstConn = sim().connections().front();

    const uint64_t gatewayRetrans0 = gatewayRetransmits();
    if (c.oneWay) {
        ASSERT_NO_FATAL_FAILURE(setLoss("100", "to-gw"));
    } else {
        ASSERT_NO_FATAL_FAILURE(pullCable());
    }
    // Frames sent into the dead link: they sit in the socket unacknowledged.
    std::vector<CanMsg> into;
    for (int32_t i = 0; i < kIntoCable; ++i)
        into.push_back(txMsg(uint64_t(i), kIntoCableId));
    int32_t intoCount = kIntoCable;
    EXPECT_EQ(intoCable->send(into.data(), &intoCount), VEXO_OK);
    EXPECT_EQ(intoCount, kIntoCable);
    // The outage itself: its length against the time-outs is the point.
    std::this_thread::sleep_for(c.out);
    EXPECT_GT(gatewayRetransmits(), gatewayRetrans0) << "the cable was never out";
    if (c.linkDrops) {
        sim().setBaudRate(gwsim::kBaudUnknown); // the gateway lost its baud rate meanwhile
        // Seen down: the waiting read and write ended with 4, and later
        // calls are refused. (Bounded, the cable still out.)
        EXPECT_TRUE(rx.outcomes.waitTail({VEXO_EINTR, VEXO_NOT_CONNECTED}, 10000ms))
            << rx.outcomes.text();
        EXPECT_TRUE(tx.outcomes.waitTail({VEXO_EINTR, VEXO_NOT_CONNECTED}, 10000ms))
            << tx.outcomes.text();
    }
    const size_t fromSeq = sim().messageCount();
    const uint64_t readBefore = rx.count();
    const size_t writesBefore = tx.confirmedWrites();
    if (c.oneWay) {
        ASSERT_NO_FATAL_FAILURE(setLoss("0"));
    } else {
        ASSERT_NO_FATAL_FAILURE(plugCable());
    }

    if (c.linkDrops) {
        ASSERT_TRUE(sim().waitAccepted(2, 15000ms)) << "no new connection";
        // The handshake's first command names the new connection.
        auto info = sim().waitCommand(4, 10000ms, fromSeq);
        ASSERT_TRUE(info.has_value());
        EXPECT_TRUE(rx.outcomes.waitTail({VEXO_NOT_CONNECTED, VEXO_OK}, 15000ms))
            << rx.outcomes.text();
        std::multiset<uint32_t> replayed;
        std::vector<uint32_t> baudSet;
        bool askedBaud = false;
        for (const auto &m : sim().messages(fromSeq)) {
            if (m.isFrame || m.conn != info->conn)
                continue;
            if (m.code == 7)
                replayed.insert(be32(m.payload));
            else if (m.code == 3)
                askedBaud = true;
            else if (m.code == 2)
                baudSet.push_back(be32(m.payload));
        }
        EXPECT_EQ(replayed, std::multiset<uint32_t>(kEnabled.begin(), kEnabled.end()));
        EXPECT_TRUE(askedBaud);
        EXPECT_EQ(baudSet, std::vector<uint32_t>{uint32_t(kBaudCode)});
        EXPECT_EQ(sim().baudRate(), uint32_t(kBaudCode));
    }
    // Traffic goes on both ways.
    EXPECT_TRUE(rx.waitCount(readBefore + 100, 15000ms)) << rx.outcomes.text();
    EXPECT_TRUE(tx.waitConfirmed(writesBefore + 5, 15000ms)) << tx.outcomes.text();
    if (c.linkDrops) {
        // What the plug-in gave up with the old connection never reaches
        // the bus later. Once the gateway has closed that connection (its
        // next retransmission meets the plug-in's reset), nothing more can
        // come on it.
        EXPECT_TRUE(eventually(
            [&] {
                auto s = sim().connection(firstConn);
                return s && !s->open;
            },
            30000ms))
            << "the gateway still holds the old connection";
        size_t late = 0;
        for (const auto &m : sim().messages(fromSeq))
            late += m.isFrame && m.conn == firstConn;
        EXPECT_EQ(late, 0u) << "frames of the old connection came after the cable was back";
        EXPECT_EQ(busSeqs(sim(), kIntoCableId), std::vector<uint64_t>{})
            << "frames given up with the old connection reached the bus";
    } else {
        // TCP carried them across the outage, once each.
        EXPECT_TRUE(sim().waitMessage(
            [](const gwsim::Message &m) { return isFrameOf(m, kIntoCableId); }, 10000ms, fromSeq));
        EXPECT_EQ(notExactly(busSeqs(sim(), kIntoCableId), kIntoCable), "");
    }

    sim().stopGenerator(gen);
    const uint64_t sent = sim().generatorSent(gen);
    tx.stop();
    if (!c.linkDrops) {
        EXPECT_TRUE(rx.waitCount(sent, 15000ms)) << rx.count() << " of " << sent;
    }
    rx.stop();
    EXPECT_EQ(tx.flush(), 0);

    const auto received = rx.seqs();
    const auto onBus = busSeqs(sim());
    // Never twice, never out of order; after a drop, frames may be missing.
    EXPECT_EQ(notIncreasing(received), "") << "received";
    std::set<uint64_t> unique(onBus.begin(), onBus.end());
    EXPECT_EQ(unique.size(), onBus.size()) << "a frame went on the bus twice";
    for (uint64_t first : tx.confirmed())
        for (uint64_t s = first; s < first + kWindow; ++s)
            ASSERT_TRUE(unique.count(s)) << "confirmed frame " << s << " is not on the bus";
    if (c.linkDrops) {
        const std::vector<int> dropped = {VEXO_OK, VEXO_EINTR, VEXO_NOT_CONNECTED, VEXO_OK};
        EXPECT_EQ(rx.outcomes.codes(), dropped) << rx.outcomes.text();
        EXPECT_EQ(tx.outcomes.codes(), dropped) << tx.outcomes.text();
        EXPECT_EQ(sim().counters().accepted, 2u);
    } else {
        EXPECT_EQ(notExactly(received, sent), "") << "received";
        EXPECT_EQ(notExactly(onBus, tx.next()), "") << "transmitted";
        EXPECT_EQ(rx.outcomes.codes(), std::vector<int>{VEXO_OK}) << rx.outcomes.text();
        EXPECT_EQ(tx.outcomes.codes(), std::vector<int>{VEXO_OK}) << tx.outcomes.text();
        EXPECT_EQ(sim().counters().accepted, 1u) << "the link was made anew";
    }
}

INSTANTIATE_TEST_SUITE_P(
    KeepAlive2sCommand1s, CablePull,
    ::testing::Values(
        // TCP's retransmissions bridge it before the keep-alive goes unanswered.
        CableCase{"ShorterThanTheTimeOuts", 1000ms, false},
        CableCase{"LongerThanTheTimeOuts", 4500ms, true},
        CableCase{"OneWayLongerThanTheTimeOuts", 4500ms, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A command sent into a pulled cable gets no reply: it fails, and the link
// is down by the time it answers (the command channel drops it; nothing
// waits for the keep-alive), and comes back once the cable is in.
class CablePullDuringCommand : public RigEnv {};

TEST_F(CablePullDuringCommand, FailsAndDropsTheLink) {
    ASSERT_NO_FATAL_FAILURE(bringUp());
    auto reader = openHandle(16, 4096);
    auto control = openHandle(16, 16);
    ASSERT_EQ(enableIds(*reader, int32_t(kRxId), int32_t(kRxId)), 0);
    Reader rx(*reader);
    auto gen = sim().startGenerator(generator(1000us));
    ASSERT_TRUE(rx.waitCount(50, 10000ms));

    ASSERT_NO_FATAL_FAILURE(pullCable());
    int32_t baud = kBaudCode;
    Pending cmd([&] { return control->ioctl(VEXO_IOCTL_SET_BAUD, &baud); });
    if (!cmd.wait(10000ms)) {
        // A command cannot be aborted: with the cable back its reply may
        // come, and its own timer ends it in any case.
        plugCable();
        cmd.join();
        FAIL() << "the command did not answer within its time-out and then some";
    }
    EXPECT_EQ(cmd.result(), VEXO_CMD_FAILED) << vexohost::describeResult(cmd.result());
    CanMsg m = txMsg(0);
    int32_t n = 1;
    EXPECT_EQ(control->send(&m, &n), VEXO_NOT_CONNECTED) << "the link outlived the command";
    EXPECT_TRUE(rx.outcomes.waitTail({VEXO_EINTR, VEXO_NOT_CONNECTED}, 10000ms))
        << rx.outcomes.text();

    const size_t fromSeq = sim().messageCount();
    ASSERT_NO_FATAL_FAILURE(plugCable());
    ASSERT_TRUE(sim().waitAccepted(2, 15000ms)) << "no new connection";
    EXPECT_TRUE(rx.outcomes.waitTail({VEXO_NOT_CONNECTED, VEXO_OK}, 15000ms))
        << rx.outcomes.text();
    EXPECT_TRUE(sim().waitCommand(4, 1000ms, fromSeq).has_value());
    EXPECT_EQ(control->ioctl(VEXO_IOCTL_SET_BAUD, &baud), VEXO_OK);
    EXPECT_EQ(sim().baudRate(), uint32_t(kBaudCode));
    sim().stopGenerator(gen);
    rx.stop();
    EXPECT_EQ(rx.outcomes.codes(),
              (std::vector<int>{VEXO_OK, VEXO_EINTR, VEXO_NOT_CONNECTED, VEXO_OK}))
        << rx.outcomes.text();
    EXPECT_EQ(notIncreasing(rx.seqs()), "");
}

// A reconnection under loss does not wait on the kernel's back-off for a
// lost connect request (it resends one after 1 s, then 3 s): with 5 % of
// the packets lost each way and the cable pulled for 6 s, long enough for
// the link to be dropped, the link is back (handshake done, frames read
// again) within 1.5 s of the cable's return, every time.
class CableBackUnderLoss : public RigEnv {};

TEST_F(CableBackUnderLoss, LinkIsBackWithinASecondAndAHalfOfTheCableEveryTime) {
    ASSERT_NO_FATAL_FAILURE(bringUp());
    // Opened without loss: a first open's one connect may lose its request
    // and its connect time-out with it.
    auto reader = openHandle(16, 4096);
    ASSERT_TRUE(reader->isOpen());
    ASSERT_EQ(enableIds(*reader, int32_t(kRxId), int32_t(kRxId)), 0);
    ASSERT_NO_FATAL_FAILURE(setLoss("5"));
    Reader rx(*reader);
    auto gen = sim().startGenerator(generator(1000us));
    constexpr int kPulls = 4;
    for (int pull = 0; pull < kPulls; ++pull) {
        SCOPED_TRACE("pull " + std::to_string(pull + 1));
        ASSERT_TRUE(rx.waitCount(rx.count() + 100, 15000ms)) << "no frames before the pull";
        const uint64_t accepted = sim().counters().accepted;
        ASSERT_NO_FATAL_FAILURE(pullCable());
        // The outage itself, longer than the keep-alive and command time-outs.
        std::this_thread::sleep_for(6000ms);
        ASSERT_TRUE(rx.outcomes.waitTail({VEXO_EINTR, VEXO_NOT_CONNECTED}, 10000ms))
            << "the link was not dropped: " << rx.outcomes.text();
        ASSERT_NO_FATAL_FAILURE(plugCable());
        const auto back = std::chrono::steady_clock::now();
        auto msSinceBack = [&] {
            return long(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - back)
                            .count());
        };
        ASSERT_TRUE(sim().waitAccepted(accepted + 1, 15000ms)) << "no new connection";
        const long acceptedMs = msSinceBack();
        ASSERT_TRUE(rx.outcomes.waitTail({VEXO_NOT_CONNECTED, VEXO_OK}, 15000ms))
            << rx.outcomes.text();
        const long readMs = msSinceBack();
        EXPECT_LE(readMs, 1500) << "the link came back " << readMs << " ms after the cable (connected after "
                                << acceptedMs << " ms)";
    }
    sim().stopGenerator(gen);
    rx.stop();
}

} // namespace
