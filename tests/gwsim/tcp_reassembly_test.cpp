// TCP reassembly of captured connections: segments in order, sent again,
// overlapping, out of order, across the sequence number wrap, and missing;
// connections numbered as tshark numbers them.
#include "gwsim/tcp_reassembly.h"
#include "support/capture_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace gwsim::capture;
using vexo::test::Bytes;
using vexo::test::CaptureBuilder;

namespace {

constexpr uint64_t kT0 = 1766534400000000000ull;
constexpr size_t kLen = 300;

// The factor 7 is odd, so the values repeat only after 256 bytes: offset 0 holds 3, offset 100
// holds 191 (703 modulo 256). Bytes put 50 or 100 places off therefore fail the comparison.
Bytes pattern() {
    Bytes b(kLen);
    for (size_t i = 0; i < kLen; ++i) b[i] = uint8_t(i * 7 + 3);
    return b;
}

// A capture that does not parse is recorded as a failure with its error text, but the function
// still returns whatever can be reassembled from cf.
Connections read(const CaptureBuilder &b) {
    const Bytes file = b.file(CaptureBuilder::Format::PcapNanos);
    CaptureFile cf;
    std::string error;
    EXPECT_TRUE(readCapture(file.data(), file.size(), cf, &error)) << error;
    return reassemble(cf);
}

// A half-open range of stream offsets: {100, 200} is the 100 bytes 100 to 199.
struct Slice {
    uint64_t from, to;
};

struct Case {
    const char *name;
    std::vector<Slice> slices;  // the gateway's segments, in capture order, 1 ms apart
    bool fin = false;           // a FIN after the whole stream
    uint64_t readable;          // bytes in order
    // Counted in segments, not bytes: the retransmitted row repeats one segment of 100 bytes and
    // one of 200 and expects 2.
    uint64_t retransmitted, overlapping, outOfOrder;
    bool gap;
    // Stream offsets. resumesAt stays 0 when no data was captured behind the gap.
    uint64_t gapAt = 0, resumesAt = 0;
    uint32_t isn = 700000;
    bool syn = true;
};

class Reassembly : public ::testing::TestWithParam<Case> {};

TEST_P(Reassembly, TakesEveryByteOnceInOrderAndFindsGaps) {
    const Case c = GetParam();
    CaptureBuilder b;
    const int conn = b.connect(40001, 19227, kT0, c.syn, 1000, c.isn);
    // The whole stream is laid down first, so that slices can pick ranges from it in any order and
    // more than once.
    b.append(conn, true, pattern());
    std::vector<uint64_t> packetOf;  // capture number of each slice
    const uint64_t first = c.syn ? 4 : 1;
    for (size_t i = 0; i < c.slices.size(); ++i) {
        b.slice(conn, true, c.slices[i].from, size_t(c.slices[i].to - c.slices[i].from), kT0 + (i + 1) * 1000000);
        packetOf.push_back(first + i);
    }
    if (c.fin) b.fin(conn, true, kT0 + 900000000);
    const Connections conns = read(b);
    ASSERT_EQ(conns.streams.size(), 1u);
    // With a SYN the client's side is flow 0 and the gateway's flow 1. Without one the first
    // packet captured is the gateway's, which makes it flow 0; the port check below confirms the
    // choice.
    const Flow &f = conns.streams[0].flow[c.syn ? 1 : 0];
    EXPECT_EQ(f.from.port, 19227);
    EXPECT_EQ(f.bytes, c.readable);
    Bytes got;
    // Runs along the stream: a hole between chunks, or a byte delivered twice, makes the next
    // chunk's offset differ from it.
    uint64_t at = 0;
    for (const auto &ch : f.chunks) {
        EXPECT_EQ(ch.offset, at) << "chunks back to back";
        at += ch.bytes.size();
        got.insert(got.end(), ch.bytes.begin(), ch.bytes.end());
    }
    const Bytes want = pattern();
    EXPECT_EQ(got, Bytes(want.begin(), want.begin() + ptrdiff_t(c.readable)));
    EXPECT_EQ(f.retransmitted, c.retransmitted);
    EXPECT_EQ(f.overlapping, c.overlapping);
    EXPECT_EQ(f.outOfOrder, c.outOfOrder);
    EXPECT_EQ(f.gap.present, c.gap);
    if (c.gap) {
        EXPECT_EQ(f.gap.offset, c.gapAt);
        EXPECT_EQ(f.gap.resumesAt, c.resumesAt);
        // The cast keeps the sum in 32 bits, as sequence numbers wrap. With the default isn, a gap
        // at offset 100 has sequence number 700100.
        EXPECT_EQ(f.gap.seq, uint32_t(c.isn + c.gapAt));
        // The last packet whose bytes came before the gap.
        ASSERT_FALSE(f.chunks.empty());
        EXPECT_EQ(f.gap.afterPacket, f.chunks.back().packet);
        EXPECT_FALSE(f.fin) << "an end behind a gap was never read";
    } else {
        EXPECT_EQ(f.fin, c.fin);
    }
}

// In out_of_order_overlapping, 150 to 299 is held until 50 to 199 arrives; two ranges come twice,
// yet one overlap is counted. In gap_before_the_fin only the FIN at offset 300 reveals that bytes
// are missing. The wrap row's isn is 100 below 2^32, so its second hundred bytes start at sequence
// number 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reassembly,
    ::testing::Values(
        Case{"in_order", {{0, 100}, {100, 200}, {200, 300}}, true, 300, 0, 0, 0, false},
        Case{"retransmitted", {{0, 100}, {0, 100}, {100, 300}, {100, 300}}, true, 300, 2, 0, 0, false},
        Case{"overlapping", {{0, 150}, {100, 300}}, true, 300, 0, 1, 0, false},
        Case{"out_of_order", {{0, 100}, {200, 300}, {100, 200}}, true, 300, 0, 0, 1, false},
        Case{"out_of_order_overlapping", {{0, 100}, {150, 300}, {50, 200}}, true, 300, 0, 1, 1, false},
        Case{"held_segment_sent_again", {{0, 100}, {200, 300}, {200, 300}, {100, 200}}, true, 300, 1, 0, 1, false},
        Case{"two_held_filled_by_one", {{0, 50}, {250, 300}, {120, 250}, {50, 120}}, true, 300, 0, 0, 2, false},
        Case{"gap", {{0, 100}, {200, 300}}, true, 100, 0, 0, 1, true, 100, 200},
        Case{"gap_before_the_fin", {{0, 100}}, true, 100, 0, 0, 0, true, 100, 0},
        Case{"sequence_numbers_wrap", {{0, 100}, {200, 300}, {100, 200}}, true, 300, 0, 0, 1, false, 0, 0, 0xFFFFFF9Cu},
        Case{"no_syn_captured", {{0, 100}, {100, 300}}, false, 300, 0, 0, 0, false, 0, 0, 700000, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TcpStreams, NumberedInTheOrderOfTheirFirstPacketAndReopenedConnectionsAreNew) {
    CaptureBuilder b;
    const int a = b.connect(40001, 19227, kT0);
    const int other = b.connect(40002, 19227, kT0 + 10000);
    b.send(a, false, {1, 2, 3}, kT0 + 20000);
    b.send(other, false, {9}, kT0 + 30000);
    b.fin(a, false, kT0 + 40000);
    // With a FIN from both sides the first connection has ended, which ended() is checked for
    // below.
    b.fin(a, true, kT0 + 50000);
    // The same ports again, after the first connection ended.
    const int again = b.connect(40001, 19227, kT0 + 60000, true, 5000, 9000);
    b.send(again, true, {4, 5}, kT0 + 70000);
    b.reset(other, true, kT0 + 80000);
    b.send(other, false, {7, 7, 7}, kT0 + 90000);  // after the reset: not part of it

    const Connections conns = read(b);
    ASSERT_EQ(conns.streams.size(), 3u);
    EXPECT_EQ(conns.streams[0].flow[0].from.port, 40001);
    EXPECT_EQ(conns.streams[0].flow[0].bytes, 3u);
    EXPECT_TRUE(conns.streams[0].ended());
    EXPECT_EQ(conns.streams[1].flow[0].from.port, 40002);
    // Just the 9 sent before the reset; the three 7s after it do not count.
    EXPECT_EQ(conns.streams[1].flow[0].bytes, 1u);
    EXPECT_TRUE(conns.streams[1].flow[1].reset);
    EXPECT_EQ(conns.streams[2].flow[0].from.port, 40001);
    EXPECT_EQ(conns.streams[2].flow[1].bytes, 2u);
    // Two handshakes take packets 1 to 6, the two sends 7 and 8, the two FINs 9 and 10, so the new
    // SYN is packet 11.
    EXPECT_EQ(conns.streams[2].firstPacket, 11u);
    for (size_t i = 0; i < conns.streams.size(); ++i) EXPECT_EQ(conns.streams[i].index, i);
}

} // namespace
