// The registry as the plug-in sees it through the three C functions.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "vexohost/host.h"

using vexohost::GatewayConfig;
using vexohost::Registry;

namespace {

// Output values of one getPeerDataFromRegistry call, pre-filled with a
// pattern so that a value the registry forgot to write shows up.
struct PeerData {
    int32_t net = 0x5A5A5A5A;
    // At 300 bytes this is longer than the largest hostSize in the host table, 256, which leaves
    // 44 bytes behind the limit to show an overrun.
    char host[300];
    uint16_t port = 0x5A5A;
    uint32_t cmd = 0x5A5A5A5A, connect = 0x5A5A5A5A, link = 0x5A5A5A5A,
             keepAlive = 0x5A5A5A5A, noDelay = 0x5A5A5A5A;
    int result = -12345;

    // The fill holds no NUL, so host is a C string only once the call under test has terminated
    // it.
    PeerData() { std::memset(host, 'Z', sizeof host); }
};

// hostSize is only what the registry is told; the buffer stays 300 bytes, so callers must not pass
// more. The result is stored, not checked, because one test expects it to be nonzero.
PeerData readPeer(void *reg, uint32_t index, int hostSize = vexohost::kHostFieldSize) {
    PeerData d;
    d.result = getPeerDataFromRegistry(reg, index, &d.net, d.host, hostSize, &d.port,
                                       &d.cmd, &d.connect, &d.link, &d.keepAlive,
                                       &d.noDelay);
    return d;
}

class RegistryTest : public ::testing::Test {
protected:
    // Entries and counters are reached through static Registry calls and outlive a test, while the
    // tests compare absolute counts. Each one therefore has to start from a reset registry.
    void SetUp() override { Registry::reset(); }
    void TearDown() override { Registry::reset(); }

    // The caller owns the session and has to close it, or openSessions() stays above zero. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    void *openRegistry() {
        void *reg = nullptr;
        EXPECT_EQ(openRegistryCanIfEther(&reg), 0);
        EXPECT_NE(reg, nullptr);
        return reg;
    }
};

TEST_F(RegistryTest, ReportsEveryValueInItsOwnParameter) {
    // Distinct values, so that two swapped parameters (link parameter and
    // keep-alive come in the opposite order of the record) are caught.
    GatewayConfig c{.net = 0x12345678, .host = "gw.example.test", .port = 0xBEEF,
                    .cmdTimeoutMs = 111, .connectTimeoutMs = 222, .linkParam = 333,
                    .keepAliveMs = 444, .noDelay = 0, .threads = {}, .timer = {}};
    ASSERT_TRUE(Registry::set(7, c));

    void *reg = openRegistry();
    PeerData d = readPeer(reg, 7);
    EXPECT_EQ(closeRegistryCanIfEther(reg), 0);

    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.net, 0x12345678);
    EXPECT_STREQ(d.host, "gw.example.test");
    EXPECT_EQ(d.port, 0xBEEF);
    EXPECT_EQ(d.cmd, 111u);
    EXPECT_EQ(d.connect, 222u);
    EXPECT_EQ(d.link, 333u);
    EXPECT_EQ(d.keepAlive, 444u);
    EXPECT_EQ(d.noDelay, 0u);
}

TEST_F(RegistryTest, DefaultsOfAnEntry) {
    // Only net, host and port are set. The five values checked below come from the defaults of
    // GatewayConfig, so changing a default there means changing it here.
    GatewayConfig c;
    c.net = 3;
    c.host = "127.0.0.1";
    c.port = 5000;
    ASSERT_TRUE(Registry::set(0, c));
    void *reg = openRegistry();
    PeerData d = readPeer(reg, 0);
    closeRegistryCanIfEther(reg);
    EXPECT_EQ(d.cmd, 1000u);
    EXPECT_EQ(d.connect, 2000u);
    EXPECT_EQ(d.link, 0u);
    EXPECT_EQ(d.keepAlive, 5000u);
    EXPECT_EQ(d.noDelay, 1u);
}

TEST_F(RegistryTest, IndexWithoutGatewayReportsNetZeroAndZeros) {
    GatewayConfig c;
    c.net = 1;
    c.host = "h";
    c.port = 1;
    Registry::set(0, c);
    void *reg = openRegistry();
    // 1 and 19 lie inside the table but have no entry; 20 and 0xFFFFFFFF lie outside it. All four
    // must read alike, yet only the last two count as out of range, hence the 2 at the end.
    for (uint32_t index : {1u, 19u, 20u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(index);
        PeerData d = readPeer(reg, index);
        EXPECT_EQ(d.net, 0);
        EXPECT_EQ(d.host[0], '\0');
        EXPECT_EQ(d.port, 0);
        EXPECT_EQ(d.cmd, 0u);
        EXPECT_EQ(d.connect, 0u);
        EXPECT_EQ(d.link, 0u);
        EXPECT_EQ(d.keepAlive, 0u);
        EXPECT_EQ(d.noDelay, 0u);
    }
    closeRegistryCanIfEther(reg);
    EXPECT_EQ(Registry::stats().outOfRangeReads, 2u);
}

TEST_F(RegistryTest, ClearedEntryIsUnconfiguredAgain) {
    GatewayConfig c;
    c.net = 9;
    c.host = "h";
    c.port = 1;
    Registry::set(4, c);
    // A second, identical entry shows that clearing index 4 leaves its neighbour alone.
    Registry::set(5, c);
    ASSERT_TRUE(Registry::clear(4));
    EXPECT_FALSE(Registry::get(4).has_value());
    ASSERT_TRUE(Registry::get(5).has_value());
    void *reg = openRegistry();
    EXPECT_EQ(readPeer(reg, 4).net, 0);
    EXPECT_EQ(readPeer(reg, 5).net, 9);
    // The handle is still open here, so the next read shows that a session sees later changes to
    // the table and not a snapshot taken at open.
    Registry::clearAll();
    EXPECT_EQ(readPeer(reg, 5).net, 0);
    closeRegistryCanIfEther(reg);
}

TEST_F(RegistryTest, IndexBeyondTableIsRefused) {
    EXPECT_FALSE(Registry::set(vexohost::kRegistrySize, GatewayConfig{}));
    EXPECT_FALSE(Registry::clear(vexohost::kRegistrySize));
    EXPECT_FALSE(Registry::get(vexohost::kRegistrySize).has_value());
}

// The NUL is written only when hostLength is below hostSize. For {5, 3, 3, false} the host "abcde"
// arrives as "abc", and byte 3 must still hold the fill.
struct HostCase {
    size_t hostLength;
    int hostSize;
    size_t bytesWritten;  // of the host, before any NUL
    bool terminated;      // a NUL follows them
};

class RegistryHostTest : public RegistryTest,
                         public ::testing::WithParamInterface<HostCase> {};

TEST_P(RegistryHostTest, CopiesAtMostHostSizeBytes) {
    const HostCase &p = GetParam();
    std::string host;
    // The letters cycle through a to z, so a copy from the wrong offset is noticed and no host
    // byte can be mistaken for the 'Z' fill.
    for (size_t i = 0; i < p.hostLength; ++i)
        host += char('a' + i % 26);
    GatewayConfig c;
    c.net = 1;
    c.host = host;
    c.port = 1;
    Registry::set(2, c);

    void *reg = openRegistry();
    PeerData d = readPeer(reg, 2, p.hostSize);
    closeRegistryCanIfEther(reg);

    // Compared by length, since a host that fills the buffer has no NUL to stop a string
    // comparison.
    EXPECT_EQ(std::memcmp(d.host, host.data(), p.bytesWritten), 0);
    size_t end = p.bytesWritten;
    if (p.terminated) {
        EXPECT_EQ(d.host[end], '\0');
        ++end;
    }
    // Nothing beyond: neither past the string nor past hostSize.
    for (size_t i = end; i < sizeof d.host; ++i)
        ASSERT_EQ(d.host[i], 'Z') << "byte " << i << " written";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RegistryHostTest,
    ::testing::Values(HostCase{9, 256, 9, true},      // the usual case
                      HostCase{255, 256, 255, true},  // the longest that fits
                      HostCase{256, 256, 256, false}, // fills the buffer, no NUL
                      HostCase{290, 256, 256, false}, // longer: cut at the size
                      HostCase{5, 3, 3, false}, HostCase{0, 1, 0, true},
                      HostCase{4, 0, 0, false},       // no room: nothing written
                      HostCase{4, -1, 0, false}));

TEST_F(RegistryTest, OpenCanBeMadeToFail) {
    Registry::setOpenFails(true);
    // Starts out non-null, so finding nullptr afterwards proves that the failing open wrote it.
    void *reg = &reg;
    EXPECT_NE(openRegistryCanIfEther(&reg), 0);
    EXPECT_EQ(reg, nullptr);
    EXPECT_EQ(Registry::stats().failedOpens, 1u);

    Registry::setOpenFails(false);
    reg = openRegistry();
    EXPECT_EQ(closeRegistryCanIfEther(reg), 0);
    auto st = Registry::stats();
    // The failed attempt counts as an open too: two opens, less one failure and one close, leave
    // no session.
    EXPECT_EQ(st.opens, 2u);
    EXPECT_EQ(st.openSessions(), 0);
}

TEST_F(RegistryTest, ForeignHandleIsRefusedAndReportsNothingConfigured) {
    GatewayConfig c;
    c.net = 5;
    c.host = "h";
    c.port = 1;
    Registry::set(0, c);
    // Only the address matters: it is a valid pointer that no open call handed out.
    int foreign;
    PeerData d = readPeer(&foreign, 0);
    EXPECT_NE(d.result, 0);
    EXPECT_EQ(d.net, 0);
    EXPECT_NE(closeRegistryCanIfEther(nullptr), 0);
    auto st = Registry::stats();
    // The refused read and the refused close make two. Neither may show up in the regular read and
    // close counters.
    EXPECT_EQ(st.badCalls, 2u);
    EXPECT_EQ(st.reads[0], 0u);
    EXPECT_EQ(st.closes, 0u);
}

TEST_F(RegistryTest, CountsOpensReadsAndCloses) {
    void *reg = openRegistry();
    // No entry is configured in this test; reads are counted per index all the same.
    readPeer(reg, 3);
    readPeer(reg, 3);
    readPeer(reg, 11);
    EXPECT_EQ(Registry::stats().openSessions(), 1);
    closeRegistryCanIfEther(reg);
    auto st = Registry::stats();
    EXPECT_EQ(st.opens, 1u);
    EXPECT_EQ(st.closes, 1u);
    EXPECT_EQ(st.reads[3], 2u);
    EXPECT_EQ(st.reads[11], 1u);
    EXPECT_EQ(st.totalReads(), 3u);
    EXPECT_EQ(Registry::reads(3), 2u);
    Registry::resetStats();
    EXPECT_EQ(Registry::stats().totalReads(), 0u);
}

TEST_F(RegistryTest, ConcurrentReadersSeeWholeEntries) {
    // Writers replace the entry with versions whose every field carries the
    // version number; a reader must never see two versions mixed.
    auto version = [](uint32_t v) {
        GatewayConfig c{.net = int32_t(v), .host = std::to_string(v), .port = uint16_t(v),
                        .cmdTimeoutMs = v, .connectTimeoutMs = v, .linkParam = v,
                        .keepAliveMs = v, .noDelay = v, .threads = {}, .timer = {}};
        return c;
    };
    Registry::set(1, version(1));
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    std::atomic<int> torn{0};
    threads.emplace_back([&] {
        for (uint32_t v = 2; v < kRounds; ++v)
            Registry::set(1, version(v));
    });
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                void *reg = nullptr;
                if (openRegistryCanIfEther(&reg) != 0) {
                    ++torn;
                    continue;
                }
                PeerData d = readPeer(reg, 1);
                closeRegistryCanIfEther(reg);
                uint32_t v = uint32_t(d.net);
                if (d.host != std::to_string(v) || d.port != uint16_t(v) || d.cmd != v ||
                    d.connect != v || d.link != v || d.keepAlive != v || d.noDelay != v)
                    ++torn;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    auto st = Registry::stats();
    EXPECT_EQ(st.reads[1], 3u * kRounds);
    EXPECT_EQ(st.openSessions(), 0);
}

} // namespace
