// The whole API as an application uses it: two gateways, three handles, a
// second client on one bus, traffic both ways, status and baud rate, a drop
// and reconnection, and the conversation on the wire checked afterwards.
#include <cstring>

#include "gwsim/raw_client.h"
#include "api/can_api.h"
#include "support/plugin_env.h"

using namespace vexo::test;
using Bytes = std::vector<uint8_t>;

namespace {

uint16_t be16(const Bytes &b, size_t at) { return uint16_t(b.at(at) << 8 | b.at(at + 1)); }
uint32_t be32(const Bytes &b, size_t at) { return uint32_t(be16(b, at)) << 16 | be16(b, at + 2); }

void putBe16(Bytes &b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
void putBe32(Bytes &b, size_t at, uint32_t v) {
    putBe16(b, at, uint16_t(v >> 16));
    putBe16(b, at + 2, uint16_t(v));
}

// The second client on the bus speaks the protocol by hand.
class BusClient {
  public:
    explicit BusClient(uint16_t port) { EXPECT_TRUE(c_.connect("127.0.0.1", port)); }
    uint32_t command(uint32_t code, const Bytes &payload) {
        Bytes m(24 + payload.size(), 0);
        putBe32(m, 0, 0x4345434D);
        putBe32(m, 4, ++id_);
        putBe32(m, 8, code);
        putBe32(m, 16, uint32_t(payload.size()));
        std::copy(payload.begin(), payload.end(), m.begin() + 24);
        EXPECT_TRUE(c_.send(m));
        for (;;) {
            Bytes r = c_.recvMessage(2000ms);
            if (r.empty())
                return 0xFFFFFFFF;
            if (r.size() >= 24 && be32(r, 0) == 0x4345434D && be32(r, 4) == id_) {
                if (code == 5)
                    tag_ = be32(r, 24);
                return be32(r, 20);
            }
            frames_.push_back(r);
        }
    }
    void transmit(uint16_t id, Bytes data) {
        Bytes f(36, 0);
        putBe32(f, 0, 0x4354584D);
        putBe32(f, 4, id);
        putBe16(f, 10, id);
        putBe16(f, 12, uint16_t(data.size()));
        std::copy(data.begin(), data.end(), f.begin() + 14);
        putBe16(f, 22, uint16_t(tag_ << 10));
        EXPECT_TRUE(c_.send(f));
    }
    // The next "CRXM" frame of the given kind.
    Bytes nextFrame(uint8_t kind) {
        for (size_t i = 0; i < frames_.size(); ++i)
            if (frames_[i][8] == kind) {
                Bytes f = frames_[i];
                frames_.erase(frames_.begin() + long(i));
                return f;
            }
        for (;;) {
            Bytes r = c_.recvMessage(2000ms);
            if (r.empty() || (r.size() == 36 && r[8] == kind))
                return r;
        }
    }

  private:
    gwsim::RawClient c_;
    uint32_t id_ = 0;
    uint32_t tag_ = 0;
    std::vector<Bytes> frames_;
};

class EndToEnd : public PluginEnv {};

CanMsg msg(uint32_t id, Bytes data) {
    CanMsg m = {};
    m.id = id;
    m.len = uint8_t(data.size());
    std::copy(data.begin(), data.end(), m.data);
    return m;
}

// Reads until n messages arrived or the time-out passed.
std::vector<CanMsgT> readN(vexohost::Handle &h, int n) {
    std::vector<CanMsgT> got;
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (int(got.size()) < n && std::chrono::steady_clock::now() < deadline) {
        CanMsgT m[8];
        int32_t count = 8;
        int r = h.readT(m, &count);
        EXPECT_TRUE(r == 0 || r == VEXO_RX_TIMEOUT) << vexohost::describeResult(r);
        got.insert(got.end(), m, m + count);
    }
    return got;
}

TEST_F(EndToEnd, ApplicationSession) {
    GatewaySetup a, b;
    a.net = 1;
    b.net = 2;
    bringUp({a, b});
    auto h1 = openHandle(1, 0, 64, 64, 2000, 500);
    auto h2 = openHandle(1, 0, 64, 64, 2000, 500);
    auto h3 = openHandle(2, 0, 64, 64, 2000, 500);
    ASSERT_EQ(enableIds(*h1, 0x100, 0x10F), 0);
    ASSERT_EQ(enableIds(*h2, 0x105, 0x105), 0);
    ASSERT_EQ(enableIds(*h3, 0x20000000, 0x20000000), 0);

    BusClient other(sim(0).port());
    ASSERT_EQ(other.command(5, {0, 0, 0, 0}), 0u);
    ASSERT_EQ(other.command(7, {0, 0, 1, 0x05}), 0u);

    // h1 writes 0x105: confirmed, echoed locally to h2, seen by the other client.
    CanMsg out = msg(0x105, {0xDE, 0xAD});
    int32_t n = 1;
    ASSERT_EQ(h1->write(&out, &n), 0);
    EXPECT_EQ(n, 1);
    auto local = readN(*h2, 1);
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0].id, 0x105u);
    EXPECT_EQ(local[0].len, 2);
    EXPECT_EQ(local[0].data[1], 0xAD);
    Bytes foreign = other.nextFrame(5);
    ASSERT_EQ(foreign.size(), 36u);
    EXPECT_EQ(be16(foreign, 10), 0x105);
    EXPECT_EQ(foreign[15], 0xAD);

    // The other client transmits 0x105: both listening handles receive it.
    other.transmit(0x105, {1, 2, 3});
    for (auto *h : {h1.get(), h2.get()}) {
        auto got = readN(*h, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].id, 0x105u);
        EXPECT_EQ(got[0].len, 3);
        EXPECT_EQ(got[0].data[2], 3);
    }

    // 29-bit traffic on the second gateway.
    gwsim::Frame ext;
    ext.id = 0x3ABCDEF0;
    ext.len = 8;
    ext.data = {1, 2, 3, 4, 5, 6, 7, 8};
    sim(1).inject(ext);
    auto got = readN(*h3, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 0x3ABCDEF0u);
    CanMsg ext29 = msg(0x21234567, {9});
    n = 1;
    ASSERT_EQ(h3->write(&ext29, &n), 0);

    // Status and baud rate.
    CanStatus st;
    ASSERT_EQ(h3->status(&st), 0);
    EXPECT_EQ(st.pluginVersion, 0x2402);
    uint32_t baud = 4;
    ASSERT_EQ(h1->ioctl(VEXO_IOCTL_SET_BAUD, &baud), 0);
    uint32_t readBack = 0;
    ASSERT_EQ(h2->ioctl(VEXO_IOCTL_GET_BAUD, &readBack), 0);
    EXPECT_EQ(readBack, 4u);

    // A drop: the plug-in reconnects and the handles work again.
    size_t beforeDrop = sim(0).messageCount();
    sim(0).closeAll();
    ASSERT_TRUE(sim(0).waitAccepted(3, 3000ms)); // the bus client was the second
    CanMsg probe[1];
    int32_t cnt = 1;
    ASSERT_TRUE(eventually([&] { return h1->take(probe, &cnt) == 0; }, 3000ms));
    BusClient again(sim(0).port());
    ASSERT_EQ(again.command(5, {0, 0, 0, 0}), 0u);
    ASSERT_EQ(again.command(7, {0, 0, 1, 0x05}), 0u);
    out = msg(0x105, {7});
    n = 1;
    ASSERT_EQ(h2->write(&out, &n), 0);
    EXPECT_EQ(again.nextFrame(5).at(14), 7);

    // The reconnection's conversation: handshake, baud restore only if lost,
    // one replay per enabled entry.
    std::vector<uint32_t> codes;
    for (auto &m : commands(0, beforeDrop))
        if (m.conn != 0)
            codes.push_back(m.code);
    auto plugin = sim(0).messages(beforeDrop);
    std::vector<uint32_t> pluginCodes;
    uint64_t pluginConn = 0;
    for (auto &m : plugin)
        if (!m.isFrame && m.code == 4)
            pluginConn = m.conn;
    for (auto &m : plugin)
        if (!m.isFrame && m.conn == pluginConn)
            pluginCodes.push_back(m.code);
    std::vector<uint32_t> expected = {4, 5, 12, 3};
    for (int i = 0; i < 16; ++i)
        expected.push_back(7); // 0x100..0x10F, 0x105 listed once
    ASSERT_GE(pluginCodes.size(), expected.size());
    EXPECT_EQ(std::vector<uint32_t>(pluginCodes.begin(), pluginCodes.begin() + long(expected.size())),
              expected);

    EXPECT_EQ(h1->close(), 0);
    EXPECT_EQ(h2->close(), 0);
    EXPECT_EQ(h3->close(), 0);
    EXPECT_TRUE(eventually([] { return countThreads("rxThrd") == 0; }, 3000ms));
}

TEST_F(EndToEnd, UnloadWithHandlesOpenDoesNotCrash) {
    bringUp({GatewaySetup{}});
    auto h = openHandle(1);
    ASSERT_EQ(enableIds(*h, 1, 1), 0);
    std::atomic<int> readResult{-1000};
    std::thread reader([&] {
        CanMsg m[1];
        int32_t count = 1;
        readResult = h->read(m, &count);
    });
    ASSERT_TRUE(eventually([&] { return countThreads("rxThrd") == 1; }, 1s));
    std::this_thread::sleep_for(50ms);
    host.unload(vexohost::Host::OpenHandles::Abandon);
    reader.join();
    EXPECT_EQ(readResult.load(), VEXO_EINTR) << "the unload aborts a blocked read";
    // The unload has waited for each thread's last act; the kernel lets the
    // thread go a moment later.
    EXPECT_TRUE(eventually([] {
        return countThreads("rxThrd") + countThreads("txThrd") + countThreads("kpAlvThrd") == 0;
    }, 2000ms)) << "a gateway thread outlived the unload";
}

} // namespace
