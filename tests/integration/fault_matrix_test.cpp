// The fault matrix: each fault of the gateway simulator crossed with each
// operation in flight when it strikes. Every cell checks the result the
// operation answers, that it answers within its bound, that the link comes
// back once the gateway does, and that received messages queued before the
// fault are still readable afterwards.
//
// Each cell prints one line "MATRIX fault=.. op=.. result=.. elapsed_ms=..
// recovery_ms=.." (also appended to $VEXO_REPORT_FILE when set).
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "api/can_api.h"
#include "support/pending.h"
#include "support/plugin_env.h"
#include "support/proc_stats.h"

using namespace vexo::test;
using Clock = std::chrono::steady_clock;
using gwsim::CloseMode;
using gwsim::CodeSel;
using gwsim::Faults;

namespace {

// Short time-outs keep the whole matrix quick.
constexpr uint32_t kCmdTimeoutMs = 300;
constexpr uint32_t kConnectTimeoutMs = 600;
constexpr uint32_t kKeepAliveMs = 300;

// Bounds. A broken link is noticed by the next keep-alive: at most
// keepAlive + 100 ms tick + cmdTimeout, then the 50 ms teardown. A command
// waits at most cmdTimeout, possibly behind a keep-alive that waits as long.
// A first open gives up after connectTimeout + 100 ms and then stops its
// threads. The slack covers the sanitizer builds on a loaded machine.
constexpr long kSlackMs = 1200;
constexpr long kTransferBoundMs = kKeepAliveMs + 100 + kCmdTimeoutMs + 50 + kSlackMs;
constexpr long kCommandBoundMs = 2 * kCmdTimeoutMs + kSlackMs;
constexpr long kOpenBoundMs = kConnectTimeoutMs + 100 + kCmdTimeoutMs + 150 + kSlackMs;
constexpr long kCloseBoundMs = kCmdTimeoutMs + 100 + 150 + kSlackMs;
// After the gateway is back: a handshake that was waiting on a silent
// gateway gives up after 4 x cmdTimeout, the reconnection pauses 250 ms.
constexpr long kRecoveryBoundMs = 4 * kCmdTimeoutMs + 250 + 2 * kSlackMs;

enum Fault {
    DropMidMessage,
    DropBetweenMessages,
    Silent,
    SilentForOneCode,
    GarbageMagic,
    OversizedLength,
    OneByteWrites,
    RefusedConnections,
    AcceptAndClose,
    ResultNotConnected,
    StopsReading,
    StallsMidSend,
};

enum Op { BlockedRead, BlockedWrite, SendsInFlight, IoctlWaiting, FirstOpen, LastClose, kOps };

const char *const kOpNames[kOps] = {"blocked_read", "blocked_write", "sends_in_flight",
                                    "ioctl_waiting", "first_open", "last_close"};

struct FaultRow {
    const char *name;
    Fault fault;
    bool breaksLink;        // the link is lost while the fault acts
    std::array<int, kOps> expect;
};

// The documented result of every cell.
//
//   blocked read / blocked write: a lost link is torn down, and the teardown
//     aborts every blocked read and write with 4 (EINTR). A fault that keeps
//     the link (1-byte writes, result word -2 on every reply) leaves them
//     alone: the read gets the frame sent afterwards (0), the write its echo
//     (0). A reply that never comes, or comes corrupt, is noticed through
//     the keep-alive.
//   sends in flight: the sends themselves answered 0 before the fault; the
//     cell's result is the next write on the handle. On a lost link it is
//     275 (not connected); the reconnection empties the transmit path, so
//     the frames that were in flight or queued are not sent again. On a kept
//     link a blocking write answers 0 once every earlier frame and its own
//     are confirmed.
//   I/O control waiting (code 6, gateway command 10): a reply that does not
//     come (link dropped, gateway silent or not reading) or cannot be read
//     (garbage magic, oversized length: the stream is broken) ends the wait
//     when the command timer expires, with 385, and the link is torn down.
//     The result word -2 answers 275 at once; 1-byte writes answer 0.
//   first open: a handshake that cannot finish within the connect time-out,
//     and a connect refused at every retry, fail the open with 384 after
//     the time-out, and the open stops what it started. The
//     result word -2 fails the synchronous handshake too (its commands
//     answer the word itself). A later open, once the gateway is back,
//     starts afresh and succeeds.
//   last close: the stop sequence ends the threads and answers 0 whatever
//     the link does, within its bound; no thread and no descriptor stays.
//
// "Stalls mid-send": the gateway stops reading with a small receive buffer
// while another handle keeps frames coming, until the transmit thread's send
// stops part-way through a run past its time-out; that connection is then
// shut down at once, and the teardown follows. A first open has nothing in
// flight to stall: there the row is a gateway that stops reading.
//
// "Silent for one code" silences the code the operation depends on: the
// keep-alive (6) for transfers and the close, command 10 for the I/O
// control, the handle tag (5) for the first open.
//                                                           read write sends ioctl open close
const FaultRow kRows[] = {
    {"drop_mid_message", DropMidMessage, true,            {4, 4, 275, 385, 384, 0}},
    {"drop_between_messages", DropBetweenMessages, true,  {4, 4, 275, 385, 384, 0}},
    {"silent", Silent, true,                              {4, 4, 275, 385, 384, 0}},
    {"silent_for_one_code", SilentForOneCode, true,       {4, 4, 275, 385, 384, 0}},
    {"garbage_magic", GarbageMagic, true,                 {4, 4, 275, 385, 384, 0}},
    {"oversized_length", OversizedLength, true,           {4, 4, 275, 385, 384, 0}},
    {"one_byte_writes", OneByteWrites, false,             {0, 0, 0, 0, 0, 0}},
    {"refused_connections", RefusedConnections, true,     {4, 4, 275, 385, 384, 0}},
    {"accept_and_close", AcceptAndClose, true,            {4, 4, 275, 385, 384, 0}},
    {"result_not_connected", ResultNotConnected, false,   {0, 0, 0, 275, 384, 0}},
    {"stops_reading", StopsReading, true,                 {4, 4, 275, 385, 384, 0}},
    {"stalls_mid_send", StallsMidSend, true,              {4, 4, 275, 385, 384, 0}},
};

uint32_t silencedCode(Op op) {
    switch (op) {
    case IoctlWaiting: return 10;
    case FirstOpen: return 5;
    default: return 6;
    }
}

// Faults that drop the link the moment they strike; the others act through
// the replies and reads that follow.
bool dropsAtOnce(Fault f) {
    return f == DropMidMessage || f == DropBetweenMessages || f == RefusedConnections ||
           f == AcceptAndClose;
}

// The lasting part of a fault, on top of what the cell set up.
Faults withFault(Faults x, Fault f, Op op) {
    switch (f) {
    case Silent: x.mute = CodeSel::all(); break;
    case SilentForOneCode: x.mute = CodeSel::only(silencedCode(op)); break;
    case GarbageMagic:
        x.corruptReply = CodeSel::all();
        x.corruption = gwsim::Corruption::BadMagic;
        break;
    case OversizedLength:
        x.corruptReply = CodeSel::all();
        x.corruption = gwsim::Corruption::OversizedLength;
        break;
    case OneByteWrites: x.splitWrites = true; break;
    case RefusedConnections: x.refuseConnections = true; break;
    case AcceptAndClose: x.acceptAndClose = true; break;
    case ResultNotConnected:
        x.forceResult = CodeSel::all();
        x.forcedResult = 0xFFFFFFFEu;
        break;
    case StopsReading:
    case StallsMidSend: x.stopReading = true; break;
    case DropMidMessage:
    case DropBetweenMessages: break;
    }
    return x;
}

long msSince(Clock::time_point t0) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

CanMsg frameMsg(uint32_t id, uint8_t seed = 0) {
    CanMsg m{};
    m.id = id;
    m.len = 8;
    for (int i = 0; i < 8; ++i)
        m.data[i] = uint8_t(seed + i);
    return m;
}

gwsim::Frame busFrame(uint32_t id, uint8_t seed) {
    gwsim::Frame f;
    f.id = id;
    f.len = 8;
    for (int i = 0; i < 8; ++i)
        f.data[i] = uint8_t(seed + i);
    return f;
}

struct Cell {
    FaultRow row;
    Op op;
};

void PrintTo(const Cell &c, std::ostream *os) { *os << c.row.name << " x " << kOpNames[c.op]; }

class FaultMatrix : public PluginEnv, public ::testing::WithParamInterface<Cell> {
  protected:
    void SetUp() override {
        GatewaySetup s;
        // A fault that keeps the link must not meet a command time-out that
        // a loaded machine causes on its own.
        s.cmdTimeoutMs = row().breaksLink ? kCmdTimeoutMs : 2000;
        s.connectTimeoutMs = kConnectTimeoutMs;
        // The I/O-control cells keep the keep-alive out of the way: a
        // keep-alive that meets the fault first would tear the link down
        // before the command is sent, and the command would answer 275.
        s.keepAliveMs = op() == IoctlWaiting ? 60000 : kKeepAliveMs;
        if (row().fault == StallsMidSend) {
            s.sim.recvBuffer = 4096;
            s.sim.maxSegment = 536;
            s.keepAliveMs = 60000; // the stall, not a keep-alive, ends the link
        }
        bringUp({s});
    }

    const FaultRow &row() const { return GetParam().row; }
    Op op() const { return GetParam().op; }
    int expected() const { return row().expect[op()]; }

    // Strikes: the lasting part of the fault on top of base, then the drop;
    // a stall is driven by frames sent through floodVia.
    void strike(const Faults &base, vexohost::Handle *floodVia = nullptr) {
        sim().setFaults(withFault(base, row().fault, op()));
        if (dropsAtOnce(row().fault))
            sim().closeAll(row().fault == DropMidMessage ? CloseMode::MidMessage
                                                         : CloseMode::BetweenMessages);
        if (row().fault == StallsMidSend) {
            ASSERT_NE(floodVia, nullptr);
            floodUntilLinkDown(*floodVia, std::chrono::milliseconds(kTransferBoundMs));
        }
    }

    // The handles of a transfer cell: a probe to see the link, a keeper
    // holding two received messages.
    void openTransferHandles() {
        probe_ = openHandle(1, 0, 16, 16, 2000, 1000);
        ASSERT_EQ(enableIds(*probe_, 0x7F0, 0x7F0), 0);
        keeper_ = openHandle(1, 0, 16, 16);
        ASSERT_EQ(enableIds(*keeper_, 0x300, 0x300), 0);
        ASSERT_EQ(sim().inject(busFrame(0x300, 0x10)), 1u);
        ASSERT_EQ(sim().inject(busFrame(0x300, 0x20)), 1u);
        ASSERT_TRUE(eventually([&] {
            int32_t n = 0;
            return keeper_->ioctl(VEXO_IOCTL_RX_PENDING, &n) == 0 && n == 2;
        }, 2000ms));
    }

    bool linkDown() {
        CanMsg m;
        int32_t n = 1;
        return probe_->take(&m, &n) == VEXO_NOT_CONNECTED;
    }

    // Clears every fault and measures until the probe receives a frame
    // again; then the keeper's two messages must still be there.
    void recoverAndCheck(bool checkKeeper = true) {
        sim().setFaults({});
        auto t0 = Clock::now();
        uint8_t seed = 0x40;
        bool back = eventually([&] {
            CanMsg m;
            int32_t n = 1;
            if (probe_->take(&m, &n) != 0)
                return false;
            sim().inject(busFrame(0x7F0, ++seed));
            n = 1;
            return probe_->read(&m, &n) == 0 && n == 1 && m.id == 0x7F0;
        }, std::chrono::milliseconds(kRecoveryBoundMs));
        recoveryMs_ = msSince(t0);
        EXPECT_TRUE(back) << "the link is not back after " << recoveryMs_ << " ms";
        if (!checkKeeper || !back)
            return;
        CanMsg got[4] = {};
        int32_t n = 4;
        ASSERT_TRUE(eventually([&] {
            n = 4;
            return keeper_->take(got, &n) == 0;
        }, 2000ms));
        ASSERT_EQ(n, 2) << "received messages queued before the fault are kept";
        EXPECT_EQ(got[0].id, 0x300u);
        EXPECT_EQ(got[0].data[0], 0x10);
        EXPECT_EQ(got[1].data[0], 0x20);
    }

    void report(int result, long elapsed) {
        reportLine(std::string("MATRIX fault=") + row().name + " op=" + kOpNames[op()] +
                   " expected=" + std::to_string(expected()) + " result=" +
                   std::to_string(result) + " elapsed_ms=" + std::to_string(elapsed) +
                   " recovery_ms=" + std::to_string(recoveryMs_));
    }

    void blockedRead();
    void blockedWrite();
    void sendsInFlight();
    void ioctlWaiting();
    void firstOpen();
    void lastClose();

    // Waits for two keep-alives after seq: the fault has met the replies
    // and the link held.
    void twoKeepAlives(size_t seq) {
        auto first = waitKeepAlive(2000ms, seq);
        ASSERT_TRUE(first.has_value());
        ASSERT_TRUE(waitKeepAlive(2000ms, first->seq + 1).has_value());
    }

    std::unique_ptr<vexohost::Handle> probe_, keeper_;
    long recoveryMs_ = -1;
};

void FaultMatrix::blockedRead() {
    openTransferHandles();
    auto reader = openHandle(1);
    ASSERT_EQ(enableIds(*reader, 0x100, 0x100), 0);
    CanMsg got[4] = {};
    int32_t n = 4;
    Pending read([&] { return reader->read(got, &n); });
    ASSERT_TRUE(eventually([&] {
        CanMsg m;
        int32_t k = 1;
        return reader->take(&m, &k) == VEXO_READ_BUSY;
    }, 2000ms)) << "the read waits";
    size_t seq = sim().messageCount();
    auto t0 = Clock::now();
    strike({}, keeper_.get());
    if (!row().breaksLink) {
        twoKeepAlives(seq);
        sim().inject(busFrame(0x100, 0x77));
    }
    bool ended = read.wait(std::chrono::milliseconds(kTransferBoundMs));
    if (!ended) {
        reader->ioctl(VEXO_IOCTL_ABORT_RX);
        read.join();
    }
    long elapsed = read.msFrom(t0);
    EXPECT_TRUE(ended) << "the read did not answer within " << kTransferBoundMs << " ms";
    EXPECT_EQ(read.result(), expected());
    if (expected() == 0) {
        EXPECT_EQ(n, 1);
        EXPECT_EQ(got[0].data[0], 0x77);
    } else {
        EXPECT_EQ(n, 0);
    }
    recoverAndCheck();
    report(read.result(), elapsed);
}

void FaultMatrix::blockedWrite() {
    openTransferHandles();
    auto writer = openHandle(1);
    // A broken link must find the write unconfirmed; on a kept link the
    // echo comes once the fault has met the write.
    Faults base;
    base.echoDelay = row().breaksLink ? 10'000'000us : 300'000us;
    sim().setFaults(base);
    uint64_t frames = sim().counters().frames;
    CanMsg m = frameMsg(0x101);
    int32_t n = 1;
    Pending write([&] { return writer->write(&m, &n); });
    ASSERT_TRUE(sim().waitFramesReceived(frames + 1, 2000ms));
    auto t0 = Clock::now();
    strike(base, keeper_.get());
    bool ended = write.wait(std::chrono::milliseconds(kTransferBoundMs));
    if (!ended) {
        writer->ioctl(VEXO_IOCTL_ABORT_TX);
        write.join();
    }
    long elapsed = write.msFrom(t0);
    EXPECT_TRUE(ended) << "the write did not answer within " << kTransferBoundMs << " ms";
    EXPECT_EQ(write.result(), expected());
    EXPECT_EQ(n, expected() == 0 ? 1 : 0);
    recoverAndCheck();
    // The handle writes normally afterwards.
    sim().setFaults({});
    CanMsg again = frameMsg(0x101, 5);
    int32_t one = 1;
    EXPECT_EQ(writer->write(&again, &one), 0);
    report(write.result(), elapsed);
}

void FaultMatrix::sendsInFlight() {
    openTransferHandles();
    auto writer = openHandle(1, 0, 64, 16, 3000, 0);
    Faults base;
    base.echoDelay = row().breaksLink ? 10'000'000us : 300'000us;
    sim().setFaults(base);
    uint64_t frames = sim().counters().frames;
    std::vector<CanMsg> msgs;
    for (int i = 0; i < 20; ++i)
        msgs.push_back(frameMsg(0x102, uint8_t(i)));
    int32_t n = 20;
    ASSERT_EQ(writer->send(msgs.data(), &n), 0);
    ASSERT_EQ(n, 20);
    ASSERT_TRUE(sim().waitFramesReceived(frames + 16, 2000ms)) << "16 in flight, 4 queued";
    auto oldConns = sim().connections();
    size_t seq = sim().messageCount();
    auto t0 = Clock::now();
    strike(base, keeper_.get());
    int result;
    long elapsed;
    if (row().breaksLink) {
        EXPECT_TRUE(eventually([&] { return linkDown(); }, std::chrono::milliseconds(kTransferBoundMs)));
        CanMsg m = frameMsg(0x102, 0x99);
        int32_t one = 1;
        result = writer->send(&m, &one);
        elapsed = msSince(t0);
        EXPECT_EQ(one, 1) << "a refused send leaves the count as given";
    } else {
        twoKeepAlives(seq);
        CanMsg m = frameMsg(0x102, 0x99);
        int32_t one = 1;
        result = writer->write(&m, &one); // answers once all 21 are confirmed
        elapsed = msSince(t0);
    }
    EXPECT_EQ(result, expected());
    EXPECT_LT(elapsed, kTransferBoundMs + 3000);
    recoverAndCheck();
    if (row().breaksLink) {
        // Nothing of the old transmit path reaches the new connection.
        CanMsg m = frameMsg(0x102, 0xAA);
        int32_t one = 1;
        EXPECT_EQ(writer->write(&m, &one), 0);
        size_t onNew = 0;
        for (const auto &msg : sim().messages(seq))
            if (msg.isFrame && std::find(oldConns.begin(), oldConns.end(), msg.conn) == oldConns.end())
                ++onNew;
        EXPECT_EQ(onNew, 1u) << "frames in flight or queued at the loss are not sent again";
    }
    report(result, elapsed);
}

void FaultMatrix::ioctlWaiting() {
    openTransferHandles();
    auto h = openHandle(1);
    uint8_t value[4] = {};
    // A stall needs the command waiting when the send stops part-way.
    bool afterRequest = dropsAtOnce(row().fault) || row().fault == StallsMidSend;
    Faults base;
    if (afterRequest) {
        base.mute = CodeSel::only(10); // keeps the command waiting for the drop
        sim().setFaults(base);
    } else {
        strike({});
    }
    size_t seq = sim().messageCount();
    auto t0 = Clock::now();
    Pending io([&] { return h->ioctl(VEXO_IOCTL_QUERY32, value); });
    if (afterRequest) {
        ASSERT_TRUE(sim().waitCommand(10, 2000ms, seq).has_value());
        strike(base, keeper_.get());
    }
    bool ended = io.wait(std::chrono::milliseconds(kCommandBoundMs));
    if (!ended)
        io.join();
    long elapsed = io.msFrom(t0);
    EXPECT_TRUE(ended) << "the I/O control did not answer within " << kCommandBoundMs << " ms";
    EXPECT_EQ(io.result(), expected());
    if (expected() == 0) {
        uint32_t v;
        std::memcpy(&v, value, 4);
        EXPECT_EQ(v, 0x0A0Au) << "the stored value, in host order";
    }
    recoverAndCheck();
    EXPECT_EQ(h->ioctl(VEXO_IOCTL_QUERY32, value), 0) << "commands work again";
    report(io.result(), elapsed);
}

void FaultMatrix::firstOpen() {
    Faults f = withFault({}, row().fault, op());
    if (row().fault == DropMidMessage || row().fault == DropBetweenMessages) {
        // Every connection drops after its first request.
        f.closeAfterMessages = 1;
        f.closeMode = row().fault == DropMidMessage ? CloseMode::MidMessage
                                                    : CloseMode::BetweenMessages;
    }
    sim().setFaults(f);
    vexohost::Handle h(host);
    auto t0 = Clock::now();
    int result = h.open(1, 0, 16, 16, 0, 1000);
    long elapsed = msSince(t0);
    EXPECT_EQ(result, expected());
    EXPECT_LT(elapsed, kOpenBoundMs);
    if (result != 0) {
        EXPECT_TRUE(eventually([] { return countThreads("rxThrd") == 0; }, 3000ms))
            << "a failed first open stops what it started";
        sim().setFaults({});
        auto t1 = Clock::now();
        EXPECT_EQ(h.open(1, 0, 16, 16, 0, 1000), 0) << "a later open starts afresh";
        recoveryMs_ = msSince(t1);
    } else {
        recoveryMs_ = 0;
        sim().setFaults({});
    }
    ASSERT_TRUE(h.isOpen());
    ASSERT_EQ(enableIds(h, 0x7F0, 0x7F0), 0);
    sim().inject(busFrame(0x7F0, 1));
    CanMsg m;
    int32_t n = 1;
    EXPECT_EQ(h.read(&m, &n), 0);
    EXPECT_EQ(n, 1);
    report(result, elapsed);
}

void FaultMatrix::lastClose() {
    // Counted without the simulator's connections, as below.
    size_t fdsBefore = openDescriptorCount() - size_t(sim().counters().open);
    auto h = openHandle(1);
    ASSERT_EQ(enableIds(*h, 0x100, 0x100), 0);
    size_t seq = sim().messageCount();
    strike({}, h.get());
    // Close while the fault acts: a silenced keep-alive is waiting, a
    // corrupt reply has broken the stream, a drop is being noticed.
    if (row().fault == Silent || row().fault == SilentForOneCode)
        ASSERT_TRUE(waitKeepAlive(2000ms, seq).has_value());
    else if (!dropsAtOnce(row().fault) && row().fault != StopsReading)
        waitKeepAlive(2000ms, seq);
    auto t0 = Clock::now();
    int result = h->close();
    long elapsed = msSince(t0);
    EXPECT_EQ(result, expected());
    EXPECT_LT(elapsed, kCloseBoundMs);
    // The close has waited for each thread's last act; the kernel lets the
    // thread go a moment later.
    EXPECT_TRUE(eventually([] {
        return countThreads("rxThrd") + countThreads("txThrd") + countThreads("kpAlvThrd") == 0;
    }, 2000ms)) << "a gateway thread outlived the last close";
    // The plug-in's descriptors are all closed; the simulator's end of the
    // connection is not counted (one that stopped reading keeps it open,
    // and after a reset no longer shows among the TCP sockets).
    uint16_t port = sim().port();
    EXPECT_EQ(tcpSocketsWithRemotePort(port), 0u) << "the plug-in's connection is closed";
    auto ownFds = [&] {
        return openDescriptorCount() - size_t(sim().counters().open) - (sim().holdingPort() ? 1 : 0);
    };
    EXPECT_TRUE(eventually([&] { return ownFds() <= fdsBefore; }, 3000ms))
        << ownFds() << " descriptors, " << fdsBefore << " before the open";
    sim().setFaults({});
    auto t1 = Clock::now();
    vexohost::Handle again(host);
    EXPECT_EQ(again.open(1), 0);
    recoveryMs_ = msSince(t1);
    report(result, elapsed);
}

TEST_P(FaultMatrix, AnswersWithinBoundAndRecovers) {
    switch (op()) {
    case BlockedRead: blockedRead(); break;
    case BlockedWrite: blockedWrite(); break;
    case SendsInFlight: sendsInFlight(); break;
    case IoctlWaiting: ioctlWaiting(); break;
    case FirstOpen: firstOpen(); break;
    case LastClose: lastClose(); break;
    case kOps: break;
    }
}

std::vector<Cell> allCells() {
    std::vector<Cell> cells;
    for (const FaultRow &r : kRows)
        for (int op = 0; op < kOps; ++op)
            cells.push_back({r, Op(op)});
    return cells;
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::ValuesIn(allCells()),
                         [](const auto &i) {
                             return std::string(i.param.row.name) + "__" + kOpNames[i.param.op];
                         });

} // namespace

namespace {

class FirstHandshake : public PluginEnv {};

// The first connection of a first open breaks during its handshake: the
// receive thread connects again at once (a first connection gets no pause),
// and the open succeeds within its connect time-out. The receive thread
// must not wait for the open's gateway lock on its way out of the failed
// handshake, or the open could only ever succeed on its first attempt.
TEST_F(FirstHandshake, LostFirstHandshakeIsRetriedWithinTheOpen) {
    GatewaySetup s;
    s.cmdTimeoutMs = 400;
    s.connectTimeoutMs = 1000;
    bringUp({s});
    Faults slow;
    slow.replyDelay = 300'000us; // time to break the first connection
    sim().setFaults(slow);
    vexohost::Handle h(host);
    auto t0 = Clock::now();
    Pending open([&] { return h.open(1); });
    ASSERT_TRUE(sim().waitCommand(4, 1000ms).has_value()) << "the first handshake began";
    sim().setFaults({});
    sim().closeAll(CloseMode::Abort);
    ASSERT_TRUE(open.wait(3000ms));
    EXPECT_EQ(open.result(), 0) << "the second connection's handshake completes the open";
    EXPECT_LT(open.msFrom(t0), 1000);
    EXPECT_EQ(sim().counters().accepted, 2u);
}

} // namespace
