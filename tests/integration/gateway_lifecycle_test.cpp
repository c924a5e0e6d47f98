// Bringing a gateway up and down against the simulator: the first open and
// its handshake, reconnection and what it restores, keep-alive, the stop of
// the last close, and the open's failures.
#include <netinet/in.h>
#include <atomic>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

#include "api/can_api.h"
#include "support/pending.h"
#include "support/plugin_env.h"

using namespace vexo::test;
using gwsim::Message;
using Clock = std::chrono::steady_clock;

namespace {

// Builds the word from the most significant byte down: 11 22 33 44 in the payload gives
// 0x11223344. The indexing goes through at(), so a payload shorter than at + 4 bytes throws
// std::out_of_range instead of reading past its end.
uint32_t be32(const std::vector<uint8_t> &p, size_t at = 0) {
    return uint32_t(p.at(at)) << 24 | uint32_t(p.at(at + 1)) << 16 | uint32_t(p.at(at + 2)) << 8 |
           p.at(at + 3);
}

// Measured on the steady clock, so a change of the system time cannot distort a bound. The cast
// truncates: 99.9 ms counts as 99.
long msSince(Clock::time_point t0) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

class Lifecycle : public PluginEnv {};

TEST_F(Lifecycle, FirstOpenReturnsAfterTheHandshake) {
    bringUp({GatewaySetup{}});
    auto h = openHandle(1);
    // The command log is read straight after the open, without a wait. That is the point of the
    // test: an open that returned before its handshake was over could show fewer than three
    // commands here.
    auto cmds = commands();
    ASSERT_EQ(cmds.size(), 3u) << "no command 3 and no replay on the first connection";
    EXPECT_EQ(cmds[0].code, 4u);
    EXPECT_EQ(cmds[1].code, 5u);
    EXPECT_EQ(cmds[2].code, 12u);
    for (const Message &m : cmds)
        EXPECT_TRUE(m.transId & 0x80000000u) << "handshake ids carry bit 31";
    ASSERT_EQ(cmds[0].payload.size(), 38u);
    EXPECT_EQ(be32(cmds[0].payload, 4), 4u);
    // A first connection has no earlier tag to present, so the four bytes are zero. The
    // reconnection test below shows the same command carrying a tag.
    EXPECT_EQ(cmds[1].payload, (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(be32(cmds[2].payload), 0x11223344u) << "the link parameter, big-endian";
    EXPECT_EQ(countThreads("rxThrd"), 1u);
    EXPECT_EQ(countThreads("txThrd"), 1u);
    EXPECT_EQ(countThreads("kpAlvThrd"), 1u);
    CanMsg m[1];
    int32_t n = 1;
    EXPECT_EQ(h->take(m, &n), VEXO_NO_ID) << "connected, but nothing enabled";
}

// The registry counter and the message position are taken between the two opens, so whatever the
// second open adds would show as a difference. It has to join the running link: no registry read,
// no command, and still one accepted connection.
TEST_F(Lifecycle, SecondOpenNeitherReadsRegistryNorHandshakes) {
    bringUp({GatewaySetup{}});
    auto h1 = openHandle(1);
    uint64_t reads = vexohost::Registry::reads(0);
    size_t seq = sim().messageCount();
    auto t0 = Clock::now();
    auto h2 = openHandle(1);
    EXPECT_LT(msSince(t0), 100);
    EXPECT_EQ(vexohost::Registry::reads(0), reads);
    EXPECT_TRUE(commands(0, seq).empty());
    EXPECT_EQ(sim().counters().accepted, 1u);
}

// The report decides between two paths. With 0x7FFFFFFF the reconnection sends command 2 with code
// 5, which the test set before the drop; with 3 the reported code is taken as the known one and
// command 2 is left out.
struct ReconnectCase {
    const char *name;
    uint32_t reportedBaud;       // what the gateway reports after the drop
    bool expectBaudRestore;      // command 2 sent with the known code
};
class Reconnect : public PluginEnv, public ::testing::WithParamInterface<ReconnectCase> {};

TEST_P(Reconnect, RestoresGatewayStateAndAbortsWaiters) {
    bringUp({GatewaySetup{}});
    sim().setFirstTag(3);
    auto reader = openHandle(1);
    auto other = openHandle(1);
    ASSERT_EQ(enableIds(*reader, 0x100, 0x101), 0);
    ASSERT_EQ(enableIds(*other, 0x101, 0x101), 0);
    ASSERT_EQ(enableIds(*other, 0x40000005, 0x40000005), 0);
    uint32_t baud = 5;
    ASSERT_EQ(reader->ioctl(VEXO_IOCTL_SET_BAUD, &baud), 0);

    std::atomic<int> readResult{-1000};
    std::thread t([&] {
        CanMsg m[4];
        int32_t n = 4;
        readResult = reader->read(m, &n);
    });
    ASSERT_TRUE(eventually([&] { return reader->raw()->priv != nullptr; }, 1s));
    std::this_thread::sleep_for(50ms); // let the read block; the drop wakes it either way
    sim().setBaudRate(GetParam().reportedBaud);
    size_t seq = sim().messageCount();
    sim().closeAll();
    t.join();
    EXPECT_EQ(readResult.load(), VEXO_EINTR) << "the teardown aborts a blocked read";
    CanMsg m[1];
    int32_t n = 1;
    EXPECT_EQ(reader->take(m, &n), VEXO_NOT_CONNECTED)
        << "not connected until the handshake is done";
    EXPECT_EQ(n, 1);

    ASSERT_TRUE(sim().waitAccepted(2, 3000ms));
    ASSERT_TRUE(eventually([&] { return reader->take(m, &n) == 0; }, 3000ms));
    auto codes = commandCodes(0, seq);
    std::vector<uint32_t> expect = {4, 5, 12, 3};
    if (GetParam().expectBaudRestore)
        expect.push_back(2);
    expect.insert(expect.end(), {7, 7, 7, 7});
    EXPECT_EQ(codes, expect);
    auto cmds = commands(0, seq);
    std::vector<uint32_t> replayed;
    for (auto &c : cmds) {
        if (c.code == 7) {
            EXPECT_EQ(c.payload.size(), 4u) << "the replay sends the identifier alone";
            replayed.push_back(be32(c.payload));
        }
        if (c.code == 2) {
            EXPECT_EQ(be32(c.payload), 5u);
        }
        if (c.code == 5) {
            EXPECT_EQ(c.payload, (std::vector<uint8_t>{0x00, 0x0C, 0x00, 0x00}))
                << "the previous tag 3, as handleTag holds it, least significant byte first";
        }
    }
    EXPECT_EQ(replayed, (std::vector<uint32_t>{0x100, 0x101, 0x101, 0x40000005}))
        << "once per handle that lists it (the gateway counts enables), in index order";
    // Setting the baud rate that is now known sends nothing.
    uint32_t now = GetParam().expectBaudRestore ? 5 : GetParam().reportedBaud;
    size_t before = sim().messageCount();
    ASSERT_EQ(reader->ioctl(VEXO_IOCTL_SET_BAUD, &now), 0);
    EXPECT_TRUE(commands(0, before).empty());
}

INSTANTIATE_TEST_SUITE_P(Baud, Reconnect,
                         ::testing::Values(ReconnectCase{"gateway_lost_it", 0x7FFFFFFF, true},
                                           ReconnectCase{"gateway_reports_3", 3, false}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(Lifecycle, ReconnectionAbortsBlockedWriteAndPausesBeforeHandshake) {
    bringUp({GatewaySetup{}});
    auto h = openHandle(1);
    gwsim::Faults f;
    // Ten seconds is far beyond the waits of this test, so the teardown, not a confirmation, is
    // what ends the write.
    f.echoDelay = std::chrono::microseconds(10'000'000); // never confirmed in time
    sim().setFaults(f);
    std::atomic<int> writeResult{-1000};
    std::thread t([&] {
        CanMsg m = {};
        m.id = 0x10;
        m.len = 1;
        int32_t n = 1;
        writeResult = h->write(&m, &n);
    });
    // The drop must wait until the frame has reached the gateway. If it came earlier, the write
    // could find the link already down and be refused, instead of being aborted while it waits.
    ASSERT_TRUE(sim().waitFramesReceived(1, 2000ms));
    sim().setFaults({});
    // Taken before the drop, so the measured pause can come out slightly too long but not too
    // short. It also keeps the command 4 of the first handshake from matching in the search below.
    auto dropped = Clock::now();
    sim().closeAll();
    t.join();
    EXPECT_EQ(writeResult.load(), VEXO_EINTR);
    ASSERT_TRUE(sim().waitAccepted(2, 3000ms));
    auto second = sim().waitMessage(
        [&](const Message &m) { return !m.isFrame && m.code == 4 && m.when > dropped; }, 3000ms);
    ASSERT_TRUE(second.has_value());
    // The limit lies 10 ms under the nominal pause to allow for timer and clock granularity. A
    // reconnection without the pause would come in far below it.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(second->when - dropped).count(),
              240)
        << "a reconnection waits 250 ms before its handshake";
}

TEST_F(Lifecycle, ConnectTimeoutZeroFailsEveryStart) {
    GatewaySetup s;
    s.connectTimeoutMs = 0;
    bringUp({s});
    vexohost::Handle h(host);
    EXPECT_EQ(h.open(1), VEXO_THREAD_START);
    EXPECT_EQ(host.openFailureReason(1), "no answer to the connect within 0 ms");
}

// The connect time-out of registry entry 0, for the next first open.
void setConnectTimeout(uint32_t ms) {
    auto c = vexohost::Registry::get(0);
    // A failed ASSERT returns from this helper alone; the calling test runs on with the old
    // time-out and is then likely to fail at its next open.
    ASSERT_TRUE(c);
    c->connectTimeoutMs = ms;
    ASSERT_TRUE(vexohost::Registry::set(0, *c));
}

size_t gatewayThreads() {
    return countThreads("rxThrd") + countThreads("txThrd") + countThreads("kpAlvThrd");
}

// Opens that fail at once (connect time-out 0: "no answer to the connect",
// given up before the receive thread has run a line) stop threads that may
// not have started yet. Each stop must wait for them all the same: one that outlived its stop
// would serve the gateway beside the receive thread of the next open, or run
// code of the plug-in after its unload.
TEST_F(Lifecycle, OpensThatFailAtOnceLeaveNoThreadBehind) {
    GatewaySetup s;
    s.connectTimeoutMs = 0;
    bringUp({s});
    for (int round = 0; round < 100; ++round) {
        for (int i = 0; i < 10; ++i) {
            vexohost::Handle h(host);
            ASSERT_EQ(h.open(1), VEXO_THREAD_START) << "round " << round << ", open " << i;
        }
        setConnectTimeout(1500);
        {
            auto h = openHandle(1);
            ASSERT_TRUE(eventually([] { return countThreads("rxThrd") == 1; }, 1000ms))
                << "round " << round << ": " << countThreads("rxThrd") << " receive threads";
            // The failed opens' connections are closed; the simulator may
            // learn of the last of them a moment later on a busy machine.
            EXPECT_TRUE(eventually([&] { return sim().counters().open == 1; }, 2000ms))
                << "round " << round << ": " << sim().counters().open << " connections open";
        }
        ASSERT_TRUE(eventually([&] { return sim().counters().open == 0; }, 2000ms));
        setConnectTimeout(0);
    }
    for (int i = 0; i < 300; ++i) {
        vexohost::Handle h(host);
        ASSERT_EQ(h.open(1), VEXO_THREAD_START) << "open " << i;
    }
    host.unload();
    // A thread that ran on into the unmapped plug-in would end the process.
    EXPECT_TRUE(eventually([] { return gatewayThreads() == 0; }, 3000ms))
        << gatewayThreads() << " gateway threads after the unload";
}

// The expected results are plain errno values: 19 is ENODEV on Linux, 22 is EINVAL.
struct OpenFailure {
    const char *name;
    int32_t net;
    int64_t txTimeout, rxTimeout;
    int expect;
};
class OpenFails : public PluginEnv, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFails, LeavesHandleAndGatewayConsistent) {
    bringUp({GatewaySetup{}});
    // Keeps the gateway up during the failing open, so the test covers a failure beside a running
    // link and not a failed first start.
    auto keep = openHandle(1);
    vexohost::Handle h(host);
    EXPECT_EQ(h.open(GetParam().net, 0, 10, 10, GetParam().txTimeout, GetParam().rxTimeout),
              GetParam().expect);
    EXPECT_EQ(h.raw()->priv, nullptr);
    EXPECT_EQ(h.raw()->info, nullptr);
    EXPECT_EQ(h.raw()->fd, -1);
    // The failed open holds no slot: 511 more opens fit beside the first.
    std::vector<std::unique_ptr<vexohost::Handle>> more;
    // The first handle and these 511 make 512, the limit. Had the failed open kept a slot, the
    // last pass, i = 510, would already be refused.
    for (int i = 0; i < 511; ++i) {
        more.push_back(std::make_unique<vexohost::Handle>(host));
        ASSERT_EQ(more.back()->open(1), 0) << i;
    }
    vexohost::Handle extra(host);
    EXPECT_EQ(extra.open(1), VEXO_ENOMEM) << "the 513th handle";
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenFails,
                         ::testing::Values(OpenFailure{"unknown_net", 99, 0, 0, 19},
                                           OpenFailure{"negative_rx_timeout", 1, 0, -1, 22},
                                           OpenFailure{"negative_tx_timeout", 1, -1, 0, 22}),
                         [](const auto &i) { return std::string(i.param.name); });

struct HostCase {
    const char *name;
    const char *host;
    int result;
};

// Takes the fixture from Lifecycle and adds the table of hosts as its parameter. A row with result
// 0 must also carry a message from the gateway to the handle, since a successful open alone says
// little about which host was reached.
class HostNames : public Lifecycle, public ::testing::WithParamInterface<HostCase> {};

// Only the broadcast address and names that do not resolve are refused;
// 0.0.0.0 is an address like any other (on Linux it reaches this host).
TEST_P(HostNames, ResolveOrAnswer386) {
    bringUp({GatewaySetup{}});
    auto c = *vexohost::Registry::get(0);
    // Only the host of the entry is replaced. The port still belongs to the simulator, so each
    // host name or address that leads back to this machine finds it there.
    c.host = GetParam().host;
    vexohost::Registry::set(0, c);
    vexohost::Handle h(host);
    ASSERT_EQ(h.open(1, 0, 16, 16, 0, 2000), GetParam().result);
    if (GetParam().result != 0)
        return;
    ASSERT_EQ(enableIds(h, 0x10, 0x10), 0);
    gwsim::Frame f;
    f.id = 0x10;
    f.len = 1;
    ASSERT_EQ(sim().inject(f), 1u);
    CanMsg m;
    int32_t n = 1;
    EXPECT_EQ(h.read(&m, &n), 0);
    EXPECT_EQ(n, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, HostNames,
                         ::testing::Values(
                             HostCase{"broadcast", "255.255.255.255", VEXO_RESOLVE},
                             HostCase{"unknown_name", "no-such-host.invalid", VEXO_RESOLVE},
                             HostCase{"any_address", "0.0.0.0", 0},
                             HostCase{"loopback", "127.0.0.1", 0},
                             HostCase{"name", "localhost", 0}),
                         [](const auto &i) { return std::string(i.param.name); });

// Time-outs far beyond any real need saturate: they neither wrap into a
// short time-out nor into a negative wait.
TEST_F(Lifecycle, HugeTimeOutsSaturate) {
    GatewaySetup s;
    s.cmdTimeoutMs = 0xFFFFFFFFu;
    s.connectTimeoutMs = 0xFFFFFFFFu;
    bringUp({s});
    // 18446744073710 ms is 2^64 ns plus 0.45 ms: wrapped, a time-out of 0.45 ms.
    constexpr int64_t kHuge = 18446744073710;
    vexohost::Handle h(host);
    ASSERT_EQ(h.open(1, 0, 16, 16, kHuge, kHuge), 0);
    uint32_t ms = 0;
    ASSERT_EQ(h.ioctl(VEXO_IOCTL_GET_RX_TIMEOUT, &ms), 0);
    // The time-out is read back in 32 bits, which cannot hold kHuge. It must read as the largest
    // value, not as the low 32 bits of the number.
    EXPECT_EQ(ms, 0xFFFFFFFFu);
    ASSERT_EQ(h.ioctl(VEXO_IOCTL_GET_TX_TIMEOUT, &ms), 0);
    EXPECT_EQ(ms, 0xFFFFFFFFu);
    ASSERT_EQ(enableIds(h, 0x10, 0x10), 0);
    uint8_t value[4];
    EXPECT_EQ(h.ioctl(VEXO_IOCTL_QUERY32, value), 0) << "commands work";

    CanMsg m{};
    int32_t n = 1;
    std::atomic<int> result{-1};
    std::thread reader([&] { result = h.read(&m, &n); });
    // Busy shows that the read is really waiting. Without this, the frame below could arrive
    // before the read starts, and the read would succeed without having waited at all.
    EXPECT_TRUE(eventually([&] {
        CanMsg t;
        int32_t k = 1;
        return h.take(&t, &k) == VEXO_READ_BUSY; // the read waits
    }, 2000ms));
    gwsim::Frame f;
    f.id = 0x10;
    f.len = 1;
    f.data[0] = 0x42;
    sim().inject(f);
    reader.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(m.data[0], 0x42);

    CanMsg w{};
    w.id = 0x20;
    w.len = 1;
    // The reading thread wrote n through its reference, so n may be used again only after the join
    // above.
    n = 1;
    EXPECT_EQ(h.write(&w, &n), 0) << "a write is confirmed, not timed out";
}

TEST_F(Lifecycle, ChangedNetUnderTheIndexFailsWith19) {
    bringUp({GatewaySetup{}});
    auto c = *vexohost::Registry::get(0);
    // The open asks for net 1 while entry 0 now describes net 2. It must notice the change in the
    // entry instead of connecting to a gateway that serves another net.
    c.net = 2;
    vexohost::Registry::set(0, c);
    vexohost::Handle h(host);
    EXPECT_EQ(h.open(1), VEXO_ENODEV);
}

TEST_F(Lifecycle, KeepAliveAfterQuiet) {
    GatewaySetup s;
    s.keepAliveMs = 300;
    bringUp({s});
    auto h = openHandle(1);
    size_t seq = sim().messageCount();
    auto first = waitKeepAlive(2000ms, seq);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->payload, (std::vector<uint8_t>{0xAF, 0xFE, 0xBA, 0xFF}));
    // The search starts one past the first keep-alive; from first->seq itself it would find the
    // same message again and measure a gap of 0.
    auto second = waitKeepAlive(2000ms, first->seq + 1);
    ASSERT_TRUE(second.has_value());
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(second->when - first->when);
    // The lower limit allows 20 ms of jitter under the 300 ms set above. The upper one is three
    // times the period, which leaves room for a loaded machine but still catches a skipped
    // keep-alive or two.
    EXPECT_GE(gap.count(), 280);
    EXPECT_LT(gap.count(), 900);
}

TEST_F(Lifecycle, KeepAliveWhileOnlyReceiving) {
    GatewaySetup s;
    s.keepAliveMs = 300;
    bringUp({s});
    // Nobody reads from this handle. A frame every 5 ms makes about 400 in the 2 s the test waits
    // at most, well within a receive queue of 16384.
    auto h = openHandle(1, 0, 16, 16384);
    ASSERT_EQ(enableIds(*h, 0x42, 0x42), 0);
    gwsim::GenSpec g;
    g.frame.id = 0x42;
    g.frame.len = 1;
    g.gap = std::chrono::microseconds(5000);
    auto gen = sim().startGenerator(g);
    size_t seq = sim().messageCount();
    auto probe = waitKeepAlive(2000ms, seq);
    // Stopped before the check, because a failed ASSERT leaves the test at once and would leave
    // the generator running.
    sim().stopGenerator(gen);
    ASSERT_TRUE(probe.has_value()) << "nothing was sent for keepAlive ms, though frames arrive";
}

TEST_F(Lifecycle, SilentGatewayIsTornDownByKeepAliveAndReconnected) {
    GatewaySetup s;
    s.keepAliveMs = 200;
    s.cmdTimeoutMs = 300;
    bringUp({s});
    auto h = openHandle(1);
    gwsim::Faults f;
    f.mute = gwsim::CodeSel::all();
    sim().setFaults(f);
    size_t seq = sim().messageCount();
    ASSERT_TRUE(waitKeepAlive(2000ms, seq).has_value());
    CanMsg m[1];
    int32_t n = 1;
    // With no identifier enabled, a take tells the state of the link without any frame:
    // VEXO_NOT_CONNECTED while it is down, VEXO_NO_ID once it is up.
    ASSERT_TRUE(eventually([&] { return h->take(m, &n) == VEXO_NOT_CONNECTED; }, 2000ms))
        << "no reply within cmdTimeout tears the link down";
    // The silence must be lifted first, as the handshake of the new connection needs its replies.
    sim().setFaults({});
    ASSERT_TRUE(sim().waitAccepted(2, 3000ms));
    EXPECT_TRUE(eventually([&] { return h->take(m, &n) == VEXO_NO_ID; }, 3000ms))
        << "connected again";
}

TEST_F(Lifecycle, LastCloseStopsThreadsAndNextOpenConnectsAnew) {
    bringUp({GatewaySetup{}});
    auto h1 = openHandle(1);
    auto h2 = openHandle(1);
    EXPECT_EQ(h1->close(), 0);
    EXPECT_EQ(sim().counters().open, 1u) << "one handle left: the link stays";
    EXPECT_EQ(countThreads("rxThrd"), 1u);
    EXPECT_EQ(h2->close(), 0);
    EXPECT_TRUE(eventually([] {
        return countThreads("rxThrd") + countThreads("txThrd") + countThreads("kpAlvThrd") == 0;
    }, 2000ms));
    EXPECT_TRUE(sim().waitConnectionCount(0, 2000ms));
    EXPECT_EQ(h2->close(), VEXO_EBADFD) << "closing twice";
    auto h3 = openHandle(1);
    // Two accepted connections in total: one shared by the first two handles, and a new one for
    // the third.
    EXPECT_EQ(sim().counters().accepted, 2u);
}

// A last close while a reconnection's handshake waits for a reply that
// never comes (the command time-out is 30 s, beyond the stop's 20 s) ends
// the receive thread at once, whichever step of the handshake it is in; the
// gateway is not handed to the next open while a thread of it still runs,
// so that open starts the only receive thread.
struct SilentStep {
    const char *name;
    uint32_t code; // the command the gateway leaves unanswered
};
class CloseInHandshake : public PluginEnv, public ::testing::WithParamInterface<SilentStep> {};

TEST_P(CloseInHandshake, EndsEveryThreadAndNextOpenStartsOneReceiveThread) {
    GatewaySetup s;
    s.cmdTimeoutMs = 30000;
    bringUp({s});
    auto h = openHandle(1);
    ASSERT_EQ(enableIds(*h, 5, 5), 0); // the replay has an identifier to announce
    gwsim::Faults f;
    f.mute = gwsim::CodeSel::only(GetParam().code);
    sim().setFaults(f);
    sim().clearMessages();
    sim().closeAll();
    ASSERT_TRUE(sim().waitCommand(GetParam().code, 5000ms).has_value())
        << "the reconnection reaches the silent step";
    auto t0 = Clock::now();
    EXPECT_EQ(h->close(), 0);
    EXPECT_LT(msSince(t0), 10000) << "the close does not wait out the handshake";
    EXPECT_TRUE(eventually([] { return gatewayThreads() == 0; }, 5000ms))
        << gatewayThreads() << " gateway threads after the last close";
    sim().setFaults({});
    auto again = openHandle(1);
    EXPECT_EQ(countThreads("rxThrd"), 1u) << "one receive thread on the gateway";
    EXPECT_EQ(again->close(), 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, CloseInHandshake,
                         ::testing::Values(SilentStep{"info", 4},
                                           SilentStep{"baudQuery", 3},
                                           SilentStep{"idReplay", 7}),
                         [](const auto &i) { return std::string(i.param.name); });

// Closes of handles on which a read and a write block: each close ends both
// waits and goes on as soon as both have left, without pausing in steps (a
// close that looked again only every 100 ms took at least 0.2 s each, 6 s
// for the thirty here).
TEST_F(Lifecycle, ClosesGoOnOnceBlockedReaderAndWriterHaveLeft) {
    bringUp({GatewaySetup{}});
    auto keep = openHandle(1);
    gwsim::Faults f;
    f.holdEchoes = true; // the writes wait for confirmations that never come
    sim().setFaults(f);
    constexpr int kHandles = 30;
    std::vector<std::unique_ptr<vexohost::Handle>> handles;
    std::vector<std::unique_ptr<Pending>> reads, writes;
    for (int i = 0; i < kHandles; ++i) {
        handles.push_back(openHandle(1));
        ASSERT_EQ(enableIds(*handles.back(), 0x100 + i, 0x100 + i), 0); // 15 handles an id at most
    }
    for (auto &h : handles) {
        // The calls capture the plain pointer by value, since the loop variable h ends with each
        // pass. The vector handles keeps the ownership; declared before reads and writes, it is
        // destroyed after them, so the handles outlive the pending calls.
        vexohost::Handle *p = h.get();
        reads.push_back(std::make_unique<Pending>([p] {
            CanMsg m{};
            int32_t n = 1;
            return p->read(&m, &n);
        }));
        writes.push_back(std::make_unique<Pending>([p] {
            CanMsg m{};
            m.id = 0x20;
            m.len = 1;
            int32_t n = 1;
            return p->write(&m, &n);
        }));
    }
    // Both wait: a take and a send on the handle answer busy.
    for (auto &h : handles) {
        ASSERT_TRUE(eventually([&] {
            CanMsg m{};
            int32_t n = 1;
            return h->take(&m, &n) == VEXO_READ_BUSY;
        }, 2000ms));
        // A send that gets in before the write is waiting may be accepted; its echo is held back
        // like the others, and the poll simply tries again.
        ASSERT_TRUE(eventually([&] {
            CanMsg m{};
            m.id = 0x20;
            int32_t n = 1;
            return h->send(&m, &n) == VEXO_WRITE_BUSY;
        }, 2000ms));
    }
    // The closes run one after another on this thread, so their times add up. The 3000 ms allowed
    // below come to 100 ms for each of the thirty.
    auto t0 = Clock::now();
    for (auto &h : handles)
        EXPECT_EQ(h->close(), 0);
    long ms = msSince(t0);
    for (int i = 0; i < kHandles; ++i) {
        ASSERT_TRUE(reads[i]->wait(2000ms));
        ASSERT_TRUE(writes[i]->wait(2000ms));
        // The result must be VEXO_CLOSED and not VEXO_EINTR, which is what a link teardown gives:
        // the caller can tell that its own handle was closed.
        EXPECT_EQ(reads[i]->result(), VEXO_CLOSED) << "read " << i;
        EXPECT_EQ(writes[i]->result(), VEXO_CLOSED) << "write " << i;
    }
    EXPECT_LT(ms, 3000) << kHandles << " closes with blocked transfers";
    sim().setFaults({});
    sim().releaseEchoes();
}

TEST_F(Lifecycle, CloseWhileReadOrWriteBlocksAnswers276) {
    bringUp({GatewaySetup{}});
    auto keep = openHandle(1);
    for (bool reading : {true, false}) {
        auto h = openHandle(1);
        ASSERT_EQ(enableIds(*h, 1, 1), 0);
        gwsim::Faults f;
        f.echoDelay = std::chrono::microseconds(10'000'000);
        sim().setFaults(f);
        std::atomic<int> result{-1000};
        std::atomic<bool> started{false};
        std::thread t([&] {
            CanMsg m = {};
            m.id = 1;
            int32_t n = 1;
            started = true;
            result = reading ? h->read(&m, &n) : h->write(&m, &n);
        });
        ASSERT_TRUE(eventually([&] { return started.load(); }, 1s));
        // The flag started shows merely that the thread runs. A write can be seen at the gateway
        // once its frame arrives, but a blocked read sends nothing that would show it, so there a
        // short sleep has to do.
        if (!reading)
            ASSERT_TRUE(sim().waitFramesReceived(1, 2000ms));
        else
            std::this_thread::sleep_for(50ms);
        auto t0 = Clock::now();
        EXPECT_EQ(h->close(), 0);
        long ms = msSince(t0);
        // The handle object must stay alive until the thread has left the read or write; h is
        // destroyed at the end of the pass, after this join.
        t.join();
        EXPECT_EQ(result.load(), VEXO_CLOSED) << (reading ? "read" : "write");
        EXPECT_LT(ms, 400);
        sim().setFaults({});
        sim().clearMessages();
    }
}

} // namespace
