// `vexocan replay NET FILE`: send the frames of a log file.
#include "vexocan/subcommands.h"

#include "vexocan/frame_syntax.h"
#include "vexocan/tool_common.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace vexocan {

namespace {

constexpr int32_t kMaxBatch = 200;  // fits the transmit queue of 256 entries

struct ReplayOptions {
    CommonOptions common;
    int32_t net = 0;
    std::string file;
    std::string iface;
    bool fast = false;
    int64_t timeoutMs = 2000;
};

struct Timed {
    uint64_t micros;
    CanMsg msg;
};

int runReplay(const ReplayOptions &o) {
    const std::string cmd = "replay";
    // The whole file is read and checked first: a bad line sends nothing.
    std::ifstream in(o.file);
    if (!in) {
        printError(cmd, "cannot read " + o.file);
        return kExitFailure;
    }
    std::vector<Timed> frames;
    std::string text;
    for (int lineNo = 1; std::getline(in, text); ++lineNo) {
        LogRecord rec;
        std::string why;
        switch (parseLogLine(text, &rec, &why)) {
        case LogParse::Skip: continue;
        case LogParse::Error: throw UsageError(o.file + ":" + std::to_string(lineNo) + ": " + why);
        case LogParse::Record:
            if (o.iface.empty() || rec.iface == o.iface) frames.push_back({rec.micros, rec.frame.toMsg()});
        }
    }

    StopSignals::install();
    Session session(cmd);
    if (!session.start(o.common)) return kExitFailure;
    auto h = session.open(o.net, 0, 256, 16, o.timeoutMs, 0);
    if (!h) return kExitFailure;
    vexohost::Handle *raw = h.get();
    StopSignals::onStop([raw] { raw->ioctl(10); });

    const std::string iface = "net" + std::to_string(o.net);
    Progress progress;
    const uint64_t startNs = monotonicNs();
    const uint64_t firstMicros = frames.empty() ? 0 : frames.front().micros;
    // A frame is due at its offset from the first one; time stamps that go
    // backwards make a frame due at once.
    auto dueNs = [&](size_t i) {
        const uint64_t m = frames[i].micros;
        return startNs + (m > firstMicros ? (m - firstMicros) * 1000 : 0);
    };
    size_t done = 0;
    int result = 0;
    std::vector<CanMsg> batch;
    while (done < frames.size() && !StopSignals::stopRequested()) {
        if (!o.fast) sleepUntilNs(dueNs(done));
        if (StopSignals::stopRequested()) break;
        // Everything already due goes in one write.
        const uint64_t now = monotonicNs();
        batch.clear();
        for (size_t i = done; i < frames.size() && batch.size() < size_t(kMaxBatch); ++i) {
            if (!o.fast && i > done && dueNs(i) > now) break;
            batch.push_back(frames[i].msg);
        }
        int32_t n = int32_t(batch.size());
        const int r = h->write(batch.data(), &n);
        if (r == VEXO_EINTR && StopSignals::stopRequested()) break;
        if (r != 0) {
            progress.finish();
            result = failResult(cmd, iface + ": write of frame " + std::to_string(done + 1), r);
            break;
        }
        done += size_t(n);
        progress.update(iface + ": " + std::to_string(done) + " of " + std::to_string(frames.size()) +
                        " frames replayed");
    }
    StopSignals::clearCallbacks();
    progress.finish();
    const double secs = double(monotonicNs() - startNs) / 1e9;
    std::printf("%s: %zu of %zu frames replayed from %s in %.3f s\n", iface.c_str(), done,
                frames.size(), o.file.c_str(), secs);
    return result;
}

}  // namespace

Subcommand addReplayCommand(CLI::App &app) {
    auto o = std::make_shared<ReplayOptions>();
    CLI::App *c = app.add_subcommand("replay", "Send the frames of a log file");
    c->footer("Send the frames of a log file with lines '(SECONDS.MICROSECONDS) IFACE ID#DATA' (as "
        "written by dump -L), keeping their relative timing unless --fast. Lines that do not "
        "start with '(' are skipped; a malformed line stops before anything is sent (exit 2). "
        "Each write waits for the gateway's confirmation. A progress line is shown on a terminal.");
    addNetArgument(c, &o->net);
    c->add_option("FILE", o->file, "Log file")->required();
    c->add_flag("--fast", o->fast, "Send as fast as the gateway confirms, ignoring the time stamps");
    c->add_option("--iface", o->iface, "Replay only the lines of this interface (e.g. net1)")
        ->type_name("NAME");
    c->add_option("--timeout", o->timeoutMs, "Milliseconds to wait for a confirmation (0: no limit)")
        ->check(CLI::Range(int64_t(0), int64_t(2147483647)))
        ->capture_default_str()
        ->type_name("MS");
    addCommonOptions(c, &o->common);
    return Subcommand{c, [o] { return runReplay(*o); }};
}

}  // namespace vexocan
