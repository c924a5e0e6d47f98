// `vexocan bridge NET IFACE [FILTER...]`: a gateway's net on a SocketCAN
// interface, both ways, so that candump, cansend, Wireshark and python-can
// see the gateway's bus and write to it.
//
// Two handles on the net: one receives what the filters name (the gateway
// is asked for it) and local echoes, marked; the other sends what other
// programs write on the interface. The socket on the interface does not read
// its own frames back, so nothing the bridge writes returns to the gateway;
// the local echoes of its own transmissions only count confirmations and are
// never written to the interface (its writers see their own frames as the
// kernel shows them, by their socket options).
#include "vexocan/subcommands.h"

#include "vexocan/dump_filter.h"
#include "vexocan/frame_syntax.h"
#include "vexocan/tool_common.h"

#include "gwsim/can_socket.h"

#include <linux/can/error.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexocan {

namespace {

constexpr int kBatch = 64;
constexpr int32_t kRxQueue = 4096;
constexpr int32_t kTxQueue = 512;
constexpr int64_t kReadSliceMs = 100;              // how soon a reader sees the stop
constexpr uint64_t kFullBackoffNs = 200'000;       // a full transmit queue is tried again after this
constexpr uint64_t kReportEveryNs = 1'000'000'000; // loss lines at most once a second

struct BridgeOptions {
    CommonOptions common;
    std::string net;
    std::string iface;
    std::vector<std::string> filters;
    bool stats = false;
};

// Figures of a run; each has one writer, the thread of its direction.
struct Figures {
    // gateway -> interface
    std::atomic<uint64_t> toIface{0}, events{0}, lost{0}, writeFailed{0}, confirmed{0}, reconnections{0};
    // interface -> gateway
    std::atomic<uint64_t> fromIface{0}, sent{0}, notConnected{0}, kernelDropped{0}, remote{0}, error{0}, fd{0};
};

// Loss and drop lines: the first at once, later ones summed, once a second.
class LossReport {
public:
    explicit LossReport(std::string what) : what_(std::move(what)) {}
    void add(uint64_t n, const std::string &where) {
        pending_ += n;
        const uint64_t now = monotonicNs();
        if (lastNs_ != 0 && now - lastNs_ < kReportEveryNs) return;
        flush(where);
        lastNs_ = now;
    }
    void flush(const std::string &where) {
        if (pending_ == 0) return;
        std::fprintf(stderr, "vexocan bridge: %s %s%s\n", plural(pending_, "frame", "frames").c_str(),
                     what_.c_str(), where.c_str());
        std::fflush(stderr);
        pending_ = 0;
    }

private:
    std::string what_;
    uint64_t pending_ = 0;
    uint64_t lastNs_ = 0;
};

// Event N (its data d) as an error frame: a controller problem of no named
// kind, whose controller-specific bytes 5..7 carry N, d[0] and d[1].
std::array<uint8_t, 8> eventErrorData(const CanMsgT &m) {
    std::array<uint8_t, 8> d{};
    d[1] = CAN_ERR_CRTL_UNSPEC;
    d[5] = uint8_t(m.id & 0xFF);
    d[6] = m.data[0];
    d[7] = m.data[1];
    return d;
}

// From the gateway to the interface, until a stop: frames written, local
// echoes counted as confirmations, events as error frames, losses reported.
void gatewayToInterface(vexohost::Handle &rx, gwsim::cansock::Socket &sock, const DumpFilter &filter,
                        const std::string &net, Figures &f, int *result) {
    LossReport lost("lost on the way from the gateway (its lost count)");
    bool linkDown = false;
    bool writeNoted = false;
    CanMsgT buf[kBatch];
    while (!StopSignals::stopRequested()) {
        int32_t n = kBatch;
        const int r = rx.readT(buf, &n);
        if (r == VEXO_RX_TIMEOUT || r == VEXO_EINTR) {
            if (r == VEXO_RX_TIMEOUT && linkDown) {
                std::fprintf(stderr, "vexocan bridge: %s: gateway link back\n", net.c_str());
                linkDown = false;
                ++f.reconnections;
            }
            continue;
        }
        if (r == VEXO_NOT_CONNECTED) {
            if (!linkDown)
                std::fprintf(stderr, "vexocan bridge: %s: gateway link lost, waiting for the reconnection; frames "
                             "written on %s meanwhile are dropped\n", net.c_str(), sock.iface().c_str());
            linkDown = true;
            sleepUntilNs(monotonicNs() + kReadSliceMs * 1'000'000);
            continue;
        }
        if (r != 0) {
            *result = failResult("bridge", net + ": read", r);
            StopSignals::request();
            return;
        }
        if (linkDown) {
            std::fprintf(stderr, "vexocan bridge: %s: gateway link back\n", net.c_str());
            linkDown = false;
            ++f.reconnections;
        }
        for (int32_t i = 0; i < n; ++i) {
            const CanMsgT &m = buf[i];
            if (m.lost) lost.add(m.lost, " before " + formatId(m.id));
            f.lost += m.lost;
            int err = 0;
            if (isEvent(m.id)) {
                if (!filter.matches(m.id)) continue;
                ++f.events;
                err = sock.sendError(CAN_ERR_CRTL, eventErrorData(m));
            } else if (m.len & VEXO_LEN_ECHO) {
                ++f.confirmed;  // our own frame, confirmed by the gateway: its writer has it already
                continue;
            } else {
                if (!filter.matches(m.id)) continue;
                err = sock.send(m.id, uint8_t(m.len & VEXO_LEN_DLC_MASK), m.data);
                if (err == 0) ++f.toIface;
            }
            if (err != 0) {
                ++f.writeFailed;
                if (!writeNoted)
                    std::fprintf(stderr, "vexocan bridge: %s: writing failed: %s (counted in --stats)\n",
                                 sock.iface().c_str(), std::strerror(err));
                writeNoted = true;
            }
        }
        lost.add(0, "");
    }
    lost.flush("");
}

// From the interface to the gateway, until a stop: classic data frames sent
// on the transmit handle; what the protocol cannot carry counted and skipped.
void interfaceToGateway(vexohost::Handle &tx, gwsim::cansock::Socket &sock, const std::string &net,
                        Figures &f, int *result) {
    LossReport dropped("dropped by the kernel before the bridge read them (its receive buffer was full)");
    LossReport unsent("written on " + sock.iface() + " while the gateway was not connected, dropped");
    bool seen[4] = {};
    CanMsg batch[kBatch];
    while (!StopSignals::stopRequested()) {
        int n = 0;
        gwsim::cansock::Received r;
        // The first frame waits; the rest of a burst is taken as it is.
        for (int got; n < kBatch && (got = sock.receive(&r, n == 0 ? int(kReadSliceMs) : 0)) != 0;) {
            if (got < 0) {
                printError("bridge", sock.iface() + ": read: " + std::strerror(errno));
                *result = kExitFailure;
                StopSignals::request();
                return;
            }
            if (r.dropped) dropped.add(r.dropped, " on " + sock.iface());
            f.kernelDropped += r.dropped;
            if (r.kind != gwsim::cansock::Kind::Data) {
                auto &count = r.kind == gwsim::cansock::Kind::Remote ? f.remote
                              : r.kind == gwsim::cansock::Kind::Error ? f.error
                                                                      : f.fd;
                ++count;
                if (!seen[int(r.kind)])
                    std::fprintf(stderr, "vexocan bridge: %s: skipping %s: the gateway cannot carry them "
                                 "(counted in --stats)\n", sock.iface().c_str(), gwsim::cansock::kindName(r.kind));
                seen[int(r.kind)] = true;
                continue;
            }
            CanMsg &m = batch[n++];
            m = CanMsg{};
            m.id = r.id;
            m.len = r.len;
            std::memcpy(m.data, r.data.data(), sizeof m.data);
        }
        f.fromIface += uint64_t(n);
        int done = 0;
        while (done < n && !StopSignals::stopRequested()) {
            int32_t k = n - done;
            const int res = tx.send(batch + done, &k);
            if (res == 0 || res == VEXO_RING_FULL) {
                done += k;
                f.sent += uint64_t(k);
                // A full queue drains at the gateway's pace; the kernel
                // buffers the interface meanwhile.
                if (done < n) sleepUntilNs(monotonicNs() + kFullBackoffNs);
                continue;
            }
            if (res == VEXO_NOT_CONNECTED || res == VEXO_EINTR) {
                unsent.add(uint64_t(n - done), "");
                f.notConnected += uint64_t(n - done);
                break;
            }
            *result = failResult("bridge", net + ": send", res);
            StopSignals::request();
            return;
        }
        dropped.add(0, "");
        unsent.add(0, "");
    }
    dropped.flush("");
    unsent.flush("");
}

int runBridge(const BridgeOptions &o) {
    const std::string cmd = "bridge";
    DumpFilter filter;
    for (const auto &text : o.filters) {
        std::string why;
        // all: every 11-bit and 29-bit frame, the default when nothing is named.
        const bool ok = text == "all" ? filter.add("all11", &why) && filter.add("all29", &why) : filter.add(text, &why);
        if (!ok) throw UsageError(why);
    }
    filter.finish();
    if (filter.gatewayRanges().empty()) throw UsageError("the filters let no identifier through");

    StopSignals::install();
    Session session(cmd);
    if (!session.start(o.common)) return kExitFailure;
    const int32_t net = session.resolveNet(o.net);
    const std::string iface = "net" + std::to_string(net);

    gwsim::cansock::Socket sock;
    std::string error;
    if (!sock.open(o.iface, false, &error)) {
        printError(cmd, error);
        return kExitFailure;
    }
    auto rx = session.open(net, VEXO_MODE_MARK_ECHOES, 16, kRxQueue, 0, kReadSliceMs);
    if (!rx) return kExitFailure;
    for (const auto &r : filter.gatewayRanges())
        if (const int res = enableRange(*rx, r.first, r.last); res != 0)
            return failResult(cmd, iface + ": enabling " + describeRanges({r}), res);
    auto tx = session.open(net, 0, kTxQueue, 16, 0, 0);
    if (!tx) return kExitFailure;
    vexohost::Handle *rawRx = rx.get();
    StopSignals::onStop([rawRx] { rawRx->ioctl(VEXO_IOCTL_ABORT_RX); });

    std::string banner = iface + " (gateway " + session.gatewayAddress(net) + ") <-> " + o.iface + ": receiving " +
                         describeRanges(filter.gatewayRanges());
    if (filter.narrowerThanGateway()) banner += ", passing " + filter.text();
    std::printf("vexocan bridge: %s; Ctrl-C stops\n", banner.c_str());
    std::fflush(stdout);

    Figures f;
    int resultIn = 0, resultOut = 0;
    std::thread out([&] { interfaceToGateway(*tx, sock, iface, f, &resultOut); });
    gatewayToInterface(*rx, sock, filter, iface, f, &resultIn);
    out.join();
    StopSignals::clearCallbacks();

    if (o.stats) {
        std::fprintf(stderr,
                     "vexocan bridge: %s -> %s: %llu frames, %llu events as error frames, %llu lost (the "
                     "gateway's lost counts), %llu writes failed; %s -> %s: %llu frames read, %llu sent, %llu "
                     "confirmed by the gateway, %llu dropped while not connected, %llu dropped by the kernel "
                     "before read, skipped: %llu remote, %llu error, %llu CAN FD; %llu reconnections\n",
                     iface.c_str(), o.iface.c_str(), (unsigned long long)f.toIface, (unsigned long long)f.events,
                     (unsigned long long)f.lost, (unsigned long long)f.writeFailed, o.iface.c_str(), iface.c_str(),
                     (unsigned long long)f.fromIface, (unsigned long long)f.sent,
                     (unsigned long long)f.confirmed, (unsigned long long)f.notConnected,
                     (unsigned long long)f.kernelDropped, (unsigned long long)f.remote,
                     (unsigned long long)f.error, (unsigned long long)f.fd, (unsigned long long)f.reconnections);
    }
    return resultIn != 0 ? resultIn : resultOut;
}

}  // namespace

Subcommand addBridgeCommand(CLI::App &app) {
    auto o = std::make_shared<BridgeOptions>();
    CLI::App *c = app.add_subcommand("bridge", "Bridge a net and a SocketCAN interface, both ways");
    c->footer(
        "Examples:\n"
        "  vexocan bridge net1 vcan0              every 11-bit and 29-bit frame, both ways\n"
        "  vexocan bridge net1 can0 100-1FF all29 --stats\n"
        "  vexocan bridge net1 vcan0 all ev:0-255 events too, as error frames\n\n"
        "Frames the gateway receives are written to IFACE; frames other programs write on IFACE "
        "(cansend, cangen, canplayer, python-can) are sent to the gateway and count as confirmed when "
        "its echo arrives. The bridge never reads back what it wrote; the gateway's echo of a frame "
        "from IFACE is not written again (the writer sees its own frame as its socket options ask: "
        "CAN_RAW_RECV_OWN_MSGS). FILTERs name what the gateway is asked for, as dump takes them "
        "(123, 12345678, 100-1FF, all11, all29, ev:5, ev:0-255, candump's ID:MASK; default all: every "
        "11-bit and 29-bit identifier, no events). An event N that a filter names is written as an "
        "error frame: CAN_ERR_CRTL with CAN_ERR_CRTL_UNSPEC, data[5] = N, data[6..7] = its first two "
        "data bytes. The gateway's lost counts and the kernel's drops are reported on standard "
        "error, the first at once, later ones summed once a second. Remote, error and CAN FD frames written on IFACE cannot be "
        "carried: skipped, with one line on first sight of each kind. A lost gateway link is "
        "survived: frames written on IFACE meanwhile are dropped and counted. Ctrl-C or SIGTERM "
        "stops (exit 0); --stats then prints the counts.");
    addNetArgument(c, &o->net);
    c->add_option("IFACE", o->iface, "SocketCAN interface (vcan0, can0); it must be up")->required();
    c->add_option("FILTER", o->filters, "What to receive from the gateway (default: all)");
    c->add_flag("--stats", o->stats, "Print the counts of both directions on standard error when stopping");
    addCommonOptions(c, &o->common);
    return Subcommand{c, [o] { return runBridge(*o); }};
}

}  // namespace vexocan
