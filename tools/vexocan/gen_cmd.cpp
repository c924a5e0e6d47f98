// `vexocan gen NET`: a traffic generator with cangen's options.
#include "vexocan/number_option.h"
#include "vexocan/subcommands.h"

#include "vexocan/frame_syntax.h"
#include "vexocan/signal_view.h"
#include "vexocan/tool_common.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vexocan {

namespace {

constexpr int32_t kBurst = 64;              // frames made and queued per pass at most
constexpr uint64_t kWindow = 16;  // frames a handle may have in flight
constexpr int32_t kTxQueue = 512;  // rides out a retransmission stall at 1 kHz
constexpr uint64_t kWaitingGapNs = 100'000'000;  // gaps this long write each frame waiting
constexpr uint64_t kCheckpointNs = 1'000'000'000;  // a frame written waiting at least this often
constexpr uint64_t kFullBackoffNs = 500'000;     // a full queue is tried again after this

struct GenOptions {
    CommonOptions common;
    std::string net;
    std::string id = "r";    // cangen's defaults: random identifier,
    std::string len = "r";   // length
    std::string data = "r";  // and data
    bool extended = false;
    bool verbose = false;    // -v
    uint64_t burst = 1;      // -c
    double gapMs = 200;
    int64_t gapUs = -1;
    bool flood = false;
    int64_t count = -1;  // -1: until Ctrl-C
    int64_t timeoutMs = 2000;
    uint32_t seed = 0;
    std::string dbcFile;  // --dbc: -I may name a message, -D give its signals
};

enum class Mode { Inc, Random, Fixed };

Mode modeOf(const std::string &s) {
    return s == "i" ? Mode::Inc : s == "r" ? Mode::Random : Mode::Fixed;
}

// Counts the local echoes of gen's own frames: each is a frame the gateway
// confirmed. A thread reads them from a handle with the echo mark on, so
// that frames of other nodes with the same identifiers are not counted.
class EchoCounter {
public:
    ~EchoCounter() {
        run_ = false;
        if (h_) h_->ioctl(VEXO_IOCTL_ABORT_RX);
        if (reader_.joinable()) reader_.join();
    }
    bool start(Session &session, int32_t net, int32_t first, int32_t last) {
        h_ = session.open(net, VEXO_MODE_MARK_ECHOES, 16, 16384, 0, 100);
        if (!h_) return false;
        // A link that drops meanwhile fails the run's writes, which say so.
        if (const int r = enableRange(*h_, first, last);
            r != 0 && r != VEXO_NOT_CONNECTED && r != VEXO_CMD_FAILED && r != VEXO_EINTR) {
            failResult(session.command(), "net" + std::to_string(net) + ": receiving the echoes", r);
            return false;
        }
        reader_ = std::thread([this] {
            CanMsgT buf[256];
            while (run_) {
                int32_t n = 256;
                const int r = h_->readT(buf, &n);
                if (r != 0 && r != VEXO_RX_TIMEOUT) {
                    // A dropped link: the writer's own result says so.
                    if (r != VEXO_EINTR && r != VEXO_NOT_CONNECTED) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                uint64_t mine = 0;
                for (int32_t i = 0; i < n; ++i) mine += !isEvent(buf[i].id) && (buf[i].len & VEXO_LEN_ECHO);
                std::lock_guard<std::mutex> hold(lock_);
                count_ += mine;
                grew_.notify_all();
            }
        });
        return true;
    }
    uint64_t count() {
        std::lock_guard<std::mutex> hold(lock_);
        return count_;
    }
    // The count once it reached target, or after ms.
    uint64_t waitFor(uint64_t target, int ms) {
        std::unique_lock<std::mutex> hold(lock_);
        grew_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return count_ >= target; });
        return count_;
    }

private:
    std::unique_ptr<vexohost::Handle> h_;
    std::thread reader_;
    std::atomic<bool> run_{true};
    std::mutex lock_;
    std::condition_variable grew_;
    uint64_t count_ = 0;
};

// -v: each frame as it is queued, in the dump's line format.
void printSent(const std::string &iface, const CanMsg *msgs, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        CanMsgT m{};
        m.id = msgs[i].id;
        m.len = msgs[i].len;
        std::memcpy(m.data, msgs[i].data, sizeof m.data);
        std::printf("%s\n", formatDumpLine("", iface, m).c_str());
    }
    std::fflush(stdout);
}

// With --dbc, -I NAME is a message of the file and -D SIGNAL=VALUE,... its
// signals: both become the fixed identifier and data they stand for.
GenOptions withSignalMessage(const GenOptions &given, CLI::App *app) {
    GenOptions o = given;
    if (o.dbcFile.empty()) return o;
    const auto signals = SignalView::load(o.dbcFile);
    if (o.id == "r" || o.id == "i" || !signals->db().byName(o.id)) {
        if (o.data.find('=') != std::string::npos)
            throw UsageError("--data: SIGNAL=VALUE needs -I naming a message of " + o.dbcFile);
        return o;
    }
    if (o.data == "i") throw UsageError("--data i is for raw bytes; give a message's signals as SIGNAL=VALUE,...");
    const bool randomData = o.data == "r";
    std::string why;
    const auto f = signals->frame(randomData ? o.id : o.id + ":" + o.data, &why);
    if (!f) throw UsageError("--data: " + why);
    const std::string frame = formatFrame(f->id, f->len, f->data.data());
    o.id = frame.substr(0, frame.find('#'));
    if (!randomData) o.data = frame.substr(frame.find('#') + 1);
    if (app->count("--len") == 0) o.len = std::to_string(f->len);
    return o;
}

int runGen(const GenOptions &given, CLI::App *app) {
    const std::string cmd = "gen";
    const GenOptions o = withSignalMessage(given, app);

    const Mode idMode = modeOf(o.id);
    uint32_t fixedId = 0;
    std::string why;
    if (idMode == Mode::Fixed) {
        // As cangen: any hex value. Up to 7FF it is 11-bit unless -e, or
        // unless written with 8 digits as the frame syntax writes 29-bit ones;
        // beyond it 29-bit.
        uint64_t v = 0;
        const bool hex = !o.id.empty() && o.id.size() <= 8 &&
                         o.id.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        if (!hex || !parseNumber("0x" + o.id, kMaxExtId, &v))
            throw UsageError("--id: '" + o.id + "' is not a hex identifier up to 1FFFFFFF, i or r");
        fixedId = o.extended || o.id.size() == 8 || v > kMaxStdId ? VEXO_ID_EXT_FLAG | uint32_t(v) : uint32_t(v);
    }
    const uint32_t maxId = o.extended ? kMaxExtId : kMaxStdId;
    const Mode dataMode = modeOf(o.data);
    Frame fixedData;
    if (dataMode == Mode::Fixed) {
        auto f = parseFrame("000#" + o.data, &why);
        if (!f) throw UsageError("--data: " + why + " (or i for incrementing, r for random)");
        fixedData = *f;
    }
    // Fixed data sets the length unless -L is given; a longer -L pads it
    // with zero bytes, as cangen does.
    const bool lenGiven = app->count("--len") > 0;
    const std::string lenText = lenGiven || dataMode != Mode::Fixed ? o.len : std::to_string(fixedData.len);
    const unsigned maxLen = kMaxDataBytes;
    const Mode lenMode = modeOf(lenText);
    unsigned fixedLen = 0;
    if (lenMode == Mode::Fixed) {
        uint64_t v = 0;
        if (!parseNumber(lenText, kMaxDataBytes, &v))
            throw UsageError("--len: '" + lenText + "' is not 0..8, i or r");
        fixedLen = unsigned(v);
    }
    const uint64_t gapNs = o.flood ? 0 : o.gapUs > 0 ? uint64_t(o.gapUs) * 1000 : uint64_t(o.gapMs * 1e6);
    const uint64_t count = o.count > 0 ? uint64_t(o.count) : 0;
    const uint64_t burst = o.burst;

    StopSignals::install();
    Session session(cmd);
    if (!session.start(o.common, {o.net})) return kExitFailure;
    const int32_t net = session.resolveNet(o.net);
    auto h = session.open(net, 0, kTxQueue, 16, o.timeoutMs, 0);
    if (!h) return kExitFailure;
    vexohost::Handle *raw = h.get();
    StopSignals::onStop([raw] { raw->ioctl(10); });  // ends a waiting write with 4
    // Every frame the gateway confirmed is counted from its local echo, on
    // a handle of its own that receives the identifiers gen sends.
    int32_t first = 0, last = int32_t(kMaxStdId);
    // 29-bit identifiers are enabled as their one group.
    if (idMode == Mode::Fixed) first = last = int32_t(isExtended(fixedId) ? VEXO_ID_EXT_FLAG : fixedId);
    else if (o.extended) first = last = int32_t(VEXO_ID_EXT_FLAG);
    EchoCounter echoes;
    if (!echoes.start(session, net, first, last)) return kExitFailure;

    const std::string iface = "net" + std::to_string(net);
    std::mt19937_64 rng(o.seed ? o.seed : std::random_device{}());
    auto frameAt = [&](uint64_t seq) {
        CanMsg m{};
        switch (idMode) {
        case Mode::Fixed: m.id = fixedId; break;
        case Mode::Inc: m.id = uint32_t(seq % (uint64_t(maxId) + 1)); break;
        case Mode::Random: m.id = uint32_t(rng() % (uint64_t(maxId) + 1)); break;
        }
        if (idMode != Mode::Fixed && o.extended) m.id |= VEXO_ID_EXT_FLAG;
        unsigned len = fixedLen;
        // As cangen: the length counts up from 1 (then 8, 0, 1, ...).
        if (lenMode == Mode::Inc) len = unsigned((seq + 1) % (maxLen + 1));
        else if (lenMode == Mode::Random) len = unsigned(rng() % (maxLen + 1));
        m.len = uint8_t(len);
        if (dataMode == Mode::Inc) {
            for (unsigned i = 0; i < len; ++i) m.data[i] = uint8_t(seq >> (8 * i));
        } else if (dataMode == Mode::Random) {
            const uint64_t v = rng();
            std::memcpy(m.data, &v, len);
        } else {
            std::memcpy(m.data, fixedData.data.data(), std::min<unsigned>(len, fixedData.len));
        }
        return m;
    };

    Progress progress;
    uint64_t sent = 0, checked = 0;  // checked: covered by the last waiting write
    int result = 0;
    const uint64_t startNs = monotonicNs();
    auto seconds = [&] { return double(monotonicNs() - startNs) / 1e9; };
    auto line = [&] {
        return iface + ": " + plural(sent, "frame", "frames") + " sent, " + std::to_string(echoes.count()) +
               " confirmed" + rateSuffix(sent, seconds());
    };
    // Frames are queued without waiting, so that the gateway always has the
    // window's 16 in flight: a frame or an echo that the network loses then
    // holds up only itself, where waiting for each confirmation stalled the
    // run for every retransmission. The last frame, one a second, and each
    // one after which the run would idle for long anyway are written
    // waiting: that confirms everything before them and ends the run on a
    // lost link.
    std::vector<CanMsg> pending;  // made, not yet taken by the queue
    uint64_t made = 0;
    uint64_t checkedNs = startNs;  // the last write that waited
    auto fail = [&](const char *what, int r) {
        progress.finish();
        result = failResult(cmd, iface + ": " + what, r);
    };
    while (!StopSignals::stopRequested() && result == 0) {
        const uint64_t now = monotonicNs();
        // Every frame that is due by now, at most a burst per pass.
        uint64_t due = gapNs == 0 ? made + kBurst : ((now - startNs) / gapNs + 1) * burst;
        if (count) due = std::min(due, count);
        while (made < due && pending.size() < size_t(kBurst)) pending.push_back(frameAt(made++));
        const bool last = count && made == count;
        // Once a second a frame is written waiting too: the count of
        // confirmed frames (and a lost link) is never more than that old.
        const bool wait = last || gapNs >= kWaitingGapNs || now - checkedNs >= kCheckpointNs;
        // Queue what is pending; for a wait, all but the final frame.
        int32_t n = int32_t(pending.size()) - (wait ? 1 : 0);
        if (n > 0) {
            const int r = h->send(pending.data(), &n);
            if (r != 0 && r != VEXO_RING_FULL) { fail("write", r); break; }
            if (o.verbose) printSent(iface, pending.data(), n);
            pending.erase(pending.begin(), pending.begin() + n);
            sent += uint64_t(n);
        }
        if (wait && pending.size() == 1) {
            // The wait covers every frame queued since the last one:
            // --timeout for each window's worth of them, so that a slow but
            // steady gateway is not taken for a silent one.
            if (o.timeoutMs > 0) {
                const uint64_t windows = (sent - checked) / kWindow + 1;
                int32_t ms = int32_t(std::min<uint64_t>(uint64_t(o.timeoutMs) * windows, INT32_MAX));
                if (const int r = h->ioctl(VEXO_IOCTL_SET_TX_TIMEOUT, &ms); r != 0) { fail("write", r); break; }
            }
            int32_t one = 1;
            const int r = h->write(pending.data(), &one);
            if (r == VEXO_EINTR && StopSignals::stopRequested()) break;
            if (r != 0) { fail("write", r); break; }
            if (one == 1) {
                if (o.verbose) printSent(iface, pending.data(), 1);
                pending.clear();
                checked = ++sent;
                checkedNs = monotonicNs();
                if (last) break;
            }
        }
        progress.update(line());
        if (pending.empty() && gapNs > 0) {
            sleepUntilNs(startNs + (made / burst) * gapNs);
        } else if (!pending.empty()) {
            // The queue is full: it drains at the bus rate.
            sleepUntilNs(monotonicNs() + kFullBackoffNs);
        }
    }
    const bool interrupted = StopSignals::stopRequested() && result == 0 && (count == 0 || checked < count);
    StopSignals::clearCallbacks();
    progress.finish();
    const double secs = seconds();
    // What was queued when the run ended is still on its way: its echoes
    // are waited for (a healthy gateway confirms within a round trip, a
    // dead one has ended the run already).
    const uint64_t confirmed = echoes.waitFor(sent, result == 0 ? 1000 : 0);
    if (o.common.json) {
        nlohmann::ordered_json j;
        j["net"] = iface;
        j["sent"] = sent;
        j["confirmed"] = confirmed;
        j["seconds"] = secs;
        j["rate"] = secs > 0 ? double(sent) / secs : 0.0;
        j["interrupted"] = interrupted;
        std::printf("%s\n", j.dump().c_str());
    } else {
        std::printf("%s: %s sent, %llu confirmed by the gateway in %.3f s%s%s\n", iface.c_str(),
                    plural(sent, "frame", "frames").c_str(), (unsigned long long)confirmed, secs,
                    rateSuffix(sent, secs).c_str(), interrupted ? "; interrupted" : "");
    }
    return result;  // Ctrl-C is a normal end, as for cangen
}

}  // namespace

Subcommand addGenCommand(CLI::App &app) {
    auto o = std::make_shared<GenOptions>();
    CLI::App *c = app.add_subcommand("gen", "Generate CAN traffic on a net");
    c->footer(
        "Examples:\n"
        "  vexocan gen net1                       random identifiers, lengths and data, 200 ms apart\n"
        "  vexocan gen net1 -I 123 -D 11223344 -L 8 -g 10   fixed frame padded to 8 bytes, 10 ms apart\n"
        "  vexocan gen net1 -e -I i -c 5 -g 100 -n 500      bursts of 5 incrementing 29-bit ids\n\n"
        "Generate CAN traffic on a net, with cangen's options and defaults. Frames are queued without "
        "waiting for each confirmation, so that the gateway always has the 16 frames in flight "
        "that a handle may have; frames due while the queue (512) is full wait in gen and go "
        "as soon as it has room, so a paced run keeps its rate on average. The last frame of a "
        "run with -n, one frame a second, and every frame when the gap is 100 ms or more, is "
        "written waiting for the confirmation of everything before it (--timeout for every 16 "
        "frames it covers). The summary gives what was sent, its rate, and every frame the "
        "gateway confirmed (counted from the local echoes; what is still in flight at the end is "
        "waited for up to 1 s). A lost link ends the run with exit status 1. On a terminal a "
        "progress line appears once the run has lasted 2 s. Ctrl-C ends the run with its "
        "summary and exit status 0.");
    addNetArgument(c, &o->net);
    c->add_option("-I,--id", o->id,
                  "Identifier: r random (default), i incrementing, or any hex up to 1FFFFFFF (29-bit "
                  "above 7FF, with 8 digits, or with -e)")
        ->capture_default_str()
        ->type_name("r|i|HEX");
    c->add_option("-L,--len", o->len,
                  "Data length: r random 0..8 (default), i incrementing (1, 2, ... 8, 0, 1, ... as cangen), or N 0..8 (fixed data "
                  "shorter than N is padded with zero bytes; default for fixed data: its length)")
        ->capture_default_str()
        ->type_name("r|i|N");
    c->add_option("-D,--data", o->data,
                  "Data: r random (default), i incrementing (the frame number, little-endian), or "
                  "fixed hex bytes such as DEADBEEF")
        ->capture_default_str()
        ->type_name("r|i|HEX");
    c->add_flag("-e,--extended", o->extended, "29-bit identifiers (for i, r and fixed hex)");
    c->add_option("--dbc", o->dbcFile,
                  "A DBC file: -I may then name one of its messages, and -D give its signals as "
                  "SIGNAL=VALUE,... (physical values or value names; others raw 0; -D r: random "
                  "bytes of the message's length)")
        ->type_name("FILE");
    auto gap = c->add_option("-g,--gap", o->gapMs, "Milliseconds from one frame to the next (0: no gap, as --flood)")
                   ->capture_default_str()
                   ->check(realNumber(0, 3600000))
                   ->type_name("MS");
    auto gapUs = c->add_option("--gap-us", o->gapUs, "The gap in microseconds instead (more than 0)")
                     ->excludes(gap)
                     ->check(wholeNumber(1, 3600000000))
                     ->type_name("US");
    c->add_flag("--flood", o->flood, "No gap: as fast as the gateway takes them (as -g 0)")
        ->excludes(gap)
        ->excludes(gapUs);
    c->add_option("-c,--burst", o->burst, "Frames sent back to back at each gap (default 1)")
        ->check(wholeNumber(1, 200))
        ->type_name("COUNT");
    c->add_flag("-v,--verbose", o->verbose, "Print each frame as it is queued, as dump prints it");
    c->add_option("-n,--count", o->count, "Frames to send (at least 1; default: until Ctrl-C)")
        ->check(wholeNumber(1, kMaxCount))
        ->type_name("COUNT");
    addConfirmTimeoutOption(c, &o->timeoutMs,
                            "Milliseconds to wait for the confirmation of 16 frames (0: no limit)");
    c->add_option("--seed", o->seed, "Seed of the random data (0: a random seed)")
        ->check(wholeNumber(0, 4294967295))
        ->type_name("N");
    addJsonOption(c, &o->common, "Print the summary as one JSON object");
    addCommonOptions(c, &o->common);
    return Subcommand{c, [o, c] { return runGen(*o, c); }};
}

}  // namespace vexocan
