// vexo_socketcan: what `vexocan bridge` adds to the plug-in, on vcan0.
// Runs where vcan0 is up (bench/socketcan boots the test virtual machine for
// it): a simulated gateway in this process, `vexocan bridge net1 vcan0` as a
// child, and this process's own raw socket on vcan0 as the SocketCAN
// program. Prints figures, fails on none.
//
//   throughput, both ways: N frames through the bridge with a window of
//     frames in flight (so that nothing overruns a queue), every one counted
//     at the far end, and the lost counts and drops checked to be 0;
//   latency, both ways: one frame at a time, from the gateway's send to the
//     SocketCAN read (and from the SocketCAN write to the gateway's
//     receipt), through the bridge and to a plug-in handle of this process
//     (the plug-in alone, the bridge's own path without it), medians and
//     99th percentiles; the difference is what the bridge adds.
//   vexo_socketcan VEXOCAN [FRAMES] [SAMPLES]
#include "bench_util.h"

#include "gwsim/can_socket.h"
#include "gwsim/gwsim.h"
#include "vexohost/host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace cs = gwsim::cansock;
constexpr uint64_t kWindow = 256;  // frames in flight: well below every queue on the way
constexpr uint32_t kExt = gwsim::kExtFlag;

[[noreturn]] void die(const std::string &why) {
    std::fprintf(stderr, "vexo_socketcan: %s\n", why.c_str());
    std::exit(1);
}

// `vexocan bridge net1 vcan0 --stats`, with its standard error in a file.
struct BridgeChild {
    pid_t pid = -1;
    std::string errPath;
    BridgeChild(const std::string &vexocan, const std::string &config, const std::string &dir) {
        errPath = dir + "/bridge.err";
        int out[2];
        if (pipe(out) != 0) die("pipe");
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            execl(vexocan.c_str(), vexocan.c_str(), "bridge", "net1", "vcan0", "--stats", "--config",
                  config.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(out[1]);
        // Ready once it has printed its banner (the identifiers are enabled).
        std::string text;
        char buf[512];
        pollfd p{out[0], POLLIN, 0};
        while (text.find("Ctrl-C stops") == std::string::npos) {
            if (poll(&p, 1, 30000) <= 0) die("the bridge did not start");
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) die("the bridge ended: see " + errPath);
            text.append(buf, size_t(n));
        }
        close(out[0]);
    }
    // Stops it; its --stats line.
    std::string stop() {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        std::ifstream in(errPath);
        std::string line, last;
        while (std::getline(in, line))
            if (line.find(" -> ") != std::string::npos) last = line;
        return last;
    }
};

double rate(uint64_t frames, uint64_t ns) { return ns ? double(frames) * 1e9 / double(ns) : 0; }

gwsim::Frame frameOf(uint64_t seq) {
    gwsim::Frame f;
    f.id = seq & 1 ? kExt | uint32_t(0x100000 + (seq & 0xFFFF)) : uint32_t(seq & 0x7FF);
    f.len = 8;
    std::memcpy(f.data.data(), &seq, 8);
    return f;
}

// The next data frame on the socket, or nothing within 5 s.
bool nextFrame(cs::Socket &s, cs::Received &r) {
    for (int i = 0; i < 50; ++i) {
        const int got = s.receive(&r, 100);
        if (got < 0) return false;
        if (got == 1 && r.kind == cs::Kind::Data) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) die("usage: vexo_socketcan VEXOCAN [FRAMES] [SAMPLES]");
    const std::string vexocan = argv[1];
    const uint64_t frames = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000;
    const size_t samples = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2000;

    gwsim::Config cfg;
    cfg.recordFrames = false;
    gwsim::Gateway gw(cfg);
    std::string error;
    if (!gw.start(&error)) die(error);
    char dirTmpl[] = "/tmp/vexo-socketcan-XXXXXX";
    const std::string dir = mkdtemp(dirTmpl);
    const std::string config = dir + "/vexocan.conf";
    std::ofstream(config) << "[gateway 0]\nnet = 1\nhost = 127.0.0.1\nport = " << gw.port()
                          << "\nkeepalive_ms = 60000\n";
    cs::Socket sock;
    if (!sock.open("vcan0", false, &error)) die(error);
    BridgeChild bridge(vexocan, config, dir);

    // --- gateway -> vcan0 -------------------------------------------------
    std::atomic<uint64_t> got{0};
    uint64_t bad = 0, lostInOrder = 0;
    std::thread reader([&] {
        cs::Received r;
        uint64_t expect = 0;
        while (expect < frames && nextFrame(sock, r)) {
            uint64_t seq;
            std::memcpy(&seq, r.data.data(), 8);
            if (seq != expect) ++bad;
            if (seq > expect) lostInOrder += seq - expect;
            expect = seq + 1;
            got = expect;
        }
        got = frames;  // ends the writer's window wait even after a loss
    });
    const uint64_t t0 = bench::nowNs();
    for (uint64_t k = 0; k < frames; ++k) {
        // The window: a frame goes only once the one kWindow before it arrived.
        while (k >= kWindow + got.load()) std::this_thread::yield();
        gw.inject(frameOf(k));
    }
    reader.join();
    const uint64_t t1 = bench::nowNs();
    std::printf("gateway -> vcan0 through the bridge: %.0f frames/s (%llu frames, window %llu; %llu out of "
                "order, %llu missing)\n",
                rate(frames, t1 - t0), (unsigned long long)frames, (unsigned long long)kWindow,
                (unsigned long long)bad, (unsigned long long)lostInOrder);

    // --- vcan0 -> gateway -------------------------------------------------
    const uint64_t before = gw.counters().frames;
    const uint64_t t2 = bench::nowNs();
    for (uint64_t k = 0; k < frames; ++k) {
        while (k >= kWindow + gw.counters().frames - before) std::this_thread::yield();
        const gwsim::Frame f = frameOf(k);
        if (sock.send(f.id, f.len, f.data.data()) != 0) die("writing vcan0");
    }
    if (!gw.waitCounters([&](const gwsim::Counters &c) { return c.frames - before >= frames; }, std::chrono::seconds(60)))
        std::printf("vcan0 -> gateway: only %llu of %llu frames arrived\n",
                    (unsigned long long)(gw.counters().frames - before), (unsigned long long)frames);
    const uint64_t t3 = bench::nowNs();
    std::printf("vcan0 -> gateway through the bridge: %.0f frames/s (%llu frames, window %llu)\n",
                rate(frames, t3 - t2), (unsigned long long)frames, (unsigned long long)kWindow);

    // --- latency, one frame at a time ---------------------------------------
    std::vector<uint64_t> inBridge, outBridge, inAlone, outAlone;
    for (size_t i = 0; i < samples; ++i) {
        const uint64_t a = bench::nowNs();
        gw.inject(frameOf(i));
        cs::Received r;
        if (!nextFrame(sock, r)) die("a frame did not reach vcan0");
        inBridge.push_back(bench::nowNs() - a);
    }
    for (size_t i = 0; i < samples; ++i) {
        const uint64_t n0 = gw.counters().frames;
        const gwsim::Frame f = frameOf(i);
        const uint64_t a = bench::nowNs();
        if (sock.send(f.id, f.len, f.data.data()) != 0) die("writing vcan0");
        if (!gw.waitCounters([&](const gwsim::Counters &c) { return c.frames > n0; }, std::chrono::seconds(5)))
            die("a frame from vcan0 did not reach the gateway");
        outBridge.push_back(bench::nowNs() - a);
    }
    const std::string stats = bridge.stop();

    // The plug-in alone, in this process, on the same gateway.
    vexohost::GatewayConfig g;
    g.net = 1;
    g.host = "127.0.0.1";
    g.port = gw.port();
    g.keepAliveMs = 60000;
    vexohost::Registry::set(0, g);
    vexohost::Host host;
    if (!host.load(&error)) die(error);
    vexohost::Handle h(host);
    if (h.open(1, 0, 256, 4096, 0, 5000) != 0) die("open net 1");
    int32_t range[2] = {0, 0x7FF};
    h.ioctl(0x8005, range);
    int32_t ext[2] = {int32_t(kExt), int32_t(kExt)};
    h.ioctl(0x8005, ext);
    for (size_t i = 0; i < samples; ++i) {
        const uint64_t a = bench::nowNs();
        gw.inject(frameOf(i));
        CanMsgT m;
        int32_t n = 1;
        if (h.readT(&m, &n) != 0 || n != 1) die("a frame did not reach the handle");
        inAlone.push_back(bench::nowNs() - a);
    }
    for (size_t i = 0; i < samples; ++i) {
        const uint64_t n0 = gw.counters().frames;
        const gwsim::Frame f = frameOf(i);
        CanMsg m{};
        m.id = f.id;
        m.len = f.len;
        std::memcpy(m.data, f.data.data(), 8);
        int32_t n = 1;
        const uint64_t a = bench::nowNs();
        // The window of 16 frees with the echoes, which follow each frame.
        while (h.send(&m, &n) == 0 && n == 0) {
            n = 1;
            std::this_thread::yield();
        }
        if (n != 1) die("send");
        if (!gw.waitCounters([&](const gwsim::Counters &c) { return c.frames > n0; }, std::chrono::seconds(5)))
            die("a frame from the handle did not reach the gateway");
        outAlone.push_back(bench::nowNs() - a);
    }
    h.close();
    host.unload();

    auto row = [](const char *what, std::vector<uint64_t> &bridgeNs, std::vector<uint64_t> &aloneNs) {
        const auto b = bench::spreadOf(bridgeNs), a = bench::spreadOf(aloneNs);
        std::printf("latency %s: through the bridge median %.0f us, p99 %.0f us; the plug-in alone median %.0f us, "
                    "p99 %.0f us; the bridge adds %.0f us (median)\n",
                    what, b.median / 1e3, b.p99 / 1e3, a.median / 1e3, a.p99 / 1e3, (b.median - a.median) / 1e3);
    };
    row("gateway -> application", inBridge, inAlone);
    row("application -> gateway", outBridge, outAlone);
    std::printf("bridge: %s\n", stats.c_str());
    gw.stop();
    return 0;
}
