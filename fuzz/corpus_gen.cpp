// Writes the seed corpora of the fuzz targets from real conversations with
// the gateway simulator:
//   rx_stream/  what the simulator sends after the handshake while the
//               fuzz session's frames are echoed and bus traffic, events and
//               transmit aborts arrive
//   cmd_reply/  the simulator's replies to the fuzz session's handshake and
//               commands, recorded through a proxy on the session's socket
//   config/     configuration files
//   capture/    the simulator's pcap capture of a conversation (handshake,
//               enables, bus traffic, events, the session's frames and their
//               echoes, the close), for `gwsim --replay`
// Usage: fuzz_corpus_gen DIR   (DIR is fuzz/corpus of the source tree)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gwsim/gwsim.h"
#include "gwsim/raw_client.h"
#include "harness.h"

using namespace std::chrono_literals;
using namespace vexo;
using namespace vexo::fuzz;
namespace fs = std::filesystem;

namespace {

// Set by main before the first seed is written; every output path is built on it.
fs::path root;

void writeSeed(const std::string &target, const std::string &name, const std::vector<uint8_t> &bytes) {
    fs::create_directories(root / target);
    std::ofstream f(root / target / name, std::ios::binary);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    std::printf("%s/%s: %zu bytes\n", target.c_str(), name.c_str(), bytes.size());
}

// Copies out the header and payload alone, so a 4-byte payload gives VEXO_CMD_HEADER_SIZE + 4
// bytes and nothing of the rest of the buffer.
std::vector<uint8_t> request(uint32_t id, uint32_t command, std::vector<uint8_t> payload) {
    MsgBuffer m;
    buildRequest(&m.cmd, id, command, 0, payload.data(), uint32_t(payload.size()));
    return std::vector<uint8_t>(m.bytes, m.bytes + VEXO_CMD_HEADER_SIZE + payload.size());
}

std::vector<uint8_t> be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// Everything the simulator sends until it has been quiet for a while.
std::vector<uint8_t> drain(gwsim::RawClient &c) {
    std::vector<uint8_t> out;
    for (;;) {
        // The first empty message ends the loop, so a pause of more than 300 ms between two
        // messages would cut a recording short.
        auto m = c.recvMessage(300ms);
        if (m.empty())
            return out;
        // Messages are joined without separators: the result is the plain byte stream a socket
        // would deliver.
        out.insert(out.end(), m.begin(), m.end());
    }
}

// A raw client with the handshake done and the fuzz session's identifiers
// enabled, so that the simulator routes their traffic to it.
bool connectSession(gwsim::Gateway &sim, gwsim::RawClient &c) {
    if (!c.connect("127.0.0.1", sim.port()))
        return false;
    std::vector<uint8_t> info(38, 0);
    info[7] = 4;
    // Three set-up requests and seven enables take the ids 1 to 10.
    uint32_t id = 1;
    c.send(request(id++, VEXO_CMD_INFO, info));
    c.send(request(id++, VEXO_CMD_HANDLE_TAG, {0, 0, 0, 0}));
    c.send(request(id++, VEXO_CMD_LINK_PARAM, be32(0)));
    // The last two codes are events 5 and 200 (0xC8), the ones busTraffic injects; 0x20000000
    // stands for the 29-bit range.
    for (uint32_t code : {0x100u, 0x000u, 0x7FFu, 0x123u, 0x20000000u, 0x40000005u, 0x400000C8u})
        c.send(request(id++, VEXO_CMD_ENABLE_ID, be32(code)));
    // The replies are thrown away here, so that a later drain of the same client starts after the
    // handshake.
    drain(c);
    return true;
}

// The tag sits above bit 9 and the slot in the low ten bits: tag 1, slot 7 gives 0x407. A slot of
// 1024 or more would spill into the tag.
uint16_t word(int tag, int slot) { return uint16_t(tag << 10 | slot); }

// All eight data bytes are filled whatever len says, and len may carry flag bits: 8 gives 0x08,
// 0x18 up to 0x78, while 0x18 starts at 0x18.
gwsim::Frame frame(uint32_t id, uint8_t len, uint16_t lost = 0) {
    gwsim::Frame f;
    f.id = id;
    f.len = len;
    for (int i = 0; i < 8; ++i)
        f.data[i] = uint8_t(0x10 * i + len);
    f.lost = lost;
    return f;
}

// Stays within the identifiers connectSession enables; one outside them would not be routed to the
// client and would leave no trace in the seed.
void busTraffic(gwsim::Gateway &sim) {
    sim.inject(frame(0x100, 8));
    sim.inject(frame(0x100, 0x18));      // flag 0x10
    sim.inject(frame(0x100, 0x28));      // flag 0x20
    sim.inject(frame(0x000, 2, 3));      // a lost count
    sim.inject(frame(0x7FF, 8, 0x100));  // lost count in the high byte
    sim.inject(frame(0x123, 1));
    sim.inject(frame(0x20000000u | 0x1234567, 8));
    sim.inject(frame(0x20000000u | 0x1FFFFFFF, 0x18));
    sim.injectEvent(5, 4, {1, 2, 3, 4, 5, 6, 7, 8});
    sim.injectEvent(200, 0);
    for (int i = 0; i < 6; ++i)
        sim.inject(frame(0x100, uint8_t(i)));  // fills the small queues
}

// Slots 0, 7 and 511 are open in setUpReceiveSession, so these aborts meet real handles when the
// seed is replayed; the last two must find none.
void aborts(gwsim::Gateway &sim) {
    sim.sendTxAbort(word(kFuzzTag, 0), 12);
    sim.sendTxAbort(word(kFuzzTag, 7), 17);
    sim.sendTxAbort(word(kFuzzTag, 511), 12);
    sim.sendTxAbort(word(kFuzzTag + 1, 1), 12);  // someone else's
    sim.sendTxAbort(word(kFuzzTag, 600), 17);    // no such slot
}

// The fuzz session's frames in flight, with another client's tag.
std::vector<uint8_t> asForeign(std::vector<uint8_t> frames, int tag) {
    for (size_t at = 0; at + VEXO_FRAME_SIZE <= frames.size(); at += VEXO_FRAME_SIZE) {
        uint8_t *b = &frames[at];
        // The handle word lies at a different offset in frames of kind VEXO_TX_NOCONF, so the kind
        // has to be read before the word is patched.
        int off = b[txf::kKind] == VEXO_TX_NOCONF ? txf::kHandle64 : txf::kHandle;
        // Keeps the slot and swaps the tag: 0x0407 with tag 5 becomes 0x1407.
        uint16_t w = uint16_t((getBe16(b + off) & 0x3FF) | tag << 10);
        putBe16(b + off, w);
    }
    return frames;
}

// Each scenario gets its own simulator and client. A Rig supplies the transmit frames the fuzz
// session would have in flight, the scenario plays them or other traffic, and what the first
// client then receives becomes the seed.
void rxSeeds() {
    struct Scenario {
        const char *name;
        std::function<void(gwsim::Gateway &, gwsim::RawClient &, const std::vector<uint8_t> &)> run;
    };
    const Scenario scenarios[] = {
        {"echoes", [](auto &, auto &c, const auto &ring) { c.send(ring); }},
        {"bus", [](auto &sim, auto &, const auto &) { busTraffic(sim); }},
        {"aborts", [](auto &sim, auto &c, const auto &ring) {
             aborts(sim);
             c.send(ring);
         }},
        {"mixed", [](auto &sim, auto &c, const auto &ring) {
             // Rounded down to whole frames, so that no frame is split around the bus traffic: of
             // 5 frames, 2 go out first and 3 later.
             size_t half = ring.size() / VEXO_FRAME_SIZE / 2 * VEXO_FRAME_SIZE;
             c.send(std::vector<uint8_t>(ring.begin(), ring.begin() + long(half)));
             busTraffic(sim);
             // Id 77 lies clear of the ids 1 to 10 that connectSession has used on this
             // connection.
             c.send(request(77, VEXO_CMD_KEEPALIVE, {0xAF, 0xFE, 0xBA, 0xFF}));
             c.send(std::vector<uint8_t>(ring.begin() + long(half), ring.end()));
             aborts(sim);
         }},
        {"foreign", [](auto &sim, auto &, const auto &ring) {
             gwsim::RawClient other;
             if (!connectSession(sim, other))
                 return;
             // The frames carry the second client's tag, yet the seed is still taken from the
             // first client: it holds what that one sees of another's traffic.
             other.send(asForeign(ring, kFuzzTag + 1));
             drain(other);
         }},
    };
    for (const Scenario &s : scenarios) {
        gwsim::Config cfg;
        // Rig::reset gives the session the same tag, so the handles in the ring's frames belong to
        // the client that connects first.
        cfg.firstTag = kFuzzTag;
        gwsim::Gateway sim(cfg);
        if (!sim.start())
            continue;
        gwsim::RawClient c;
        if (!connectSession(sim, c))
            continue;
        Rig rig;
        rig.reset();
        setUpReceiveSession(rig);
        std::vector<uint8_t> ring = takeRing(rig);
        // takeRing has copied the frames out, so the session can be closed before the scenario
        // runs.
        rig.reset();
        s.run(sim, c, ring);
        writeSeed("rx_stream", s.name, drain(c));
    }
}

// Forwards between the session's socket and the simulator, recording what
// the simulator sends.
class Proxy {
  public:
    // The inner descriptor is borrowed: the rig that made the socket pair closes it, the proxy
    // closes just its own connection to the simulator.
    Proxy(int inner, uint16_t port) : inner_(inner) {
        outer_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(outer_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            std::perror("connect");
        // Started last, because run() polls outer_ from its first pass.
        thread_ = std::thread([this] { run(); });
    }
    ~Proxy() {
        stop_ = true;
        // The thread must have ended before outer_ is closed, or it could poll or read a
        // descriptor that is gone.
        thread_.join();
        close(outer_);
    }
    std::vector<uint8_t> recorded() {
        // Returns a copy under the lock, as the thread may be appending while the caller looks.
        std::lock_guard<std::mutex> g(m_);
        return bytes_;
    }

  private:
    void run() {
        uint8_t buf[4096];
        while (!stop_) {
            pollfd p[2] = {{inner_, POLLIN, 0}, {outer_, POLLIN, 0}};
            // The 10 ms limit lets the loop notice stop_ even when both sides are silent.
            if (poll(p, 2, 10) <= 0)
                continue;
            if (p[0].revents & POLLIN) {
                ssize_t n = recv(inner_, buf, sizeof buf, 0);
                if (n > 0)
                    send(outer_, buf, size_t(n), MSG_NOSIGNAL);
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = recv(outer_, buf, sizeof buf, 0);
                if (n <= 0)
                    return;
                {
                    // Recorded before it is forwarded, so once the session has read a reply,
                    // recorded() already contains it. cmdSeeds relies on this to find where the
                    // handshake ends.
                    std::lock_guard<std::mutex> g(m_);
                    bytes_.insert(bytes_.end(), buf, buf + n);
                }
                send(inner_, buf, size_t(n), MSG_NOSIGNAL);
            }
        }
    }
    int inner_;
    int outer_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<uint8_t> bytes_;
    std::thread thread_;
};

// Runs the harness's own handshake and command phases against a live simulator through a Proxy. A
// seed is a two-byte length of the handshake replies, followed by everything the simulator sent.
void cmdSeeds() {
    struct Scenario {
        const char *name;
        std::function<void(gwsim::Gateway &)> prepare;
    };
    const Scenario scenarios[] = {
        {"plain", [](auto &sim) { sim.setBaudRate(3); }},
        {"baud_lost", [](auto &sim) { sim.setBaudRate(gwsim::kBaudUnknown); }},
        {"no_ext_codes", [](auto &sim) {
             gwsim::InfoRecord info;
             // The value Rig::reset uses, 0x0863, without bit 0x0800.
             info.features = 0x0063;
             sim.setInfo(info);
         }},
        {"results", [](auto &sim) {
             gwsim::Faults f;
             f.forceResult = gwsim::CodeSel::only(VEXO_CMD_QUERY64A);
             f.forcedResult = 0xFFFFFFFEu;
             sim.setFaults(f);
         }},
        {"long_passthrough", [](auto &sim) {
             // As long as the larger of the two pass-through requests in runCommandPhase, 10 and
             // 1024 bytes.
             sim.setPassThroughReply(std::vector<uint8_t>(1024, 0x5A));
         }},
    };
    for (const Scenario &s : scenarios) {
        gwsim::Config cfg;
        cfg.firstTag = kFuzzTag;
        gwsim::Gateway sim(cfg);
        if (!sim.start())
            continue;
        // Before the session connects, so that the handshake already sees the changed simulator.
        s.prepare(sim);
        Rig rig;
        rig.reset();
        // Has to follow reset(), which puts the timeout back to 5000.
        rig.gw->config.cmdTimeout = 1000;
        setUpCommandSession(rig);
        int peer = rig.attachSocketPair();
        std::vector<uint8_t> seed;
        {
            // Lives in its own scope so that its thread is joined before rig.reset() closes the
            // peer descriptor it reads.
            Proxy proxy(peer, sim.port());
            runHandshakePhase(rig);
            size_t first = proxy.recorded().size();
            runCommandPhase(rig, true);
            // Leaves time for replies to the asynchronous commands at the end of the phase, which
            // nobody waits for.
            std::this_thread::sleep_for(100ms);
            std::vector<uint8_t> all = proxy.recorded();
            // High byte first: 300 bytes of handshake replies give 0x01 0x2C. Two bytes can
            // express a split of up to 65535.
            seed = {uint8_t(first >> 8), uint8_t(first)};
            seed.insert(seed.end(), all.begin(), all.end());
        }
        rig.reset();
        writeSeed("cmd_reply", s.name, seed);
    }
}

void configSeeds() {
    auto text = [](const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    std::ifstream ex(fs::path(VEXO_SOURCE_DIR) / "examples" / "vexocan.conf", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> example((std::istreambuf_iterator<char>(ex)), std::istreambuf_iterator<char>());
    writeSeed("config", "example", example);
    // Values at the edges of their ranges, in hexadecimal and decimal: 0xFFFFFFFF and 4294967295
    // are the same number.
    writeSeed("config", "all_keys", text("[gateway 19]\nnet = 0x7FFFFFFF\nhost = gw.example\n"
                                         "port = 65535\ncmd_timeout_ms = 0xFFFFFFFF\n"
                                         "connect_timeout_ms = 0\nlink_param = 4294967295\n"
                                         "keepalive_ms = 1 ; comment\nnodelay = 0\n"));
    // The semicolon also ends the last hex escape; a hex digit placed right after \xBF would be
    // taken into it.
    writeSeed("config", "crlf_bom", text("\xEF\xBB\xBF; bom\r\n[gateway 3]\r\nnet=2\r\nhost=10.0.0.1\r\nport=1\r\n"));
    // Collects a negative number, a repeated section, a 0x without digits and an empty value.
    writeSeed("config", "errors", text("[gateway 20]\nnet = -1\n[gateway 1]\n[gateway 1]\nport = 0x\nhost =\n"));
    writeSeed("config", "long_line", text("[gateway 0]\nhost = " + std::string(190, 'h') + "\nnet = 1\nport = 2\n"));
}

} // namespace

// Records one short conversation as pcap through the simulator, then rewrites the same packets as
// pcapng, so both seeds hold identical traffic.
void captureSeeds() {
    fs::create_directories(root / "capture");
    const fs::path path = root / "capture" / "conversation.pcap";
    {
        gwsim::Config cfg;
        cfg.pcapPath = path.string();
        gwsim::Gateway sim(cfg);
        if (!sim.start()) return;
        gwsim::RawClient c;
        if (!connectSession(sim, c)) return;
        sim.inject(frame(0x100, 8));
        sim.inject(frame(0x20000000u | 0x1234567, 4));
        sim.injectEvent(5, 2, {1, 2});
        std::vector<uint8_t> tx(36, 0);
        std::memcpy(tx.data(), "CTXM", 4);
        tx[7] = 0x23;
        tx[11] = 0x23;
        tx[13] = 1;
        c.send(tx);
        // Waits for the traffic to settle before the close, so the echo comes ahead of it in the
        // capture.
        drain(c);
        sim.closeAll(gwsim::CloseMode::BetweenMessages);
        c.waitClosed(2000ms);
        // The simulator is stopped before the file is measured and read back below.
        sim.stop();
    }
    std::printf("capture/conversation.pcap: %llu bytes\n", (unsigned long long)fs::file_size(path));
    // The same packets as pcapng: a section, one interface with nanosecond
    // stamps, enhanced packet blocks (little-endian, as dumpcap writes them).
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> pcap((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> ng;
    // Appends the low byte first, whatever the host's byte order.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) ng.push_back(uint8_t(v >> (8 * i)));
    };
    auto block = [&](uint32_t type, const std::vector<uint8_t> &body) {
        // Twelve bytes cover the type and the two copies of the length; the body is rounded up to
        // a multiple of 4. A body of 21 bytes gives 12 + 24 = 36.
        const uint32_t total = uint32_t(12 + ((body.size() + 3) & ~size_t(3)));
        u32(type);
        u32(total);
        // Each block starts at a multiple of 4, so padding the whole buffer adds exactly the bytes
        // counted in total.
        ng.insert(ng.end(), body.begin(), body.end());
        while (ng.size() % 4) ng.push_back(0);
        u32(total);
    };
    block(0x0A0D0D0A, {0x4D, 0x3C, 0x2B, 0x1A, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    // Declares the nanosecond unit that the packet stamps below are computed in; the two must
    // change together.
    block(1, {1, 0, 0, 0, 0, 0, 4, 0, 9, 0, 1, 0, 9, 0, 0, 0, 0, 0, 0, 0});
    // A pcap file opens with a 24-byte header, and each packet has a 16-byte header of seconds,
    // microseconds, stored length and original length.
    for (size_t off = 24; off + 16 <= pcap.size();) {
        uint32_t rec[4];
        std::memcpy(rec, pcap.data() + off, sizeof rec);
        // A record that claims more bytes than remain ends the conversion. The subtraction cannot
        // wrap, as the loop condition ensures off + 16 is within the file.
        if (rec[2] > pcap.size() - off - 16) break;
        // 2 s and 5 us become 2000005000 ns. The arithmetic is 64-bit because 5 s in nanoseconds
        // already exceeds 32 bits.
        const uint64_t ns = uint64_t(rec[0]) * 1000000000u + uint64_t(rec[1]) * 1000u;
        std::vector<uint8_t> body;
        // Interface 0, then the stamp as high and low halves, then both lengths: 20 bytes ahead of
        // the packet data.
        for (uint32_t v : {0u, uint32_t(ns >> 32), uint32_t(ns), rec[2], rec[3]})
            for (int i = 0; i < 4; ++i) body.push_back(uint8_t(v >> (8 * i)));
        body.insert(body.end(), pcap.begin() + ptrdiff_t(off + 16), pcap.begin() + ptrdiff_t(off + 16 + rec[2]));
        block(6, body);
        // Records in pcap are not padded, so the step is the exact stored length, unlike in the
        // blocks written here.
        off += 16 + rec[2];
    }
    writeSeed("capture", "conversation.pcapng", ng);
}

int main(int argc, char **argv) {
    // Without exactly one directory argument it stops before anything is written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    root = argv[1];
    rxSeeds();
    cmdSeeds();
    configSeeds();
    captureSeeds();
    return 0;
}
