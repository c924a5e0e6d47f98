// `vexocan gen NET`: a traffic generator.
#include "vexocan/subcommands.h"

#include "vexocan/frame_syntax.h"
#include "vexocan/tool_common.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vexocan {

namespace {

constexpr int32_t kBurst = 64;  // frames per blocking write when there is no gap

struct GenOptions {
    CommonOptions common;
    int32_t net = 0;
    std::string id = "123";
    int len = -1;  // -1: 8, or the length of fixed data
    std::string data = "i";
    double gapMs = 10;
    int64_t gapUs = -1;
    uint64_t count = 0;
    int64_t timeoutMs = 2000;
    uint32_t seed = 0;
};

int runGen(const GenOptions &o) {
    const std::string cmd = "gen";
    std::string why;
    auto idFrame = parseFrame(o.id + "#", &why);
    if (!idFrame) throw UsageError("--id: " + why);
    enum class Data { Inc, Random, Fixed } mode = Data::Inc;
    Frame base = *idFrame;
    if (o.data == "i") mode = Data::Inc;
    else if (o.data == "r") mode = Data::Random;
    else {
        auto f = parseFrame(o.id + "#" + o.data, &why);
        if (!f) throw UsageError("--data: " + why + " (or i for incrementing, r for random)");
        mode = Data::Fixed;
        base = *f;
    }
    int len = o.len >= 0 ? o.len : (mode == Data::Fixed ? base.len : 8);
    if (mode == Data::Fixed && o.len >= 0 && o.len > base.len)
        throw UsageError("--len " + std::to_string(o.len) + " is longer than the fixed data");
    base.len = uint8_t(len);
    const uint64_t gapNs = o.gapUs >= 0 ? uint64_t(o.gapUs) * 1000 : uint64_t(o.gapMs * 1e6);

    StopSignals::install();
    Session session(cmd);
    if (!session.start(o.common)) return kExitFailure;
    auto h = session.open(o.net, 0, 256, 16, o.timeoutMs, 0);
    if (!h) return kExitFailure;
    vexohost::Handle *raw = h.get();
    StopSignals::onStop([raw] { raw->ioctl(10); });  // ends a waiting write with 4

    const std::string iface = "net" + std::to_string(o.net);
    std::mt19937_64 rng(o.seed ? o.seed : std::random_device{}());
    auto frameAt = [&](uint64_t seq) {
        CanMsg m = base.toMsg();
        if (mode == Data::Inc) {
            for (int i = 0; i < 8; ++i) m.data[i] = i < len ? uint8_t(seq >> (8 * i)) : 0;
        } else if (mode == Data::Random) {
            const uint64_t v = rng();
            std::memcpy(m.data, &v, sizeof v);
            for (int i = len; i < 8; ++i) m.data[i] = 0;
        }
        return m;
    };

    Progress progress;
    uint64_t sent = 0, confirmed = 0;
    int result = 0;
    const uint64_t startNs = monotonicNs();
    auto line = [&] {
        const double secs = double(monotonicNs() - startNs) / 1e9;
        return iface + ": " + std::to_string(sent) + " sent, " + std::to_string(confirmed) +
               " confirmed, " + formatRate(secs > 0 ? double(confirmed) / secs : 0);
    };
    CanMsg batch[kBurst];
    while (!StopSignals::stopRequested() && (o.count == 0 || sent < o.count)) {
        int32_t n = 1;
        if (gapNs == 0) {
            n = kBurst;
            if (o.count) n = int32_t(std::min<uint64_t>(uint64_t(n), o.count - sent));
        } else {
            sleepUntilNs(startNs + sent * gapNs);
            if (StopSignals::stopRequested()) break;
        }
        for (int32_t i = 0; i < n; ++i) batch[i] = frameAt(sent + uint64_t(i));
        const int32_t offered = n;
        sent += uint64_t(offered);
        const int r = h->write(batch, &n);
        if (r == VEXO_EINTR && StopSignals::stopRequested()) break;
        if (r != 0) {
            progress.finish();
            result = failResult(cmd, iface + ": write", r);
            break;
        }
        confirmed += uint64_t(n);
        progress.update(line());
    }
    StopSignals::clearCallbacks();
    progress.update(line(), true);
    progress.finish();
    const double secs = double(monotonicNs() - startNs) / 1e9;
    std::printf("%s: %llu frames sent, %llu confirmed in %.3f s (%s)\n", iface.c_str(),
                (unsigned long long)sent, (unsigned long long)confirmed, secs,
                formatRate(secs > 0 ? double(confirmed) / secs : 0).c_str());
    return result;
}

}  // namespace

Subcommand addGenCommand(CLI::App &app) {
    auto o = std::make_shared<GenOptions>();
    CLI::App *c = app.add_subcommand("gen", "Generate CAN traffic on a net");
    c->footer("Generate CAN traffic on a net. Each frame (or, without a gap, each burst of 64) is "
        "written and waited for until the gateway confirms it. A progress line (frames sent, "
        "confirmed, rate) is shown on a terminal; a summary ends the run.");
    addNetArgument(c, &o->net);
    c->add_option("-I,--id", o->id, "Identifier: 3 hex digits 11-bit, 8 digits 29-bit")
        ->capture_default_str()
        ->type_name("ID");
    c->add_option("-L,--len", o->len, "Data length 0..8 (default 8, or the length of fixed data)")
        ->check(CLI::Range(0, 8))
        ->type_name("N");
    c->add_option("-D,--data", o->data,
                  "Data: i incrementing (the frame number, little-endian), r random, or fixed hex "
                  "bytes such as DEADBEEF")
        ->capture_default_str()
        ->type_name("i|r|HEX");
    auto gap = c->add_option("-g,--gap", o->gapMs, "Milliseconds from one frame to the next (0: as fast as possible)")
                   ->check(CLI::NonNegativeNumber)
                   ->capture_default_str()
                   ->type_name("MS");
    c->add_option("--gap-us", o->gapUs, "The gap in microseconds instead")
        ->check(CLI::NonNegativeNumber)
        ->excludes(gap)
        ->type_name("US");
    c->add_option("-n,--count", o->count, "Frames to send (0: until Ctrl-C)")
        ->capture_default_str()
        ->type_name("COUNT");
    c->add_option("--timeout", o->timeoutMs, "Milliseconds to wait for a confirmation (0: no limit)")
        ->check(CLI::Range(int64_t(0), int64_t(2147483647)))
        ->capture_default_str()
        ->type_name("MS");
    c->add_option("--seed", o->seed, "Seed of the random data (0: a random seed)")->type_name("N");
    addCommonOptions(c, &o->common);
    return Subcommand{c, [o] { return runGen(*o); }};
}

}  // namespace vexocan
