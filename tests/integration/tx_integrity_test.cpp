// Transmit integrity against a gateway that loses frames, confirms late,
// echoes with other data and flag bits than it was sent, or stops reading in
// the middle of a send: every confirmation completes the write it belongs
// to, the window never shrinks, and a send cut short ends the connection
// before any other byte follows it.
#include <cstring>
#include <tuple>

#include "api/can_api.h"
#include "support/pending.h"
#include "support/plugin_env.h"

using namespace vexo::test;
using gwsim::Faults;

namespace {

constexpr uint32_t kId = 0x123;
constexpr uint32_t kMarkerId = 0x7E0;

CanMsg dataMsg(uint32_t id, uint8_t tag, uint8_t second = 0) {
    CanMsg m{};
    m.id = id;
    m.len = 8;
    m.data[0] = tag;
    m.data[1] = second;
    return m;
}

uint16_t handleWordOf(const gwsim::Message &m) { return uint16_t(m.raw[22] << 8 | m.raw[23]); }

// How the gateway echoes a frame to its sender: as it was sent, or with
// other data bytes and other flag bits in the length byte. Such a gateway's
// echoes tell frames apart only by identifier and length code.
enum class Echoes { AsSent, Altered };

const char *nameOf(Echoes e) { return e == Echoes::AsSent ? "echoes_as_sent" : "echoes_altered"; }

class TxIntegrity : public PluginEnv {
  protected:
    void SetUp() override { bringUp({GatewaySetup{}}); }

    // The faults of every test: the echoes as the parameter says.
    Faults faults() const {
        Faults f;
        f.alterEchoes = echoes_ == Echoes::Altered;
        return f;
    }

    // A handle that sees the local echoes of kId and the markers.
    std::unique_ptr<vexohost::Handle> openMonitor() {
        auto m = openHandle(1, 0, 16, 512, 0, 2000);
        EXPECT_EQ(enableIds(*m, kId, kId), 0);
        EXPECT_EQ(enableIds(*m, kMarkerId, kMarkerId), 0);
        return m;
    }
    // The next message of the monitor (its read times out after 2 s).
    CanMsg next(vexohost::Handle &monitor) {
        CanMsg m{};
        int32_t n = 1;
        EXPECT_EQ(monitor.read(&m, &n), 0) << "the monitor got nothing";
        return m;
    }
    // A marker frame on the bus, read back by the monitor: everything the
    // gateway sent before it has been dispatched by then.
    void sync(vexohost::Handle &monitor) {
        ASSERT_EQ(sim().inject(markerFrame()), 1u);
        CanMsg m = next(monitor);
        EXPECT_EQ(m.id, kMarkerId) << "something came before the marker (id 0x" << std::hex
                                   << m.id << ", data " << int(m.data[0]) << ")";
    }
    gwsim::Frame markerFrame() {
        gwsim::Frame f;
        f.id = kMarkerId;
        f.len = 1;
        f.data[0] = ++marker_;
        return f;
    }
    // The handle word of the last frame the simulator received.
    uint16_t lastHandleWord() {
        uint16_t w = 0;
        for (auto &m : sim().messages())
            if (m.isFrame)
                w = handleWordOf(m);
        return w;
    }
    // Waits for a write with a bound; a write that hangs is aborted so the
    // test can end, and counts as a failure.
    bool finish(Pending &p, vexohost::Handle &h) {
        if (p.wait(3000ms))
            return true;
        ADD_FAILURE() << "the write did not complete";
        h.ioctl(VEXO_IOCTL_ABORT_TX);
        p.join();
        return false;
    }

    uint8_t marker_ = 0;
    Echoes echoes_ = Echoes::AsSent;
};

// A test of TxIntegrity run once for each kind of echo.
template <typename Param>
class EachEchoKind : public TxIntegrity, public ::testing::WithParamInterface<Param> {
  protected:
    void SetUp() override {
        echoes_ = echoesOf(this->GetParam());
        TxIntegrity::SetUp();
    }
    static Echoes echoesOf(Echoes e) { return e; }
    template <typename T>
    static Echoes echoesOf(const std::tuple<T, Echoes> &p) { return std::get<1>(p); }
};

// How the first write (frame A) stops waiting, and what the gateway does
// with A meanwhile.
enum class End { Abort, TimeOut, GatewayAbort12, GatewayAbort17, ForeignGatewayAbort };

struct EndCase {
    const char *name;
    End end;
    bool lost;     // the gateway loses A without a word (else it confirms A late)
    int resultA;   // what the first write answers
    // B's length code. A's own (8) where A stays awaited after its write
    // ended: its late echo must confirm A, not B. Another (7) where nothing
    // can tell B's echo from A's: A lost without a word while the echoes
    // carry other data, or A given up by the gateway, which then confirms it
    // all the same.
    uint8_t lenB;
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class FirstWriteEnds : public EachEchoKind<std::tuple<EndCase, Echoes>> {};

// A write stops awaiting frame A, whose echo then never comes or comes after
// the next write's frame B (same identifier) went out. The next blocking
// write (time-out 0) is completed by B's own echo, never by A's, and the
// local echoes to another handle show the frames that were confirmed: A's
// late one too where A was still awaited (it did go on the bus).
TEST_P(FirstWriteEnds, NextWriteIsCompletedByItsOwnConfirmation) {
    const EndCase &c = std::get<0>(GetParam());
    auto writer = openHandle(1, 0, 64, 16, 0, 0);
    auto monitor = openMonitor();
    Faults f = faults();
    if (c.lost)
        f.loseFrame = [](const std::array<uint8_t, 36> &raw) { return raw[14] == 0xA1; };
    else
        f.holdEchoes = true;
    sim().setFaults(f);

    if (c.end == End::TimeOut) {
        int32_t ms = 100;
        ASSERT_EQ(writer->ioctl(VEXO_IOCTL_SET_TX_TIMEOUT, &ms), 0);
    }
    uint64_t frames0 = sim().counters().frames;
    CanMsg a = dataMsg(kId, 0xA1);
    int32_t countA = 1;
    Pending writeA([&] { return writer->write(&a, &countA); });
    ASSERT_TRUE(sim().waitFramesReceived(frames0 + 1, 2000ms));
    uint16_t word = lastHandleWord();
    switch (c.end) {
    case End::Abort: ASSERT_EQ(writer->ioctl(VEXO_IOCTL_ABORT_TX), 0); break;
    case End::TimeOut: break;
    case End::GatewayAbort12: sim().sendTxAbort(word, 12); break;
    case End::GatewayAbort17: sim().sendTxAbort(word, 17); break;
    case End::ForeignGatewayAbort: sim().sendTxAbort(uint16_t(word ^ 0x0400), 12); break;
    }
    if (c.end == End::ForeignGatewayAbort) {
        // Another client's give-up ends nothing here: A is still awaited
        // and its own echo completes it.
        sync(*monitor);
        EXPECT_FALSE(writeA.done());
        ASSERT_EQ(sim().releaseEchoes(1), 1u);
    }
    ASSERT_TRUE(finish(writeA, *writer));
    EXPECT_EQ(writeA.result(), c.resultA);
    EXPECT_EQ(countA, c.resultA == 0 ? 1 : 0);
    if (c.resultA == 0) {
        EXPECT_EQ(next(*monitor).data[0], 0xA1);
    }
    if (c.end == End::TimeOut) {
        int32_t ms = 0;
        ASSERT_EQ(writer->ioctl(VEXO_IOCTL_SET_TX_TIMEOUT, &ms), 0);
    }

    CanMsg b = dataMsg(kId, 0xB2);
    b.len = c.lenB;
    int32_t countB = 1;
    Pending writeB([&] { return writer->write(&b, &countB); });
    ASSERT_TRUE(sim().waitFramesReceived(frames0 + 2, 2000ms));
    if (!c.lost && c.resultA != 0) {
        // A's late echo completes nothing; it shows A locally while A was
        // still awaited (its write ended on this side only).
        ASSERT_EQ(sim().releaseEchoes(1), 1u);
        if (c.end == End::Abort || c.end == End::TimeOut) {
            CanMsg late = next(*monitor);
            EXPECT_EQ(late.data[0], 0xA1) << "A's late echo confirms A";
        }
        sync(*monitor);
        EXPECT_FALSE(writeB.done()) << "A's late echo completed B";
    }
    if (!c.lost) {
        ASSERT_EQ(sim().releaseEchoes(1), 1u);
    }
    ASSERT_TRUE(finish(writeB, *writer));
    EXPECT_EQ(writeB.result(), 0);
    EXPECT_EQ(countB, 1);
    CanMsg echo = next(*monitor);
    EXPECT_EQ(echo.id, kId);
    EXPECT_EQ(echo.data[0], 0xB2) << "the local echo shows the confirmed frame";
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirstWriteEnds,
    ::testing::Combine(::testing::Values(EndCase{"aborted_never_confirmed", End::Abort, true, VEXO_EINTR, 7},
                      EndCase{"timed_out_never_confirmed", End::TimeOut, true, VEXO_TX_TIMEOUT, 7},
                      EndCase{"aborted_confirmed_late", End::Abort, false, VEXO_EINTR, 8},
                      EndCase{"timed_out_confirmed_late", End::TimeOut, false, VEXO_TX_TIMEOUT, 8},
                      EndCase{"gateway_abort_12_confirmed_late", End::GatewayAbort12, false,
                              VEXO_TX_ABORTED, 7},
                      EndCase{"gateway_abort_17_confirmed_late", End::GatewayAbort17, false,
                              VEXO_TX_ABORTED, 7},
                      EndCase{"foreign_gateway_abort", End::ForeignGatewayAbort, false, 0, 8}),
                       ::testing::Values(Echoes::AsSent, Echoes::Altered)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + "_" + nameOf(std::get<1>(info.param));
    });

class WindowUnderLoss : public EachEchoKind<Echoes> {};

// Sixteen frames in flight from non-blocking sends; the gateway drops three
// of them without a word and confirms the rest. The window does not shrink:
// 100 more frames all go out, each confirmation is counted once as the frame
// it belongs to, and sixteen frames are in flight again afterwards. With
// altered echoes the first sixteen differ in their length codes, which is
// all that tells a lost frame from the next one then.
TEST_P(WindowUnderLoss, FramesLostInFlightDoNotShrinkTheWindow) {
    auto writer = openHandle(1, 0, 512, 16, 0, 0);
    auto monitor = openMonitor();
    Faults f = faults();
    f.holdEchoes = true;
    f.loseFrame = [](const std::array<uint8_t, 36> &raw) {
        return raw[15] == 0 && (raw[14] == 3 || raw[14] == 8 || raw[14] == 12);
    };
    sim().setFaults(f);
    uint64_t frames0 = sim().counters().frames;

    std::vector<CanMsg> first;
    for (int i = 0; i < 16; ++i) {
        first.push_back(dataMsg(kId, uint8_t(i), 0));
        if (echoes_ == Echoes::Altered)
            first.back().len = uint8_t(1 + i % 8);
    }
    int32_t n = 16;
    ASSERT_EQ(writer->send(first.data(), &n), 0);
    ASSERT_EQ(n, 16);
    ASSERT_TRUE(sim().waitFramesReceived(frames0 + 16, 2000ms));
    ASSERT_TRUE(eventually([&] { return sim().heldEchoes() == 13; }, 2000ms));

    std::vector<CanMsg> more;
    for (int i = 0; i < 100; ++i)
        more.push_back(dataMsg(kId, uint8_t(i), 1));
    n = 100;
    ASSERT_EQ(writer->send(more.data(), &n), 0);
    ASSERT_EQ(n, 100);
    f.holdEchoes = false;
    sim().setFaults(f);
    ASSERT_EQ(sim().releaseEchoes(), 13u);
    ASSERT_TRUE(sim().waitFramesReceived(frames0 + 116, 3000ms)) << "the window shrank";

    std::vector<std::pair<uint8_t, uint8_t>> expect, got;
    for (int i = 0; i < 16; ++i)
        if (i != 3 && i != 8 && i != 12)
            expect.push_back({uint8_t(i), 0});
    for (int i = 0; i < 100; ++i)
        expect.push_back({uint8_t(i), 1});
    for (size_t k = 0; k < expect.size(); ++k) {
        CanMsg m = next(*monitor);
        got.push_back({m.data[0], m.data[1]});
    }
    EXPECT_EQ(got, expect) << "one local echo per confirmation, showing the confirmed frame";
    EXPECT_EQ(sim().counters().lostFrames, 3u);

    // Sixteen in flight again: with the echoes held, 40 more sends put
    // exactly sixteen frames in the gateway's hands.
    f.holdEchoes = true;
    sim().setFaults(f);
    std::vector<CanMsg> last;
    for (int i = 0; i < 40; ++i)
        last.push_back(dataMsg(kId, uint8_t(i), 2));
    n = 40;
    ASSERT_EQ(writer->send(last.data(), &n), 0);
    ASSERT_TRUE(sim().waitFramesReceived(frames0 + 132, 2000ms));
    uint8_t value[4];
    ASSERT_EQ(writer->ioctl(VEXO_IOCTL_QUERY32, value), 0); // a round trip after the pushes
    EXPECT_EQ(sim().counters().frames, frames0 + 132);
    f.holdEchoes = false;
    sim().setFaults(f);
    sim().releaseEchoes();
    EXPECT_TRUE(sim().waitFramesReceived(frames0 + 156, 3000ms));
    CanMsg one = dataMsg(kId, 0xEE, 3);
    int32_t k = 1;
    EXPECT_EQ(writer->write(&one, &k), 0) << "a blocking write after all of them";
}

INSTANTIATE_TEST_SUITE_P(Echoes, WindowUnderLoss,
                         ::testing::Values(Echoes::AsSent, Echoes::Altered),
                         [](const auto &info) { return std::string(nameOf(info.param)); });

// How a blocking write of a whole window stops waiting while the gateway
// keeps its echoes back, and what lets the gateway's frames go at last.
enum class Early { TimeOut, Abort };
enum class Release { OwnEchoes, GatewayAbort, Reconnection };

struct HeldCase {
    const char *name;
    Early early;
    Release release;
};

void PrintTo(const HeldCase &c, std::ostream *os) { *os << c.name; }

class HeldWindow : public TxIntegrity, public ::testing::WithParamInterface<HeldCase> {
  protected:
    // Frames the gateway has received, once everything sent before a
    // command has arrived (the command's reply comes after them).
    uint64_t framesAfterRoundTrip(vexohost::Handle &h) {
        uint8_t value[4];
        EXPECT_EQ(h.ioctl(VEXO_IOCTL_QUERY32, value), 0);
        return sim().counters().frames;
    }
    static std::vector<CanMsg> window(uint8_t round, int n = 16) {
        std::vector<CanMsg> v;
        for (int i = 0; i < n; ++i)
            v.push_back(dataMsg(kId, uint8_t(i), round));
        return v;
    }
};

// Four blocking writes of sixteen frames each end before the gateway
// confirms anything: the gateway holds sixteen frames of the handle, never
// more, as the frames of the first write keep their places in the window.
// What the gateway gives back or gives up frees the window again: sixteen
// more go out at once, and still no more than sixteen.
TEST_P(HeldWindow, WritesThatEndEarlyKeepTheirFramesInTheWindow) {
    const HeldCase &c = GetParam();
    auto writer = openHandle(1, 0, 64, 16, 0, 0);
    auto monitor = openMonitor();
    Faults f = faults();
    f.holdEchoes = true;
    sim().setFaults(f);
    if (c.early == Early::TimeOut) {
        int32_t ms = 100;
        ASSERT_EQ(writer->ioctl(VEXO_IOCTL_SET_TX_TIMEOUT, &ms), 0);
    }
    const uint64_t frames0 = sim().counters().frames;
    for (uint8_t round = 0; round < 4; ++round) {
        auto msgs = window(round);
        int32_t n = 16;
        Pending w([&] { return writer->write(msgs.data(), &n); });
        if (round == 0) {
            ASSERT_TRUE(sim().waitFramesReceived(frames0 + 16, 2000ms));
        }
        if (c.early == Early::Abort) {
            // An abort counts only once the write is under way: until then
            // another write answers 272.
            ASSERT_TRUE(eventually([&] {
                int32_t none = 0;
                return writer->send(nullptr, &none) == VEXO_WRITE_BUSY;
            }, 2000ms));
            ASSERT_EQ(writer->ioctl(VEXO_IOCTL_ABORT_TX), 0);
        }
        ASSERT_TRUE(finish(w, *writer));
        EXPECT_EQ(w.result(), c.early == Early::Abort ? VEXO_EINTR : VEXO_TX_TIMEOUT);
        EXPECT_EQ(n, 0);
    }
    EXPECT_EQ(framesAfterRoundTrip(*writer), frames0 + 16)
        << "the gateway holds more than a window of the handle's frames";
    EXPECT_EQ(sim().heldEchoes(), 16u);

    switch (c.release) {
    case Release::OwnEchoes: {
        ASSERT_EQ(sim().releaseEchoes(), 16u);
        // Each confirms its own frame, which the monitor sees.
        for (int i = 0; i < 16; ++i) {
            CanMsg m = next(*monitor);
            EXPECT_EQ(m.data[0], i);
            EXPECT_EQ(m.data[1], 0) << "a frame of the first write";
        }
        break;
    }
    case Release::GatewayAbort:
        ASSERT_EQ(sim().sendTxAbort(lastHandleWord(), 12), 1u);
        break;
    case Release::Reconnection: {
        const uint64_t accepted = sim().counters().accepted;
        sim().closeAll(gwsim::CloseMode::Abort);
        // Connected again (on a busy machine perhaps after more than one try).
        ASSERT_TRUE(eventually([&] {
            int32_t none = 0;
            return sim().counters().accepted > accepted &&
                   writer->send(nullptr, &none) == VEXO_OK;
        }, 10000ms));
        break;
    }
    }
    sync(*monitor); // the release has been dispatched
    const uint64_t frames1 = sim().counters().frames;
    auto more = window(9, 20);
    int32_t n = 20;
    ASSERT_EQ(writer->send(more.data(), &n), 0);
    EXPECT_EQ(n, 20);
    ASSERT_TRUE(sim().waitFramesReceived(frames1 + 16, 2000ms)) << "the window stayed full";
    EXPECT_EQ(framesAfterRoundTrip(*writer), frames1 + 16);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeldWindow,
    ::testing::Values(HeldCase{"timed_out_then_own_echoes", Early::TimeOut, Release::OwnEchoes},
                      HeldCase{"timed_out_then_gateway_abort", Early::TimeOut, Release::GatewayAbort},
                      HeldCase{"timed_out_then_reconnection", Early::TimeOut, Release::Reconnection},
                      HeldCase{"aborted_then_own_echoes", Early::Abort, Release::OwnEchoes},
                      HeldCase{"aborted_then_gateway_abort", Early::Abort, Release::GatewayAbort},
                      HeldCase{"aborted_then_reconnection", Early::Abort, Release::Reconnection}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

class StalledSend : public PluginEnv {
  protected:
    void SetUp() override {
        GatewaySetup s;
        s.cmdTimeoutMs = 300;
        s.sim.recvBuffer = 4096;
        s.sim.maxSegment = 536;
        s.sim.recordLimit = 2'000'000;
        bringUp({s});
    }
};

// The gateway stops reading while many frames are queued, until the
// transmit thread's send stalls part-way through a run past its time-out;
// a command is issued meanwhile, then the gateway reads again. Every
// message it read on that connection is whole (the command's bytes do not
// follow the cut frame), the plug-in reconnects, and traffic goes on with
// nothing of the old transmit path sent again.
TEST_F(StalledSend, CutShortSendEndsTheConnectionBeforeAnyOtherByte) {
    auto probe = openHandle(1, 0, 16, 16, 2000, 1000);
    ASSERT_EQ(enableIds(*probe, 0x7F0, 0x7F0), 0);
    auto flooder = openHandle(1, 0, 16384, 16);
    auto conns = sim().connections();
    ASSERT_EQ(conns.size(), 1u);
    uint64_t oldConn = conns[0];

    Faults stop;
    stop.stopReading = true;
    sim().setFaults(stop);
    uint32_t taken = floodUntilLinkDown(*flooder, 5000ms);
    // A command now must not reach the stream behind the cut frame.
    uint8_t value[4] = {};
    Pending command([&] { return probe->ioctl(VEXO_IOCTL_QUERY32, value); });
    sim().setFaults({});
    ASSERT_TRUE(command.wait(3000ms));
    EXPECT_EQ(command.result(), VEXO_NOT_CONNECTED);

    ASSERT_TRUE(eventually([&] {
        auto c = sim().connection(oldConn);
        return c && !c->open;
    }, 3000ms));
    EXPECT_EQ(sim().counters().badStreams, 0u) << "the gateway read a broken message";
    uint32_t k = 0;
    for (const auto &m : sim().messages()) {
        if (m.conn != oldConn)
            continue;
        if (!m.isFrame) {
            // The handshake and the identifier enables only.
            EXPECT_TRUE(m.code == 4 || m.code == 5 || m.code == 12 || m.code == 7)
                << "command " << m.code << " on the old connection";
            continue;
        }
        ASSERT_EQ(std::memcmp(m.raw.data(), "CTXM", 4), 0);
        ASSERT_EQ(m.code, 64u);
        uint32_t id = uint32_t(m.raw[4]) << 24 | m.raw[5] << 16 | m.raw[6] << 8 | m.raw[7];
        ASSERT_EQ(id, 0x41000000u + (k & 0xFFFFFF)) << "frame " << k << " is not whole or not next";
        uint32_t seq;
        std::memcpy(&seq, m.raw.data() + 14, 4);
        ASSERT_EQ(seq, k);
        ++k;
    }
    EXPECT_GT(k, 0u);
    EXPECT_LT(k, taken) << "some frames were still queued when the send stalled";
    std::printf("stalled after %u frames read whole of %u taken; connections ending "
                "inside a message: %llu\n",
                k, taken, (unsigned long long)sim().counters().truncated);

    // Back: the probe receives, a write is confirmed, and only it goes out
    // on the new connection.
    ASSERT_TRUE(eventually([&] {
        CanMsg m;
        int32_t n = 1;
        if (probe->take(&m, &n) == VEXO_NOT_CONNECTED)
            return false;
        sim().inject(gwsim::Frame{0x7F0, 1, {}, 0});
        n = 1;
        return probe->read(&m, &n) == 0 && n == 1;
    }, 5000ms));
    size_t seq = sim().messageCount();
    CanMsg m = dataMsg(0x101, 0x55);
    int32_t one = 1;
    EXPECT_EQ(flooder->write(&m, &one), 0);
    size_t frames = 0;
    for (const auto &msg : sim().messages(seq))
        frames += msg.isFrame;
    EXPECT_EQ(frames, 1u) << "nothing of the old transmit path is sent again";
}

} // namespace
