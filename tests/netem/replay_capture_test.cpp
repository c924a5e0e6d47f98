// A field capture from the lossy rig, replayed: tshark captures the link at
// 5 % loss while the plug-in reads a generator's frames and writes its own;
// the capture (real retransmissions and out-of-order segments) is
// reassembled and played to the plug-in, which must read the same frames
// with the same gateway stamps; with one of the gateway's segments cut out
// the replay stops where it is missing, with the message that says where.
//
// tshark captures through NFLOG, logged by rules behind the rig's loss
// rules: the gateway's packets as the client received them (a lost one is
// missing until its retransmission fills the hole, so segments arrive out
// of order) and the client's as it sent them (its retransmissions captured
// again).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "gwsim/capture_reader.h"
#include "gwsim/packet_decode.h"
#include "gwsim/replay.h"
#include "gwsim/tcp_reassembly.h"
#include "api/can_api.h"
#include "support/netns_rig.h"
#include "tools/tool_process.h"

using namespace vexo::test;
using namespace std::chrono_literals;
using vexo::tooltest::Child;

namespace {

const std::string kTshark = "/usr/bin/tshark";
constexpr uint32_t kRxId = 0x100;
constexpr int kFrames = 1500;  // 1.5 s of a 1 kHz generator
constexpr int kWrites = 200;

struct Seen {
    uint32_t id;
    std::vector<uint8_t> data;
    uint64_t stamp;
    bool operator==(const Seen &) const = default;
};

std::string tempPath(const std::string &name) {
    return "/tmp/vexo-replay-rig-" + std::to_string(getpid()) + "-" + name;
}

bool writeFile(const std::string &path, const std::string &text) {
    std::ofstream f(path);
    f << text;
    return bool(f);
}

// The captured packets again as a pcap file, without those in `drop`.
void writePcap(const std::string &path, const gwsim::capture::CaptureFile &cf, const std::set<uint64_t> &drop) {
    std::ofstream f(path, std::ios::binary);
    const uint32_t head[6] = {0xA1B23C4Du, 0x00040002u, 0, 0, 262144, cf.packets.front().linkType};
    f.write(reinterpret_cast<const char *>(head), sizeof head);
    for (const auto &p : cf.packets) {
        if (drop.count(p.number)) continue;
        const uint32_t rec[4] = {uint32_t(p.timeNs / 1000000000u), uint32_t(p.timeNs % 1000000000u),
                                 uint32_t(p.data.size()), p.originalLength};
        f.write(reinterpret_cast<const char *>(rec), sizeof rec);
        f.write(reinterpret_cast<const char *>(p.data.data()), std::streamsize(p.data.size()));
    }
}

class ReplayCapture : public RigEnv {
  protected:
    void SetUp() override {
        RigEnv::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (access(kTshark.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << kTshark << " (scripts/setup.sh installs it)";
        group_ = 100 + getpid() % 60000;
        capture_ = tempPath("link.pcapng");
    }
    void TearDown() override {
        std::system("nft delete table inet vexo_tap 2>/dev/null");
        for (const auto &f : {capture_, tempPath("cut.pcap"), tempPath("tap.nft")}) unlink(f.c_str());
        RigEnv::TearDown();
    }

    // Every packet of the link through NFLOG group group_, behind the loss.
    void tapLink() {
        const std::string rules = "table inet vexo_tap {\n"
                                  "  chain in { type filter hook input priority 10; policy accept;\n"
                                  "    iifname \"vxrig0\" meta l4proto { tcp, udp } log group " + std::to_string(group_) + "; }\n"
                                  "  chain out { type filter hook output priority 10; policy accept;\n"
                                  "    oifname \"vxrig0\" meta l4proto { tcp, udp } log group " + std::to_string(group_) + "; }\n"
                                  "}\n";
        ASSERT_TRUE(writeFile(tempPath("tap.nft"), rules));
        if (std::system(("nft -f " + tempPath("tap.nft")).c_str()) != 0)
            GTEST_SKIP() << "nftables cannot log to NFLOG here (nfnetlink_log missing?)";
    }

    // Reads the capture as it is now; false while tshark has not written it.
    bool readCapture(gwsim::capture::Connections &out, gwsim::capture::CaptureFile *file = nullptr) {
        gwsim::capture::CaptureFile cf;
        if (!gwsim::capture::readCaptureFile(capture_, cf, nullptr)) return false;
        out = gwsim::capture::reassemble(cf);
        if (file) *file = std::move(cf);
        return true;
    }
    std::string describeCapture() {
        gwsim::capture::Connections c;
        if (!readCapture(c)) return "unreadable";
        std::string s = std::to_string(c.packets) + " packets, " + std::to_string(c.streams.size()) + " streams";
        for (const auto &st : c.streams)
            for (const auto &f : st.flow)
                s += "; " + gwsim::capture::endpointText(f.from) + " bytes " + std::to_string(f.bytes) +
                     (f.fin ? " fin" : "") + (f.reset ? " reset" : "") + (f.gap.present ? " gap at " + std::to_string(f.gap.offset) : "");
        return s;
    }
    // Waits for the capture to hold what `done` looks for. tshark writes its
    // file through a buffer, so the last packets of a quiet link stay unwritten:
    // UDP datagrams to the gateway's address (which the replay passes over)
    // push them out.
    bool waitCapture(const std::function<bool(const gwsim::capture::Connections &)> &done) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        inet_pton(AF_INET, std::getenv("VEXO_RIG_GW_ADDR"), &to.sin_addr);
        const std::vector<char> filler(1400, 0);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        bool found = false;
        while (!found && std::chrono::steady_clock::now() < deadline) {
            gwsim::capture::Connections c;
            found = readCapture(c) && done(c);
            for (int i = 0; !found && i < 16; ++i)
                ::sendto(fd, filler.data(), filler.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            if (!found) std::this_thread::sleep_for(20ms);
        }
        ::close(fd);
        return found;
    }

    // What the client does, live and replayed: enable the identifier, read
    // kFrames of it (while writing kWrites frames, live), close.
    std::vector<Seen> readFrames(bool live, const std::function<void()> &afterEnable = {}) {
        auto h = openHandle(256, 8192, 0, 10000);
        if (!h->isOpen()) return {};
        int32_t range[2] = {int32_t(kRxId), int32_t(kRxId)};
        EXPECT_EQ(h->ioctl(VEXO_IOCTL_CHANGE_IDS, range), 0);
        if (afterEnable) afterEnable();
        std::thread writer;
        if (live)
            writer = std::thread([&] {
                for (int i = 0; i < kWrites; ++i) {
                    CanMsg m{0x200, 2, 0, 0, {uint8_t(i), uint8_t(i >> 8)}};
                    int32_t n = 1;
                    EXPECT_EQ(h->write(&m, &n), 0) << "write " << i;
                }
            });
        std::vector<Seen> seen;
        CanMsgT buf[64];
        while (seen.size() < size_t(kFrames)) {
            int32_t n = 64;
            const int r = h->readT(buf, &n);
            if (r != 0) {
                ADD_FAILURE() << "read after " << seen.size() << " frames: " << vexohost::describeResult(r);
                break;
            }
            for (int32_t i = 0; i < n; ++i)
                if (buf[i].id == kRxId)
                    seen.push_back({buf[i].id, std::vector<uint8_t>(buf[i].data, buf[i].data + (buf[i].len & 0xF)),
                                    buf[i].timestamp});
        }
        if (writer.joinable()) writer.join();
        h->close();
        return seen;
    }

    // The plug-in's gateway 0 moved to a replay on this namespace's loopback.
    void pointAt(uint16_t port) {
        host.unload();
        vexohost::Registry::reset();
        vexohost::GatewayConfig c;
        c.net = 1;
        c.host = "127.0.0.1";
        c.port = port;
        c.cmdTimeoutMs = RigTimeouts::kCmdMs;
        c.connectTimeoutMs = RigTimeouts::kConnectMs;
        c.keepAliveMs = RigTimeouts::kKeepAliveMs;
        vexohost::Registry::set(0, c);
        std::string error;
        ASSERT_TRUE(host.load(&error)) << error;
    }

    int group_ = 0;
    std::string capture_;
};

TEST_F(ReplayCapture, ALossyFieldCapturePlaysBackWholeAndACutOneStopsWhereItIsMissing) {
    ASSERT_NO_FATAL_FAILURE(tapLink());
    if (IsSkipped()) return;
    Child tshark({kTshark, "-q", "-i", "nflog:" + std::to_string(group_), "-w", capture_});
    if (!tshark.waitForErr("Capturing on", 30s)) GTEST_SKIP() << "tshark cannot capture NFLOG here: " << tshark.err();
    // tshark says so before its capture is in place: wait for packets.
    ASSERT_TRUE(waitCapture([](const gwsim::capture::Connections &c) { return c.packets > 0; }))
        << "tshark captured nothing: " << tshark.err();
    ASSERT_NO_FATAL_FAILURE(bringUp());

    // The generator starts once the capture holds the enable's reply, so
    // that its first frame follows the reply on the capture's clock as it
    // did on the wire (the plug-in lists an identifier once the reply is in:
    // a frame right behind the reply would not be delivered, live or replayed).
    const auto live = readFrames(true, [&] {
        ASSERT_TRUE(waitCapture([](const gwsim::capture::Connections &c) {
            return !c.streams.empty() && c.streams[0].flow[1].bytes >= 62 + 28 + 24 + 24;
        })) << "the capture never showed the handshake and the enable";
        // The loss from here on: a first open within the rig's connect
        // time-out is not what this test is about.
        setLoss("5");
        gwsim::GenSpec g;
        g.frame = {kRxId, 8, {}, 0};
        g.gap = 1000us;
        g.count = kFrames;
        sim().startGenerator(g);
    });
    ASSERT_EQ(live.size(), size_t(kFrames));
    ASSERT_NO_FATAL_FAILURE(setLoss("0"));
    host.unload();  // ends the connection
    ASSERT_TRUE(waitCapture([](const gwsim::capture::Connections &c) {
        return !c.streams.empty() && (c.streams[0].flow[0].fin || c.streams[0].flow[0].reset);
    })) << "the capture never showed the connection's end: " << describeCapture();
    tshark.signal(SIGINT);
    ASSERT_EQ(tshark.wait(), 0) << tshark.err();

    // Wireshark's own analysis finds the loss in the capture, and so does the reassembly.
    const auto flagged = [&](const std::string &filter) {
        const auto r = vexo::tooltest::run({kTshark, "-r", capture_, "-Y", filter}, {}, 60s);
        EXPECT_EQ(r.code, 0) << r.err;
        return std::count(r.out.begin(), r.out.end(), '\n');
    };
    EXPECT_GT(flagged("tcp.analysis.retransmission"), 0);
    EXPECT_GT(flagged("tcp.analysis.out_of_order || tcp.analysis.lost_segment"), 0);
    gwsim::replay::Script script;
    std::string error;
    ASSERT_TRUE(gwsim::replay::loadScript(capture_, {}, script, &error)) << error;
    EXPECT_GT(script.retransmitted, 0u);
    EXPECT_GT(script.outOfOrder, 0u) << "segments put in order";
    ASSERT_NE(script.end, gwsim::replay::End::Gap) << script.endNote;

    {
        gwsim::replay::Player player(script, {});
        ASSERT_TRUE(player.start(&error)) << error;
        ASSERT_NO_FATAL_FAILURE(pointAt(player.port()));
        const auto replayed = readFrames(false);
        EXPECT_TRUE(replayed == live) << "the same frames, in order, with the same stamps: " << replayed.size()
                                      << " against " << live.size();
        host.unload();
        EXPECT_TRUE(player.waitFinished(1, 10s));
        const auto c = player.counters();
        EXPECT_EQ(c.gapsReached, 0u);
        EXPECT_EQ(c.frames, uint64_t(kFrames));
        EXPECT_EQ(c.confirmations, 0u) << "the replayed client wrote nothing";
    }

    // One of the gateway's data segments, half-way through, that no other
    // packet covers, cut out.
    gwsim::capture::CaptureFile cf;
    gwsim::capture::Connections conns;
    ASSERT_TRUE(readCapture(conns, &cf));
    const auto &gw = conns.streams[0].flow[1];
    // Sequence numbers of a short capture do not wrap far enough to matter
    // here: ranges are compared in 64 bits from the first one's.
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> ranges;  // packet -> [from, to)
    std::vector<std::pair<uint64_t, uint64_t>> all;
    uint32_t base = 0;
    bool based = false;
    for (const auto &p : cf.packets) {
        gwsim::capture::Segment s;
        if (gwsim::capture::decodeTcp(p, s) != gwsim::capture::Decoded::Tcp || s.src != gw.from || s.length == 0)
            continue;
        if (!based) {
            base = s.seq - (1u << 30);
            based = true;
        }
        const uint64_t from = uint32_t(s.seq - base);
        ranges[p.number] = {from, from + s.length};
        all.push_back({from, from + s.length});
    }
    uint64_t cut = 0, cutSeq = 0;
    size_t seen = 0;
    for (const auto &[number, r] : ranges) {
        if (++seen < ranges.size() / 2) continue;
        int overlapping = 0;
        for (const auto &o : all) overlapping += o.first < r.second && r.first < o.second;
        if (overlapping == 1) {
            cut = number;
            cutSeq = uint32_t(r.first + base);
            break;
        }
    }
    ASSERT_NE(cut, 0u) << "no segment that only one packet carries";
    const std::string cutPath = tempPath("cut.pcap");
    writePcap(cutPath, cf, {cut});
    gwsim::replay::Script cutScript;
    ASSERT_TRUE(gwsim::replay::loadScript(cutPath, {}, cutScript, &error)) << error;
    ASSERT_EQ(cutScript.end, gwsim::replay::End::Gap);
    EXPECT_NE(cutScript.endNote.find("the capture misses the gateway's bytes from byte"), std::string::npos)
        << cutScript.endNote;
    EXPECT_NE(cutScript.endNote.find("(sequence number " + std::to_string(uint32_t(cutSeq)) + ")"),
              std::string::npos)
        << cutScript.endNote;
    ASSERT_LT(cutScript.items.size(), script.items.size());
    size_t before = 0;
    for (size_t i = 0; i < cutScript.items.size(); ++i) {
        ASSERT_EQ(cutScript.items[i].bytes, script.items[i].bytes) << "item " << i;
        before += cutScript.items[i].bytes[8] == 0;
    }
    {
        std::vector<std::string> notices;
        std::mutex m;
        gwsim::replay::PlayOptions o;
        o.notice = [&](const std::string &line) {
            std::lock_guard<std::mutex> l(m);
            notices.push_back(line);
        };
        gwsim::replay::Player player(cutScript, o);
        ASSERT_TRUE(player.start(&error)) << error;
        ASSERT_NO_FATAL_FAILURE(pointAt(player.port()));
        auto h = openHandle(256, 8192, 0, 10000);
        int32_t range[2] = {int32_t(kRxId), int32_t(kRxId)};
        ASSERT_EQ(h->ioctl(VEXO_IOCTL_CHANGE_IDS, range), 0);
        std::vector<Seen> got;
        CanMsgT buf[64];
        for (;;) {
            int32_t n = 64;
            const int r = h->readT(buf, &n);
            if (r != 0) break;  // the link dropped where the capture misses bytes
            for (int32_t i = 0; i < n; ++i)
                got.push_back({buf[i].id, std::vector<uint8_t>(buf[i].data, buf[i].data + (buf[i].len & 0xF)),
                               buf[i].timestamp});
        }
        ASSERT_EQ(got.size(), before);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), live.begin())) << "the frames before the gap, as live";
        h->close();
        host.unload();
        EXPECT_TRUE(player.waitFinished(1, 10s));
        std::lock_guard<std::mutex> l(m);
        // The connection's end says where the capture stopped; beside it comes
        // the count of what was played.
        std::string all;
        for (const auto &n : notices) all += n + "\n";
        ASSERT_EQ(notices.size(), 2u) << all;
        EXPECT_EQ(std::count_if(notices.begin(), notices.end(),
                                [&](const std::string &n) { return n.find(cutScript.endNote) != std::string::npos; }),
                  1)
            << all;
        EXPECT_EQ(std::count_if(notices.begin(), notices.end(),
                                [](const std::string &n) { return n.find(": played ") != std::string::npos; }),
                  1)
            << all;
    }
}

} // namespace
