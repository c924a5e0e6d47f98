// No byte waits unread. The gateway's frames for handle Q arrive in pieces
// that do not line up with the 36-byte messages, while every thread of the
// plug-in waits (the keep-alive is a minute away, so no other arrival
// rescues bytes left in the socket). After each piece the plug-in must have
// taken every byte off the socket, whoever was waiting at the time: Q's own
// blocked read, nobody, or another handle's read that waits, or ends by an
// abort or its time-out while the arrival is half in. In the end Q's reads
// (bounded by their time-out) get every frame, in order.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/can_api.h"
#include "support/pending.h"
#include "support/plugin_env.h"
#include "support/proc_stats.h"
#include "support/rx_frame.h"

using namespace vexo::test;

namespace {

constexpr uint16_t kIdQ = 0x2A1;
constexpr uint16_t kIdR = 0x2B2; // never on the bus
// Q's reads wait this long: one-byte pieces, each waited for until the
// plug-in has read it, take seconds on a loaded machine.
constexpr int64_t kReadTimeoutMs = 15000;
constexpr int64_t kOtherTimeoutMs = 300;

enum class Waiter {
    Q,             // Q's blocked read waits while the pieces arrive
    Nobody,        // no read waits; Q reads at the end
    Other,         // R's read waits throughout, with nothing for it
    OtherAborted,  // R's read is aborted (I/O control 9) after the first pieces
    OtherTimesOut, // R's read times out after the first pieces
    QOnceForLast,  // nobody waits for the first pieces (Q takes what they
                   // bring); Q's read of one message waits for the last,
                   // and Q reads no more until that piece is in
};

struct SplitCase {
    const char *name;
    int frames;                 // frames for Q in the stream
    std::vector<size_t> pieces; // the first pieces' sizes; the rest is one last piece
    Waiter waiter;
};

void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.name; }

std::vector<size_t> bytes(size_t n, size_t each) { return std::vector<size_t>(n, each); }

class StreamSplit : public PluginEnv, public ::testing::WithParamInterface<SplitCase> {
  protected:
    void SetUp() override {
        GatewaySetup s;
        s.keepAliveMs = 60000;
        bringUp({s});
    }

    // The connection's two ends: the simulator's port and the client's.
    void findConnection() {
        auto conns = sim().connections();
        ASSERT_EQ(conns.size(), 1u);
        conn_ = conns[0];
        auto st = sim().connection(conn_);
        ASSERT_TRUE(st);
        clientPort_ = uint16_t(std::stoul(st->peer.substr(st->peer.rfind(':') + 1)));
        out0_ = sim().counters().bytesOut;
    }

    // Sends a piece and waits until it left the simulator and the plug-in
    // read every byte of it off its socket.
    void sendPiece(const uint8_t *p, size_t n) {
        ASSERT_TRUE(sim().sendRaw(conn_, p, n));
        sent_ += n;
        bool read = eventually([&] {
            if (sim().counters().bytesOut < out0_ + sent_)
                return false;
            TcpQueues gw = tcpQueues(sim().port(), clientPort_);
            TcpQueues plugin = tcpQueues(clientPort_, sim().port());
            return gw.found && plugin.found && gw.tx == 0 && plugin.rx == 0;
        }, 10000ms); // generous: a loaded machine and the sanitizer trees are slow
        TcpQueues plugin = tcpQueues(clientPort_, sim().port());
        ASSERT_TRUE(read) << plugin.rx << " bytes wait unread in the plug-in's socket after "
                          << sent_ << " bytes were sent";
    }

    uint64_t conn_ = 0;
    uint16_t clientPort_ = 0;
    uint64_t out0_ = 0;
    size_t sent_ = 0;
};



TEST_P(StreamSplit, EveryFrameIsReadWhileEveryThreadWaits) {
    const SplitCase &c = GetParam();
    auto q = openHandle(1, 0, 16, 4096, 0, kReadTimeoutMs);
    ASSERT_EQ(enableIds(*q, kIdQ, kIdQ), 0);
    const bool other = c.waiter == Waiter::Other || c.waiter == Waiter::OtherAborted ||
                       c.waiter == Waiter::OtherTimesOut;
    std::unique_ptr<vexohost::Handle> r;
    if (other) {
        r = openHandle(1, 0, 16, 16, 0, c.waiter == Waiter::OtherTimesOut ? kOtherTimeoutMs : 0);
        ASSERT_EQ(enableIds(*r, kIdR, kIdR), 0);
    }
    ASSERT_NO_FATAL_FAILURE(findConnection());

    std::vector<CanMsg> got;
    std::unique_ptr<Pending> qReads, rRead;
    if (c.waiter == Waiter::Q) {
        qReads = std::make_unique<Pending>([&] { return readFrames(*q, c.frames, &got); });
        ASSERT_TRUE(readBusy(*q));
    }
    CanMsg rMsg{};
    if (other) {
        rRead = std::make_unique<Pending>([&] {
            int32_t n = 1;
            return r->read(&rMsg, &n);
        });
        ASSERT_TRUE(readBusy(*r));
    }
    AtExit endR{[&] {
        if (rRead && !rRead->done())
            r->ioctl(VEXO_IOCTL_ABORT_RX);
    }};

    const std::vector<uint8_t> stream = rxFrames(kIdQ, c.frames);
    size_t at = 0;
    for (size_t piece : c.pieces) {
        ASSERT_LE(at + piece, stream.size());
        ASSERT_NO_FATAL_FAILURE(sendPiece(stream.data() + at, piece));
        at += piece;
    }
    if (c.waiter == Waiter::OtherAborted) {
        ASSERT_EQ(r->ioctl(VEXO_IOCTL_ABORT_RX), 0);
        ASSERT_TRUE(rRead->wait(3000ms));
        EXPECT_EQ(rRead->result(), VEXO_EINTR);
    } else if (c.waiter == Waiter::OtherTimesOut) {
        ASSERT_TRUE(rRead->wait(3000ms));
        EXPECT_EQ(rRead->result(), VEXO_RX_TIMEOUT);
    }
    std::unique_ptr<Pending> qOnce;
    CanMsg first{};
    if (c.waiter == Waiter::QOnceForLast) {
        const size_t whole = at / 36;
        ASSERT_TRUE(eventually([&] {
            CanMsg m[64];
            int32_t n = 64;
            if (q->take(m, &n) == 0)
                got.insert(got.end(), m, m + n);
            return got.size() >= whole;
        }, 3000ms));
        qOnce = std::make_unique<Pending>([&] {
            int32_t n = 1;
            return q->read(&first, &n);
        });
        ASSERT_TRUE(readBusy(*q));
    }
    if (at < stream.size()) {
        ASSERT_NO_FATAL_FAILURE(sendPiece(stream.data() + at, stream.size() - at));
    }
    if (qOnce) {
        ASSERT_TRUE(qOnce->wait(3000ms));
        ASSERT_EQ(qOnce->result(), 0);
        got.push_back(first);
    }

    if (qReads) {
        ASSERT_TRUE(qReads->wait(std::chrono::milliseconds(kReadTimeoutMs + 3000)));
        EXPECT_EQ(qReads->result(), 0) << "Q got " << got.size() << " of " << c.frames;
    } else {
        EXPECT_EQ(readFrames(*q, c.frames, &got), 0) << "Q got " << got.size() << " of " << c.frames;
    }
    ASSERT_EQ(int(got.size()), c.frames);
    for (int k = 0; k < c.frames; ++k) {
        ASSERT_EQ(got[size_t(k)].id, kIdQ) << "frame " << k;
        ASSERT_EQ(got[size_t(k)].data[0] | got[size_t(k)].data[1] << 8, k) << "in order";
    }
    if (c.waiter == Waiter::Other) {
        EXPECT_FALSE(rRead->done()) << "R's read answered without a frame";
        ASSERT_EQ(r->ioctl(VEXO_IOCTL_ABORT_RX), 0);
        ASSERT_TRUE(rRead->wait(3000ms));
    }
}

// 1819 whole frames behind 35 bytes of a frame: the read-ahead (64 KiB)
// ends up a few bytes short of its end, with a message cut across it, when
// the last piece comes.
constexpr int kNearEndFrames = 1860;
constexpr size_t kNearEndLead = 35 + 36 * 1819;

INSTANTIATE_TEST_SUITE_P(
    Table, StreamSplit,
    ::testing::Values(
        SplitCase{"one_byte_pieces", 3, bytes(108, 1), Waiter::Q},
        SplitCase{"one_byte_pieces_nobody_waits", 3, bytes(108, 1), Waiter::Nobody},
        SplitCase{"35_then_37", 40, {35, 37}, Waiter::Q},
        SplitCase{"35_then_37_nobody_waits", 40, {35, 37}, Waiter::Nobody},
        SplitCase{"a_frame_and_a_half_then_the_rest", 40, {54}, Waiter::Q},
        SplitCase{"many_frames_in_one_write", 40, {}, Waiter::Q},
        SplitCase{"more_than_the_read_ahead_in_one_write", 2000, {}, Waiter::Q},
        SplitCase{"read_ahead_near_its_end", kNearEndFrames, {kNearEndLead}, Waiter::Q},
        SplitCase{"reader_leaves_with_its_frame_near_read_ahead_end", kNearEndFrames,
                  {kNearEndLead}, Waiter::QOnceForLast},
        SplitCase{"reader_leaves_with_its_frame_mid_arrival", 40, {35}, Waiter::QOnceForLast},
        SplitCase{"read_ahead_near_its_end_other_waits", kNearEndFrames, {kNearEndLead},
                  Waiter::Other},
        SplitCase{"other_handle_waits", 40, {18, 36, 71}, Waiter::Other},
        SplitCase{"other_read_aborted_mid_arrival", 40, {54}, Waiter::OtherAborted},
        SplitCase{"other_read_times_out_mid_arrival", 40, {54}, Waiter::OtherTimesOut},
        SplitCase{"other_read_aborted_near_read_ahead_end", kNearEndFrames, {kNearEndLead},
                  Waiter::OtherAborted}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
