// Load and unload, the function table's stubs, the aborts and the handle
// time-out callbacks, on the static core (DllMain called directly).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "datapath/datapath.h"
#include "plugin/plugin.h"
#include "vexohost/host.h"

using namespace vexo;
using vexohost::GatewayConfig;
using vexohost::Registry;

namespace {

// The fixture empties the simulated registry before and after each test, so no gateway set by one
// test reaches the next. TearDown passes reason 2 even when the load failed or was never tried, so
// that call has to cope with a load that left nothing behind.
class Load : public ::testing::Test {
  protected:
    void SetUp() override { Registry::reset(); }
    void TearDown() override {
        DllMain(2);
        Registry::reset();
    }
};

TEST_F(Load, FillsRecordsInIndexOrderWithRegistryParameterOrder) {
    // The first, an inner and the last of the 20 records are set; the gaps show that a registry
    // index maps to the same record index and that nothing is packed together.
    for (uint32_t i : {0u, 3u, 19u}) {
        GatewayConfig c;
        // Each field gets its own base, so two swapped fields can't pass. Index 3 gives net 103,
        // port 4003, command time-out 14, connect time-out 25, link parameter 36 and keep-alive
        // 47.
        c.net = int32_t(100 + i);
        c.host = "10.0.0." + std::to_string(i);
        c.port = uint16_t(4000 + i);
        c.cmdTimeoutMs = 11 + i;
        c.connectTimeoutMs = 22 + i;
        c.linkParam = 33 + i;
        c.keepAliveMs = 44 + i;
        c.noDelay = i & 1;
        Registry::set(i, c);
    }
    ASSERT_EQ(DllMain(1), 1);
    for (uint32_t i = 0; i < 20; ++i) {
        const GwServer &gw = canEthGwSvr[i];
        // A record without a registry entry keeps net 0, which the findGateway(0) check below
        // relies on.
        if (i != 0 && i != 3 && i != 19) {
            EXPECT_EQ(gw.config.net, 0) << i;
            continue;
        }
        EXPECT_EQ(gw.config.net, int32_t(100 + i));
        EXPECT_STREQ(gw.config.host, ("10.0.0." + std::to_string(i)).c_str());
        EXPECT_EQ(gw.config.port, 4000 + i);
        EXPECT_EQ(gw.config.cmdTimeout, 11 + i);
        EXPECT_EQ(gw.config.connectTimeout, 22 + i);
        EXPECT_EQ(gw.config.linkParam, 33 + i) << "link parameter comes before keep-alive";
        EXPECT_EQ(gw.config.keepAlive, 44 + i);
        EXPECT_EQ(gw.config.noDelay, i & 1);
        EXPECT_EQ(gw.config.ipAddr, 0u);
    }
    EXPECT_EQ(findGateway(103), 3);
    // Record 0 holds net 100, so the first record still at net 0 is index 1, and the search stops
    // there.
    EXPECT_EQ(findGateway(0), 1) << "unconfigured records are not skipped";
    EXPECT_EQ(findGateway(999), -1);
    EXPECT_EQ(Registry::stats().openSessions(), 0) << "registry closed again";
}

TEST_F(Load, DuplicateNetFindsLowerIndex) {
    GatewayConfig c;
    c.net = 7;
    c.host = "127.0.0.1";
    c.port = 1;
    // The higher index is set first, so the answer 2 can only come from the order of the records,
    // not from the order of insertion.
    Registry::set(5, c);
    Registry::set(2, c);
    ASSERT_EQ(DllMain(1), 1);
    EXPECT_EQ(findGateway(7), 2);
}

TEST_F(Load, HostThatFillsTheWholeBufferIsTerminated) {
    GatewayConfig c;
    c.net = 1;
    // 300 characters are more than the record can hold; 255 of them stay, followed by the
    // terminator.
    c.host = std::string(300, 'h');
    c.port = 1;
    Registry::set(0, c);
    ASSERT_EQ(DllMain(1), 1);
    EXPECT_EQ(std::strlen(canEthGwSvr[0].config.host), 255u);
}

TEST_F(Load, RegistryOpenFailureAnswers0AndNoOpenSucceeds) {
    GatewayConfig c;
    c.net = 5;
    c.host = "127.0.0.1";
    c.port = 1;
    Registry::set(0, c);
    // The entry for net 5 exists but can't be read, so the load answers 0 and the opens below must
    // fail although the number is configured.
    Registry::setOpenFails(true);
    EXPECT_EQ(DllMain(1), 0);
    HostHandle h = {};
    h.magic = VEXO_HANDLE_MAGIC;
    // A failed open also has to leave the handle without private data and with fd -1, as the
    // checks after it show.
    EXPECT_EQ(canOpenEth(5, 0, 10, 10, 0, 0, &h), VEXO_ENODEV);
    EXPECT_EQ(canOpenEth(0, 0, 10, 10, 0, 0, &h), VEXO_ENODEV) << "no lock exists: net 0 fails too";
    EXPECT_EQ(h.priv, nullptr);
    EXPECT_EQ(h.info, nullptr);
    EXPECT_EQ(h.fd, -1);
}

// Reason 1 is the one the other tests load with; 0 and 3 must answer success without a load having
// come before.
TEST_F(Load, OtherReasonsDoNothing) {
    EXPECT_EQ(DllMain(0), 1);
    EXPECT_EQ(DllMain(3), 1);
}

// One start of the plug-in against a chosen library version; the strings are handed over as
// environment variables.
struct VersionCase {
    const char *name;
    const char *version;
    const char *size; // nullptr: the real size
    bool exits;
};
class LoadVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(LoadVersion, OldPlatformLibraryEndsTheProcess) {
    const auto &c = GetParam();
    // EXPECT_EXIT runs this in a child process, so neither the changed environment nor the exit
    // touches the other tests.
    auto attach = [&] {
        setenv("VORN_TEST_VERSION", c.version, 1);
        if (c.size)
            setenv("VORN_TEST_INFO_SIZE", c.size, 1);
        int r = DllMain(1);
        // A load that returns ends with 0 or 3, which keeps both apart from the 255 of the plug-in
        // ending the process itself.
        std::exit(r == 1 ? 0 : 3);
    };
    // The pattern is anchored at both ends, so the message has to be the whole of the error
    // output.
    if (c.exits)
        EXPECT_EXIT(attach(), ::testing::ExitedWithCode(255),
                    "^libvorn version 0x20ff found.\nMinimum version required by "
                    "libvexoEthPlugin is 0x2100!\n$");
    else
        EXPECT_EXIT(attach(), ::testing::ExitedWithCode(0), "");
}

// Version 0x20FF ends the process only together with the real record size. With a size of 64 or 96
// the same version is let through, and 0x2100 itself is accepted.
INSTANTIATE_TEST_SUITE_P(
    Versions, LoadVersion,
    ::testing::Values(VersionCase{"too_old", "0x20FF", nullptr, true},
                      VersionCase{"minimum", "0x2100", nullptr, false},
                      VersionCase{"old_but_other_size", "0x20FF", "64", false},
                      VersionCase{"old_but_larger_record", "0x20FF", "96", false}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(VTable, StubSlotsAnswer38WhateverTheHandle) {
    HostHandle junk = {};
    const CanVtable &t = canVtableVxEth;
    for (CanStubFn f : {t.getOverlappedResult, t.sendT, t.writeT, t.getOverlappedResultT}) {
        EXPECT_EQ(f(nullptr, nullptr, nullptr, nullptr), VEXO_ENOSYS);
        // A zeroed handle gets the same answer as a null one: the stubs answer VEXO_ENOSYS, not
        // the VEXO_EBADFD that the real functions give for an invalid handle.
        EXPECT_EQ(f(&junk, &junk, nullptr, nullptr), VEXO_ENOSYS);
    }
    for (CanStubFn f : t.notImplemented)
        EXPECT_EQ(f(nullptr, nullptr, nullptr, nullptr), VEXO_ENOSYS);
    // Reading the table as an array of pointers checks its layout: slots 13 to 31 must hold one
    // and the same function.
    auto slots = reinterpret_cast<void *const *>(&t);
    for (int i = 13; i < 32; ++i)
        EXPECT_EQ(slots[i], slots[13]) << "slot " << i;
}

TEST(VTable, InvalidHandleIs77Everywhere) {
    HostHandle bad = {};
    // Null and a wrong magic number are both invalid. Each function must notice this before it
    // touches its other arguments, hence the check that n is still 1 at the end.
    bad.magic = 0x12345678;
    const CanVtable &t = canVtableVxEth;
    CanMsg m[1];
    CanMsgT mt[1];
    int32_t n = 1;
    CanStatus st;
    EXPECT_EQ(t.take(nullptr, m, &n), VEXO_EBADFD);
    EXPECT_EQ(t.read(&bad, m, &n, nullptr), VEXO_EBADFD);
    EXPECT_EQ(t.send(&bad, m, &n), VEXO_EBADFD);
    EXPECT_EQ(t.write(&bad, m, &n, nullptr), VEXO_EBADFD);
    EXPECT_EQ(t.status(&bad, &st), VEXO_EBADFD);
    EXPECT_EQ(t.ioctl(&bad, VEXO_IOCTL_RX_PENDING, &n), VEXO_EBADFD);
    EXPECT_EQ(t.takeT(&bad, mt, &n), VEXO_EBADFD);
    EXPECT_EQ(t.readT(&bad, mt, &n, nullptr), VEXO_EBADFD);
    EXPECT_EQ(t.close(&bad), VEXO_EBADFD);
    EXPECT_EQ(n, 1) << "count untouched";
}

// A gateway record as load makes it, with a few handles whose waits are
// set up as the open sets them, for the aborts and timers.
class Aborts : public ::testing::Test {
  protected:
    // Record 1 is used, so the gw member of each handle below has to be 1 as well.
    GwServer *gw = &canEthGwSvr[1];
    HostHandle hosts[3] = {};
    EthHandle eths[3] = {};
    // The slots are not adjacent, so a walk over the record's handles has to pass over empty ones.
    const int slots[3] = {3, 7, 9};

    void SetUp() override {
        initGatewayRecord(gw);
        for (int i = 0; i < 3; ++i) {
            hosts[i].magic = VEXO_HANDLE_MAGIC;
            // The links run both ways: the host handle leads to its EthHandle through priv, and
            // the record's slot leads back to the host handle.
            hosts[i].priv = &eths[i];
            eths[i].gw = 1;
            eths[i].slot = slots[i];
            initHandleWaits(&eths[i]);
            gw->handles[slots[i]] = &hosts[i];
        }
    }
    void TearDown() override {
        // Teardown goes in the reverse order of SetUp: what the handles own is released first,
        // then the record they belong to.
        for (EthHandle &e : eths)
            releaseHandleQueues(&e);
        releaseGatewayRecord(gw);
    }
};

TEST_F(Aborts, AbortSetsOnlyItsBitAndWakesTheWaiter) {
    EthHandle &e = eths[0];
    e.state = kReadBusy | kReaderWaits;
    std::atomic<bool> woke{false};
    std::thread reader([&] {
        vornMutexLock(&gw->lock);
        // The state is tested under the gateway's lock and again after each wake-up, so an abort
        // made before the wait began is not missed and a spurious wake-up does no harm.
        while (!(e.state & kRxAborted))
            vornCondWait(&e.rxCond, &gw->lock);
        woke = true;
        vornMutexUnlock(&gw->lock);
    });
    // The waiter may not be asleep yet: abort until it reports.
    for (int i = 0; i < 2000 && !woke; ++i) {
        EXPECT_EQ(abortReception(&hosts[0]), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    EXPECT_TRUE(woke);
    // The thread has been joined, so the state can be read without the lock.
    EXPECT_EQ(e.state, kReadBusy | kReaderWaits | kRxAborted) << "0x8000 is left alone";
    EXPECT_EQ(abortTransmission(&hosts[1]), 0);
    EXPECT_EQ(eths[1].state, kTxAborted);
    // A closed handle is refused and its state stays 0, though its slot in the record is still
    // filled.
    hosts[2].magic = VEXO_HANDLE_CLOSED;
    EXPECT_EQ(abortReception(&hosts[2]), VEXO_EBADFD);
    EXPECT_EQ(eths[2].state, 0u);
}

TEST_F(Aborts, AbortCanXfersAbortsEveryHandleBothWays) {
    hosts[1].magic = VEXO_HANDLE_CLOSED; // being closed: left alone
    abortCanXfers(gw, __LINE__, "test");
    EXPECT_EQ(eths[0].state, kTxAborted | kRxAborted);
    EXPECT_EQ(eths[1].state, 0u);
    EXPECT_EQ(eths[2].state, kTxAborted | kRxAborted);
}

// One call of a time-out callback: the state before it, and the state and result it must leave.
struct TimerCase {
    const char *name;
    bool rx;
    uint32_t stateBefore;
    uint32_t stateAfter;
    int32_t result; // expected rxResult / txResult
    bool early = false; // the expiry comes before the wait's deadline
};
class TimerCallbacks : public Aborts, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(TimerCallbacks, SetExactlyTheirBits) {
    const auto &c = GetParam();
    EthHandle &e = eths[0];
    e.state = c.stateBefore;
    e.txTimerArmed = 1;
    // A deadline of 0 has long passed, so the expiry counts; an early case puts the deadline 60
    // seconds ahead.
    uint64_t deadline = c.early ? nowNs() + 60000 * kMs : 0;
    e.rxDeadline = e.txDeadline = deadline;
    if (c.rx)
        canTimerRx(0, &hosts[0]);
    else
        canTimerTx(0, &hosts[0]);
    EXPECT_EQ(e.state, c.stateAfter);
    if (c.rx) {
        // The fired flag is set by any expiry that is not early, even with no reader waiting or
        // after an abort; the result changes only for a waiting reader.
        EXPECT_EQ(e.rxTimerFlags, c.early ? 0u : kRxTimerFired);
        EXPECT_EQ(e.rxResult, c.result);
    } else {
        EXPECT_EQ(e.txTimerArmed, c.early ? 1 : 0);
        EXPECT_EQ(e.txResult, c.result);
    }
}

// A time-out clears the waiting bit, keeps the busy bit and stores its result. Where nobody waits,
// or an abort bit is already set, state and result stay as they were.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimerCallbacks,
    ::testing::Values(
        TimerCase{"rx_waiting", true, kReadBusy | kReaderWaits, kReadBusy, VEXO_RX_TIMEOUT},
        TimerCase{"rx_not_waiting", true, 0, 0, 0},
        TimerCase{"rx_aborted", true, kReadBusy | kReaderWaits | kRxAborted,
                  kReadBusy | kReaderWaits | kRxAborted, 0},
        TimerCase{"tx_waiting", false, kWriteBusy | kWriterWaits, kWriteBusy, VEXO_TX_TIMEOUT},
        TimerCase{"tx_not_waiting", false, kWriteBusy, kWriteBusy, 0},
        TimerCase{"tx_aborted", false, kWriteBusy | kWriterWaits | kTxAborted,
                  kWriteBusy | kWriterWaits | kTxAborted, 0},
        // An earlier wait's expiry: the timer is left armed after a wait.
        TimerCase{"rx_before_deadline", true, kReadBusy | kReaderWaits, kReadBusy | kReaderWaits, 0,
                  true},
        TimerCase{"tx_before_deadline", false, kWriteBusy | kWriterWaits,
                  kWriteBusy | kWriterWaits, 0, true}),
    [](const auto &i) { return std::string(i.param.name); });

// Both callbacks can still be called with a handle that has been closed, and must then leave even
// a waiting state alone.
TEST_F(Aborts, TimerOnClosedHandleChangesNothing) {
    hosts[0].magic = VEXO_HANDLE_CLOSED;
    eths[0].state = kReadBusy | kReaderWaits;
    canTimerRx(0, &hosts[0]);
    canTimerTx(0, &hosts[0]);
    EXPECT_EQ(eths[0].state, kReadBusy | kReaderWaits);
    EXPECT_EQ(eths[0].rxTimerFlags, 0u);
}

} // namespace
