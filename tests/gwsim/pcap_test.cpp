// The simulator's pcap capture, read back by a small reader of our own: the
// handshake, sequence and acknowledgement numbers, segment sizes, FINs and
// checksums, and the reassembled bytes of each direction against what the
// client sent and received.
#include "support/cmd_request.h"
#include "gwsim/gwsim.h"
#include "gwsim/pcap_writer.h"
#include "gwsim/raw_client.h"
#include "tools/tool_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// Reads capture files back with its own parser and checks them as a TCP conversation. readPcap
// splits a file into packets and verifies the lower layers; follow picks out one connection by its
// ports, checks the TCP numbering and rebuilds the bytes of both directions. The tests produce
// captures in three ways: through the writer directly, through a gateway in this process and
// through the command-line tool. They compare the rebuilt streams with what was really sent and
// received. A file is read after its writer has finished, so that it is complete.
constexpr auto kWait = 5000ms;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kAck = 0x10;

// One decoded packet. The checksum results are kept as flags, so that follow can report them with
// the packet's number.
struct Packet {
    uint32_t sec = 0, usec = 0;
    uint32_t src = 0, dst = 0;  // host order
    uint16_t sport = 0, dport = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    Bytes payload;
    bool ipChecksumOk = false, tcpChecksumOk = false;
};

// Builds the value byte by byte, high byte first, so neither the host's byte order nor alignment
// matters.
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }

// Adds up 16-bit words without folding the carries. An odd last byte counts as the high half of a
// word. `acc` continues an earlier sum, whose part must then have had an even length. A packet of
// 65535 bytes adds about 2.1 thousand million at most, which fits in 32 bits.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t acc = 0) {
    for (; n > 1; p += 2, n -= 2) acc += uint32_t(p[0]) << 8 | p[1];
    if (n) acc += uint32_t(p[0]) << 8;
    return acc;
}
// Folds the carries back into the low 16 bits. Data summed together with its own correct checksum
// gives 0xFFFF: 0x2FFFD folds to 0xFFFD + 2 = 0xFFFF.
bool checksumOk(uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return acc == 0xFFFF;
}

// Reads a pcap file of Ethernet/IPv4/TCP packets; fails the test on anything else.
std::vector<Packet> readPcap(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Packet> out;
    if (file.size() < 24) {
        ADD_FAILURE() << path << ": " << file.size() << " bytes, no pcap header";
        return out;
    }
    uint32_t magic, link;
    uint16_t major, minor;
    // Copied in the host's byte order, as the format leaves the order to the writer. A file
    // written the other way round would show a reversed magic and fail the check.
    std::memcpy(&magic, file.data(), 4);
    std::memcpy(&major, file.data() + 4, 2);
    std::memcpy(&minor, file.data() + 6, 2);
    std::memcpy(&link, file.data() + 20, 4);
    EXPECT_EQ(magic, 0xA1B2C3D4u);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 4);
    EXPECT_EQ(link, 1u) << "Ethernet";
    size_t off = 24;
    while (off < file.size()) {
        // Seconds, microseconds, captured length and original length.
        uint32_t rec[4];
        if (file.size() - off < sizeof rec) {
            ADD_FAILURE() << "record header cut at " << off;
            break;
        }
        std::memcpy(rec, file.data() + off, sizeof rec);
        off += sizeof rec;
        // The two lengths must agree, as a shortened packet could not be rebuilt. A bad length
        // also hides where the next record starts, so reading stops.
        if (rec[2] != rec[3] || file.size() - off < rec[2]) {
            ADD_FAILURE() << "record at " << off << ": caplen " << rec[2] << " len " << rec[3];
            break;
        }
        const uint8_t* e = file.data() + off;
        off += rec[2];
        Packet p;
        p.sec = rec[0];
        p.usec = rec[1];
        EXPECT_EQ(get16(e + 12), 0x0800) << "IPv4";
        // Skips the 14 bytes of the Ethernet header.
        const uint8_t* ip = e + 14;
        // Version 4 and a header of five 32-bit words. Without options the TCP header starts
        // exactly 20 bytes on, which the offsets below rely on.
        EXPECT_EQ(ip[0], 0x45);
        EXPECT_EQ(ip[9], 6) << "TCP";
        // The IP packet has to fill the record exactly, with no padding behind it.
        EXPECT_EQ(size_t(get16(ip + 2)) + 14, size_t(rec[2])) << "IP length";
        p.ipChecksumOk = checksumOk(sum16(ip, 20));
        p.src = get32(ip + 12);
        p.dst = get32(ip + 16);
        const uint8_t* tcp = ip + 20;
        const size_t tcpLen = get16(ip + 2) - 20;
        p.sport = get16(tcp);
        p.dport = get16(tcp + 2);
        p.seq = get32(tcp + 4);
        p.ack = get32(tcp + 8);
        p.flags = tcp[13];
        // The high four bits give the TCP header length in 32-bit words: 5 means 20 bytes, and the
        // payload starts after them.
        const size_t hl = size_t(tcp[12] >> 4) * 4;
        p.payload.assign(tcp + hl, tcp + tcpLen);
        // The TCP checksum also covers this pseudo header: both addresses, a zero byte, protocol 6
        // and the TCP length. It is rebuilt here because it is not stored in the packet.
        uint8_t pseudo[12] = {};
        std::memcpy(pseudo, ip + 12, 8);
        pseudo[9] = 6;
        pseudo[10] = uint8_t(tcpLen >> 8);
        pseudo[11] = uint8_t(tcpLen);
        p.tcpChecksumOk = checksumOk(sum16(tcp, tcpLen, sum16(pseudo, 12)));
        out.push_back(std::move(p));
    }
    return out;
}

// One direction of one connection, rebuilt from the packets.
struct Direction {
    Bytes bytes;
    std::vector<size_t> segments;  // payload sizes, in order
    bool fin = false;
};

// Checks the TCP bookkeeping of the connection with the client port `port`
// and answers its two directions (0: client to server, 1: server to client).
std::array<Direction, 2> follow(const std::vector<Packet>& all, uint16_t serverPort, uint16_t port) {
    std::array<Direction, 2> d;
    std::vector<const Packet*> pk;
    // Selecting by both ports separates connections that share one capture.
    for (const auto& p : all)
        if ((p.sport == port && p.dport == serverPort) || (p.dport == port && p.sport == serverPort)) pk.push_back(&p);
    // The handshake checks index the first three packets, so fewer cannot be examined.
    if (pk.size() < 3) {
        ADD_FAILURE() << "connection from port " << port << ": " << pk.size() << " packets";
        return d;
    }
    // The handshake.
    EXPECT_EQ(pk[0]->sport, port);
    EXPECT_EQ(pk[0]->flags, kSyn);
    EXPECT_EQ(pk[1]->flags, kSyn | kAck);
    // A SYN takes up one sequence number, so it is acknowledged with its own number plus one.
    EXPECT_EQ(pk[1]->ack, pk[0]->seq + 1);
    EXPECT_EQ(pk[2]->flags, kAck);
    EXPECT_EQ(pk[2]->ack, pk[1]->seq + 1);
    // The sequence number expected next from each side, 0 for the client and 1 for the server.
    // Being unsigned 32-bit values, they wrap round as TCP numbers do.
    uint32_t next[2] = {pk[0]->seq + 1, pk[1]->seq + 1};
    uint64_t lastTime = 0;
    for (size_t i = 0; i < pk.size(); ++i) {
        const Packet& p = *pk[i];
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_TRUE(p.ipChecksumOk);
        EXPECT_TRUE(p.tcpChecksumOk);
        const uint64_t t = uint64_t(p.sec) * 1000000u + p.usec;
        EXPECT_GE(t, lastTime) << "time stamps in the order of the calls";
        lastTime = t;
        // The handshake packets were checked above; here they take part just in the checksum and
        // time checks.
        if (i < 3) continue;
        const int s = p.sport == port ? 0 : 1;
        if (d[s].fin) {
            EXPECT_TRUE(p.payload.empty() && !(p.flags & kFin)) << "data or a FIN after FIN";
        }
        EXPECT_TRUE(p.flags & kAck);
        EXPECT_EQ(p.seq, next[s]) << "a gap or an overlap in the sequence";
        // Each packet must acknowledge everything the other side has sent so far. Live TCP may lag
        // behind, but this capture is composed by the writer and can be held to the exact number.
        EXPECT_EQ(p.ack, next[1 - s]) << "acknowledges what the other side has sent, no more";
        EXPECT_LE(p.payload.size(), gwsim::PcapWriter::kMaxSegment);
        if (!p.payload.empty()) {
            d[s].bytes.insert(d[s].bytes.end(), p.payload.begin(), p.payload.end());
            d[s].segments.push_back(p.payload.size());
        }
        next[s] += uint32_t(p.payload.size());
        if (p.flags & kFin) {
            d[s].fin = true;
            // A FIN takes up one sequence number, like a SYN.
            ++next[s];
        }
    }
    return d;
}

class TempPath {
public:
    TempPath() {
        // A writable array, because mkdtemp replaces the X characters in place with the real name.
        char tmpl[] = "/tmp/gwsim-pcap-XXXXXX";
        const char* d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        dir_ = d ? d : "/tmp";
    }
    ~TempPath() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

Bytes request(uint32_t txn, uint32_t code, const Bytes& payload = {}) {
    return vexo::test::cmdRequest(txn, code, payload);
}

sockaddr_in addr(uint32_t ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
}

TEST(PcapWriterTest, SplitsLargeCallsAndNumbersEveryByteAndFin) {
    TempPath tmp;
    const std::string path = tmp.file("w.pcap");
    const uint32_t before = uint32_t(std::time(nullptr));
    {
        // Lives in a block of its own, so the writer is gone before the file is read below.
        gwsim::PcapWriter w;
        std::string error;
        ASSERT_TRUE(w.open(path, &error)) << error;
        w.connect(7, addr(0x0A000001, 40000), addr(0x0A000002, 19227));
        // More than two segments' worth: the writer has to cut it into 65000 + 65000 + 20000. One
        // IP packet could not carry it, since its length field has 16 bits.
        Bytes big(150000);
        for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
        w.data(7, gwsim::PcapWriter::Side::Client, big.data(), big.size());
        w.data(7, gwsim::PcapWriter::Side::Server, big.data(), 1);
        w.data(7, gwsim::PcapWriter::Side::Server, big.data(), 0);  // nothing to record
        w.data(8, gwsim::PcapWriter::Side::Server, big.data(), 5);  // no such connection
        w.fin(7, gwsim::PcapWriter::Side::Client);
        w.fin(7, gwsim::PcapWriter::Side::Client);  // once per side
        // The client's side has already finished, so this adds the server's FIN. The second close
        // must add nothing, which the packet count at the end confirms.
        w.close(7);
        w.close(7);
    }
    const auto pk = readPcap(path);
    ASSERT_FALSE(pk.empty());
    EXPECT_EQ(pk[0].src, 0x0A000001u);
    EXPECT_EQ(pk[0].dst, 0x0A000002u);
    EXPECT_GE(pk[0].sec, before);
    EXPECT_LE(pk[0].sec, uint32_t(std::time(nullptr)));
    const auto d = follow(pk, 19227, 40000);
    EXPECT_EQ(d[0].segments, (std::vector<size_t>{65000, 65000, 20000}));
    EXPECT_EQ(d[1].segments, (std::vector<size_t>{1}));
    ASSERT_EQ(d[0].bytes.size(), 150000u);
    // The last byte in its place: 149999 * 7 = 1049993, whose low byte is 137.
    EXPECT_EQ(d[0].bytes[149999], uint8_t(149999 * 7));
    EXPECT_TRUE(d[0].fin);
    EXPECT_TRUE(d[1].fin);
    // SYN, SYN-ACK, ACK; three segments each acknowledged; one and its
    // acknowledgement; FIN and ACK from each side.
    EXPECT_EQ(pk.size(), 3u + 6 + 2 + 2 + 2);
}

TEST(PcapWriterTest, OpenFailsWithTheReason) {
    gwsim::PcapWriter w;
    std::string error;
    EXPECT_FALSE(w.open("/nonexistent-dir/x.pcap", &error));
    EXPECT_NE(error.find("/nonexistent-dir/x.pcap"), std::string::npos) << error;

    gwsim::Config cfg;
    cfg.pcapPath = "/nonexistent-dir/x.pcap";
    gwsim::Gateway gw(cfg);
    // Emptied so that the text from the first failure cannot satisfy the check below.
    error.clear();
    EXPECT_FALSE(gw.start(&error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

// Two clients at once; one also takes a blast far larger than a segment.
TEST(PcapCaptureTest, EveryByteOfEveryConnectionBothWays) {
    TempPath tmp;
    gwsim::Config cfg;
    cfg.pcapPath = tmp.file("sim.pcap");
    gwsim::Gateway gw(cfg);
    std::string error;
    ASSERT_TRUE(gw.start(&error)) << error;
    const uint16_t serverPort = gw.port();

    struct Client {
        gwsim::RawClient raw;
        Bytes sent, received;
        uint16_t port = 0;
    } a, b;
    for (Client* c : {&a, &b}) {
        ASSERT_TRUE(c->raw.connect("127.0.0.1", gw.port())) << std::strerror(errno);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ::getsockname(c->raw.fd(), reinterpret_cast<sockaddr*>(&local), &len);
        // The local port is what identifies this client's packets in the shared capture.
        c->port = ntohs(local.sin_port);
    }
    // Sends, then reads the given number of replies, adding both to the client's record, against
    // which the capture is compared later. A failed ASSERT leaves just the lambda.
    auto exchange = [&](Client& c, const Bytes& bytes, size_t replies) {
        ASSERT_TRUE(c.raw.send(bytes));
        c.sent.insert(c.sent.end(), bytes.begin(), bytes.end());
        for (size_t i = 0; i < replies; ++i) {
            Bytes m = c.raw.recvMessage(kWait);
            ASSERT_FALSE(m.empty());
            c.received.insert(c.received.end(), m.begin(), m.end());
        }
    };
    Bytes info(38, 0);
    info[7] = 4;
    exchange(a, request(0x80000001, 4, info), 1);
    exchange(b, request(0x80000001, 4, info), 1);
    Bytes three;
    for (uint32_t t = 2; t <= 4; ++t) {
        Bytes r = request(t, 7, {0, 0, 0x01, 0x23});
        three.insert(three.end(), r.begin(), r.end());
    }
    // Three requests in one send, so the capture must keep the stream right when messages and
    // segments do not match up.
    exchange(a, three, 3);
    exchange(b, request(5, 6, {0xAF, 0xFE, 0xBA, 0xFF}), 1);

    // 20000 frames of 36 bytes to client a, which enabled 0x123.
    gwsim::Frame f;
    f.id = 0x123;
    f.len = 8;
    // Blasts from a second thread while this one reads. The 20000 * 36 = 720000 bytes might not
    // fit in the socket buffers, and a blast without a reader could then block.
    std::thread blaster([&] { gw.blast(f, 20000); });
    for (int i = 0; i < 20000; ++i) {
        Bytes m = a.raw.recvMessage(kWait);
        if (m.empty()) {
            ADD_FAILURE() << "frame " << i << " missing";
            break;
        }
        a.received.insert(a.received.end(), m.begin(), m.end());
    }
    blaster.join();

    a.raw.close();
    b.raw.close();
    // The gateway has to notice both closes first, so that each connection gets its FINs recorded;
    // stopping it then completes the file.
    ASSERT_TRUE(gw.waitConnectionCount(0, kWait));
    gw.stop();

    const auto pk = readPcap(cfg.pcapPath);
    for (Client* c : {&a, &b}) {
        SCOPED_TRACE("client port " + std::to_string(c->port));
        const auto d = follow(pk, serverPort, c->port);
        EXPECT_EQ(d[0].bytes, c->sent);
        EXPECT_EQ(d[1].bytes, c->received);
        EXPECT_TRUE(d[0].fin) << "the client's close";
        EXPECT_TRUE(d[1].fin) << "the gateway's close";
    }
}

// The command line: `vexocan gwsim --pcap FILE` records a client's
// conversation; a file it cannot create is an error before it listens.
TEST(PcapCaptureTest, GwsimOptionWritesTheCapture) {
    using vexo::tooltest::Child;
    TempPath tmp;
    const std::string path = tmp.file("cli.pcap");
    Child sim({vexo::tooltest::vexocanPath(), "gwsim", "--port", "0", "--pcap", path});
    // Waits for a whole line, as a part of it could end in the middle of the port number.
    ASSERT_TRUE(sim.waitFor([&] { return sim.out().find('\n') != std::string::npos; }, 10s)) << sim.err();
    const std::string line = sim.out();
    // Takes the digits after the last colon; stoi stops at the newline.
    const uint16_t port = uint16_t(std::stoi(line.substr(line.rfind(':') + 1)));
    Bytes sent = request(0x80000001, 6, {0xAF, 0xFE, 0xBA, 0xFF});
    Bytes received;
    {
        gwsim::RawClient c;
        ASSERT_TRUE(c.connect("127.0.0.1", port));
        ASSERT_TRUE(c.send(sent));
        received = c.recvMessage(kWait);
        ASSERT_EQ(received.size(), 24u);
        // The local port is asked for while the socket is open, since its descriptor is of no use
        // after close.
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &len);
        c.close();
        sim.signal(SIGTERM);
        // The exit is awaited before the file is read, so the tool has finished writing it.
        ASSERT_EQ(sim.wait(), 0) << sim.err();
        const auto d = follow(readPcap(path), port, ntohs(local.sin_port));
        EXPECT_EQ(d[0].bytes, sent);
        EXPECT_EQ(d[1].bytes, received);
    }

    const auto bad = vexo::tooltest::run({vexo::tooltest::vexocanPath(), "gwsim", "--pcap", "/nonexistent-dir/x.pcap"});
    // Status 1, as for other failures at start-up, and not the 2 of a usage error.
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("cannot write /nonexistent-dir/x.pcap"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out.find("listening"), std::string::npos) << bad.out;
}

}  // namespace
