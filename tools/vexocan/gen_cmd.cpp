// `vexocan gen NET`: a traffic generator with cangen's options.
#include "vexocan/subcommands.h"

#include "vexocan/frame_syntax.h"
#include "vexocan/tool_common.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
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
    std::string id = "123";
    std::string len;  // "": 8, or the length of fixed data
    std::string data = "i";
    bool extended = false;
    double gapMs = 200;
    int64_t gapUs = -1;
    bool flood = false;
    int64_t count = -1;  // -1: until Ctrl-C
    int64_t timeoutMs = 2000;
    uint32_t seed = 0;
};

enum class Mode { Inc, Random, Fixed };

Mode modeOf(const std::string &s) {
    return s == "i" ? Mode::Inc : s == "r" ? Mode::Random : Mode::Fixed;
}

int runGen(const GenOptions &o, CLI::App *app) {
    const std::string cmd = "gen";
    if (app->count("--count") && o.count <= 0)
        throw UsageError("--count " + std::to_string(o.count) + ": must be at least 1 (leave it out to run until Ctrl-C)");
    if (app->count("--gap") && !(o.gapMs >= 0))
        throw UsageError("--gap must be 0 (no gap) or more ms");
    if (app->count("--gap-us") && o.gapUs <= 0)
        throw UsageError("--gap-us must be more than 0 (-g 0 or --flood: no gap)");

    const uint32_t maxId = o.extended ? kMaxExtId : kMaxStdId;
    const Mode idMode = modeOf(o.id);
    uint32_t fixedId = 0;
    std::string why;
    if (idMode == Mode::Fixed) {
        uint64_t v = 0;
        if (o.extended) {
            // With -e any hex value up to 1FFFFFFF is a 29-bit identifier.
            bool hex = !o.id.empty() && o.id.size() <= 8 &&
                       o.id.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
            if (!hex || !parseNumber("0x" + o.id, kMaxExtId, &v))
                throw UsageError("--id: '" + o.id + "' is not a 29-bit hex identifier (at most 1FFFFFFF), i or r");
            fixedId = VEXO_ID_EXT_FLAG | uint32_t(v);
        } else {
            auto f = parseFrame(o.id + "#", &why);
            if (!f) throw UsageError("--id: " + why + " (or i for incrementing, r for random)");
            fixedId = f->id;
        }
    }
    const Mode dataMode = modeOf(o.data);
    Frame fixedData;
    if (dataMode == Mode::Fixed) {
        auto f = parseFrame("000#" + o.data, &why);
        if (!f) throw UsageError("--data: " + why + " (or i for incrementing, r for random)");
        fixedData = *f;
    }
    const unsigned maxLen = dataMode == Mode::Fixed ? fixedData.len : kMaxDataBytes;
    const Mode lenMode = o.len.empty() ? Mode::Fixed : modeOf(o.len);
    unsigned fixedLen = maxLen;
    if (!o.len.empty() && lenMode == Mode::Fixed) {
        uint64_t v = 0;
        if (!parseNumber(o.len, kMaxDataBytes, &v))
            throw UsageError("--len: '" + o.len + "' is not 0..8, i or r");
        if (v > maxLen) throw UsageError("--len " + o.len + " is longer than the fixed data");
        fixedLen = unsigned(v);
    }
    const uint64_t gapNs = o.flood ? 0 : o.gapUs > 0 ? uint64_t(o.gapUs) * 1000 : uint64_t(o.gapMs * 1e6);
    const uint64_t count = o.count > 0 ? uint64_t(o.count) : 0;

    StopSignals::install();
    Session session(cmd);
    if (!session.start(o.common)) return kExitFailure;
    const int32_t net = session.resolveNet(o.net);
    auto h = session.open(net, 0, kTxQueue, 16, o.timeoutMs, 0);
    if (!h) return kExitFailure;
    vexohost::Handle *raw = h.get();
    StopSignals::onStop([raw] { raw->ioctl(10); });  // ends a waiting write with 4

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
        if (lenMode == Mode::Inc) len = unsigned(seq % (maxLen + 1));
        else if (lenMode == Mode::Random) len = unsigned(rng() % (maxLen + 1));
        m.len = uint8_t(len);
        if (dataMode == Mode::Inc) {
            for (unsigned i = 0; i < len; ++i) m.data[i] = uint8_t(seq >> (8 * i));
        } else if (dataMode == Mode::Random) {
            const uint64_t v = rng();
            std::memcpy(m.data, &v, len);
        } else {
            std::memcpy(m.data, fixedData.data.data(), len);
        }
        return m;
    };

    Progress progress;
    uint64_t sent = 0, confirmed = 0;
    int result = 0;
    const uint64_t startNs = monotonicNs();
    auto seconds = [&] { return double(monotonicNs() - startNs) / 1e9; };
    auto line = [&] {
        return iface + ": " + plural(sent, "frame", "frames") + " sent, " + std::to_string(confirmed) +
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
        uint64_t due = gapNs == 0 ? made + kBurst : (now - startNs) / gapNs + 1;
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
            pending.erase(pending.begin(), pending.begin() + n);
            sent += uint64_t(n);
        }
        if (wait && pending.size() == 1) {
            // The wait covers every frame queued since the last one:
            // --timeout for each window's worth of them, so that a slow but
            // steady gateway is not taken for a silent one.
            if (o.timeoutMs > 0) {
                const uint64_t windows = (sent - confirmed) / kWindow + 1;
                int32_t ms = int32_t(std::min<uint64_t>(uint64_t(o.timeoutMs) * windows, INT32_MAX));
                if (const int r = h->ioctl(VEXO_IOCTL_SET_TX_TIMEOUT, &ms); r != 0) { fail("write", r); break; }
            }
            int32_t one = 1;
            const int r = h->write(pending.data(), &one);
            if (r == VEXO_EINTR && StopSignals::stopRequested()) break;
            if (r != 0) { fail("write", r); break; }
            if (one == 1) {
                pending.clear();
                confirmed = ++sent;
                checkedNs = monotonicNs();
                if (last) break;
            }
        }
        progress.update(line());
        if (pending.empty() && gapNs > 0) {
            sleepUntilNs(startNs + made * gapNs);
        } else if (!pending.empty()) {
            // The queue is full: it drains at the bus rate.
            sleepUntilNs(monotonicNs() + kFullBackoffNs);
        }
    }
    const bool interrupted = StopSignals::stopRequested() && result == 0 && (count == 0 || confirmed < count);
    StopSignals::clearCallbacks();
    progress.finish();
    const double secs = seconds();
    if (o.common.json) {
        nlohmann::ordered_json j;
        j["net"] = iface;
        j["sent"] = sent;
        j["confirmed"] = confirmed;
        j["seconds"] = secs;
        j["interrupted"] = interrupted;
        std::printf("%s\n", j.dump().c_str());
    } else {
        std::printf("%s: %s sent, %llu confirmed in %.3f s%s%s\n", iface.c_str(),
                    plural(sent, "frame", "frames").c_str(), (unsigned long long)confirmed, secs,
                    rateSuffix(confirmed, secs).c_str(), interrupted ? "; interrupted" : "");
    }
    if (interrupted) return kExitInterrupted;
    return result;
}

}  // namespace

Subcommand addGenCommand(CLI::App &app) {
    auto o = std::make_shared<GenOptions>();
    CLI::App *c = app.add_subcommand("gen", "Generate CAN traffic on a net");
    c->footer("Generate CAN traffic on a net, with cangen's options. Frames are queued without "
        "waiting for each confirmation, so that the gateway always has the 16 frames in flight "
        "that a handle may have; frames due while the queue (512) is full wait in gen and go "
        "as soon as it has room, so a paced run keeps its rate on average. The last frame of a "
        "run with -n, one frame a second, and every frame when the gap is 100 ms or more, is "
        "written waiting for the confirmation of everything before it (--timeout for every 16 "
        "frames it covers); 'confirmed' counts what such writes confirmed. "
        "A lost link ends the run with exit status 1. On a terminal a progress line appears once "
        "the run has lasted 2 s; a summary ends the run. Ctrl-C stops it (exit status 130).");
    addNetArgument(c, &o->net);
    c->add_option("-I,--id", o->id,
                  "Identifier: i incrementing, r random, or fixed hex (3 digits 11-bit, 8 digits "
                  "29-bit; with -e any hex up to 1FFFFFFF)")
        ->capture_default_str()
        ->type_name("i|r|HEX");
    c->add_option("-L,--len", o->len,
                  "Data length: i incrementing 0..8, r random, or N 0..8 (default 8, or the length "
                  "of fixed data)")
        ->type_name("i|r|N");
    c->add_option("-D,--data", o->data,
                  "Data: i incrementing (the frame number, little-endian), r random, or fixed hex "
                  "bytes such as DEADBEEF")
        ->capture_default_str()
        ->type_name("i|r|HEX");
    c->add_flag("-e,--extended", o->extended, "29-bit identifiers (for i, r and fixed hex)");
    auto gap = c->add_option("-g,--gap", o->gapMs, "Milliseconds from one frame to the next (0: no gap, as --flood)")
                   ->capture_default_str()
                   ->type_name("MS");
    auto gapUs = c->add_option("--gap-us", o->gapUs, "The gap in microseconds instead (more than 0)")
                     ->excludes(gap)
                     ->type_name("US");
    c->add_flag("--flood", o->flood, "No gap: as fast as the gateway takes them (as -g 0)")
        ->excludes(gap)
        ->excludes(gapUs);
    c->add_option("-n,--count", o->count, "Frames to send (at least 1; default: until Ctrl-C)")
        ->type_name("COUNT");
    addConfirmTimeoutOption(c, &o->timeoutMs,
                            "Milliseconds to wait for the confirmation of 16 frames (0: no limit)");
    c->add_option("--seed", o->seed, "Seed of the random data (0: a random seed)")->type_name("N");
    addJsonOption(c, &o->common, "Print the summary as one JSON object");
    addCommonOptions(c, &o->common);
    return Subcommand{c, [o, c] { return runGen(*o, c); }};
}

}  // namespace vexocan
