// Capture files read back by the replay's reader: every format and link
// layer that capture tools write gives the same packets, times and
// reassembled bytes; damaged files are refused with where they break.
#include "gwsim/capture_reader.h"
#include "gwsim/tcp_reassembly.h"
#include "support/capture_builder.h"
#include "support/cmd_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace gwsim::capture;
using vexo::test::Bytes;
using vexo::test::CaptureBuilder;

namespace {

using Format = CaptureBuilder::Format;
using Link = CaptureBuilder::Link;

// The last three digits, 789, are lost in a format with microseconds, which makes the two kinds of
// time stamp tell apart.
constexpr uint64_t kT0 = 1766534400123456789ull;  // ns since the epoch, odd on purpose

struct Layout {
    const char *name;
    Format format;
    Link link;
    bool ipv6;
};

class CaptureFormats : public ::testing::TestWithParam<Layout> {};

// Writes one and the same conversation in the layout under test and expects the same result from
// each, apart from the format's name, the address family and the precision of the times.
TEST_P(CaptureFormats, SamePacketsTimesAndBytes) {
    const Layout l = GetParam();
    CaptureBuilder b(l.link, l.ipv6);
    const int c = b.connect(40001, 19227, kT0);
    const Bytes req = vexo::test::cmdRequest(0x80000001u, 4, Bytes(38, 0));
    const Bytes rep = vexo::test::reply(0x80000001u, 4, 0, Bytes(38, 0x11));
    const Bytes frame = vexo::test::rxFrame(0x123, 2, {0xAB, 0xCD}, 777);
    b.send(c, false, req, kT0 + 100000);
    b.send(c, true, rep, kT0 + 200001);
    b.send(c, true, frame, kT0 + 300999);
    // A datagram amid the connection: it has to be counted as a packet of the file but must not
    // end up in the stream.
    b.udp(kT0 + 301000, {1, 2, 3});
    b.fin(c, true, kT0 + 400000);
    b.fin(c, false, kT0 + 400500);
    const Bytes file = b.file(l.format);

    CaptureFile cf;
    std::string error;
    ASSERT_TRUE(readCapture(file.data(), file.size(), cf, &error)) << error;
    const bool ng = l.format == Format::Pcapng || l.format == Format::PcapngSwapped;
    EXPECT_EQ(cf.format, ng ? "pcapng" : "pcap");
    ASSERT_EQ(cf.packets.size(), 9u);  // 3 handshake, 3 data, 1 UDP, 2 FINs
    EXPECT_EQ(cf.packets.front().number, 1u);
    EXPECT_EQ(cf.packets.back().number, 9u);
    // Microsecond formats keep the microseconds; the others every nanosecond.
    const bool micros = l.format == Format::PcapMicros || l.format == Format::PcapSwapped;
    // Index 5 is the gateway's frame, after three handshake packets, the request and the reply.
    // Its time ends in 757788 ns; a microsecond format cuts this to 757000 and does not round it
    // up.
    EXPECT_EQ(cf.packets[5].timeNs, micros ? (kT0 + 300999) / 1000 * 1000 : kT0 + 300999);

    const Connections conns = reassemble(cf);
    EXPECT_EQ(conns.otherPackets, 1u) << "the UDP datagram";
    EXPECT_EQ(conns.malformedPackets, 0u);
    ASSERT_EQ(conns.streams.size(), 1u);
    const Stream &s = conns.streams[0];
    EXPECT_EQ(s.connector, 0) << "the SYN's sender";
    EXPECT_EQ(s.flow[0].from.port, 40001);
    EXPECT_EQ(s.flow[0].from.family, l.ipv6 ? 6 : 4);
    EXPECT_EQ(endpointText(s.flow[1].from), l.ipv6 ? "[fd00::1]:19227" : "10.77.0.1:19227");
    Bytes client, gateway;
    // The chunks are joined before comparing, so the test fixes the order and content of the bytes
    // but not where one chunk ends.
    for (const auto &ch : s.flow[0].chunks) client.insert(client.end(), ch.bytes.begin(), ch.bytes.end());
    for (const auto &ch : s.flow[1].chunks) gateway.insert(gateway.end(), ch.bytes.begin(), ch.bytes.end());
    EXPECT_EQ(client, req);
    Bytes both = rep;
    both.insert(both.end(), frame.begin(), frame.end());
    EXPECT_EQ(gateway, both);
    EXPECT_TRUE(s.flow[0].fin && s.flow[1].fin);
    EXPECT_FALSE(s.flow[0].gap.present || s.flow[1].gap.present);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CaptureFormats,
    ::testing::Values(Layout{"pcap_us_ethernet", Format::PcapMicros, Link::Ethernet, false},
                      Layout{"pcap_ns_ethernet", Format::PcapNanos, Link::Ethernet, false},
                      Layout{"pcap_bigendian_cooked", Format::PcapSwapped, Link::CookedV1, false},
                      Layout{"pcapng_cooked_v2", Format::Pcapng, Link::CookedV2, false},
                      Layout{"pcapng_bigendian_vlan", Format::PcapngSwapped, Link::EthernetVlan, false},
                      Layout{"pcap_raw_ip", Format::PcapMicros, Link::RawIp, false},
                      Layout{"pcap_loopback", Format::PcapNanos, Link::Loopback, false},
                      Layout{"pcapng_nflog", Format::Pcapng, Link::Nflog, false},
                      Layout{"pcapng_ipv6", Format::Pcapng, Link::Ethernet, true},
                      Layout{"pcap_ipv6_nflog", Format::PcapMicros, Link::Nflog, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A damaged file: the bytes, and what the error must say.
struct Damage {
    // The text only has to occur somewhere in the error message, so the wording around it can
    // change without breaking the test.
    const char *name;
    Bytes bytes;
    const char *says;
};

// Three handshake packets and one with data, which is why a cut at the end of the file is reported
// for packet 4.
Bytes smallCapture(Format f) {
    CaptureBuilder b;
    const int c = b.connect(40001, 19227, kT0);
    b.send(c, false, vexo::test::cmdRequest(1, 6, {0xAF, 0xFE, 0xBA, 0xFF}), kT0 + 1000);
    return b.file(f);
}

// Works on its own copy, so the caller's capture stays whole for the next case. The number of
// bytes to drop must not exceed the size.
Bytes cut(Bytes b, size_t drop) {
    b.resize(b.size() - drop);
    return b;
}

// Overwrites bytes in a copy without moving any, so all later offsets stay valid. The patch has to
// fit inside the file.
Bytes patched(Bytes b, size_t at, std::initializer_list<uint8_t> v) {
    std::copy(v.begin(), v.end(), b.begin() + ptrdiff_t(at));
    return b;
}

TEST(CaptureFiles, DamagedFilesAreRefusedWithWhereTheyBreak) {
    // The pcap offsets add up from a 24-byte file header and 16-byte record headers with the
    // captured length at offset 8: FF FF FF 7F there reads as 2147483647. In pcapng, 28 + 12 is
    // the closing length of the 16-byte name block, which becomes 17, and 76 + 8 is the packet's
    // interface number.
    const Bytes pcap = smallCapture(Format::PcapMicros);
    const Bytes ng = smallCapture(Format::Pcapng);
    // Section header 28, name block 16, interface 32: the first packet block starts at 76.
    const std::vector<Damage> cases = {
        {"empty", {}, "empty file"},
        {"three bytes", {0xD4, 0xC3, 0xB2}, "truncated file: 3 bytes"},
        {"text", {'G', 'E', 'T', ' ', '/'}, "not a pcap or pcapng file (it starts with 47 45 54 20)"},
        {"pcap header cut", Bytes(pcap.begin(), pcap.begin() + 20), "a pcap header takes 24"},
        {"record header cut", Bytes(pcap.begin(), pcap.begin() + 24 + 10), "packet 1 at byte 24 has 10 bytes of its 16-byte record header"},
        {"last packet cut", cut(pcap, 5), "truncated file: packet 4"},
        {"absurd length", patched(pcap, 24 + 8, {0xFF, 0xFF, 0xFF, 0x7F}), "packet 1 at byte 24 claims 2147483647 bytes"},
        {"pcapng block cut", cut(ng, 9), "truncated file: block"},
        {"pcapng lengths differ", patched(ng, 28 + 12, {0x11}), "its two length fields differ"},
        {"pcapng bad byte order", patched(ng, 8, {0, 0, 0, 0}), "byte-order mark 00 00 00 00"},
        {"pcapng undeclared interface", patched(ng, 76 + 8, {5}), "names interface 5"},
        {"pcapng without section header", patched(ng, 0, {1, 0, 0, 0}), "not a pcap or pcapng file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CaptureFile out;
        std::string error;
        // Not fatal, so one wrong message does not hide the cases after it. For the empty file the
        // size is 0 and the data pointer may be null.
        EXPECT_FALSE(readCapture(c.bytes.data(), c.bytes.size(), out, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST(CaptureFiles, HeadersTheCaptureCutShortAreCountedNotRead) {
    CaptureBuilder b;
    const int c = b.connect(40001, 19227, kT0);
    b.send(c, false, vexo::test::cmdRequest(1, 6, {0xAF, 0xFE, 0xBA, 0xFF}), kT0 + 1000);
    Bytes file = b.file(Format::PcapMicros);
    // The last packet's record says 20 bytes: Ethernet and 6 bytes of IPv4.
    size_t off = 24;
    size_t last = 0;
    // Steps from record to record by 16 header bytes plus the captured length; afterwards last is
    // the start of the final record. The copy with memcpy avoids a misaligned read.
    while (off < file.size()) {
        last = off;
        uint32_t incl;
        std::memcpy(&incl, file.data() + off + 8, 4);
        off += 16 + incl;
    }
    // Keeps the record header and 20 bytes of packet: 14 of Ethernet and 6 of the IPv4 header, too
    // few to find addresses or ports.
    file.resize(last + 16 + 20);
    const uint32_t twenty = 20;
    // The captured length must shrink along with the file. Otherwise the reader would refuse it as
    // truncated, and the packet would never get as far as reassembly.
    std::memcpy(file.data() + last + 8, &twenty, 4);
    CaptureFile cf;
    std::string error;
    ASSERT_TRUE(readCapture(file.data(), file.size(), cf, &error)) << error;
    const Connections conns = reassemble(cf);
    EXPECT_EQ(conns.malformedPackets, 1u);
    // The handshake packets are intact and still make a stream, but the shortened packet adds no
    // bytes to it.
    ASSERT_EQ(conns.streams.size(), 1u);
    EXPECT_EQ(conns.streams[0].flow[0].bytes, 0u);
}

} // namespace
