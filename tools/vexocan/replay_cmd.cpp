// `vexocan replay NET FILE`, `vexocan replay FILE IFACE=NET...`: send the
// frames of a log file, as canplayer does.
#include "vexocan/subcommands.h"

#include "vexocan/frame_syntax.h"
#include "vexocan/tool_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vexocan {

namespace {

constexpr int32_t kMaxBatch = 200;  // fits the transmit queue of 256 entries

struct ReplayOptions {
    CommonOptions common;
    std::vector<std::string> args;  // NET FILE, FILE IFACE=NET..., or with -I
    std::string input;              // -I FILE
    std::string iface;
    std::string loop = "1";         // -l N|i
    double gapMs = 0;               // -g
    bool ignoreTimes = false;       // -t, --fast
    bool strict = false;
    int64_t timeoutMs = 2000;
};

struct Timed {
    uint64_t micros;
    size_t target;  // index into the handles
    CanMsg msg;
};

// What the command line asks for: the log and where its interfaces go.
struct Plan {
    std::string file;
    std::string net;                          // all (or --iface) lines to this net
    std::map<std::string, std::string> maps;  // log interface -> net
};

Plan planOf(const ReplayOptions &o) {
    Plan p;
    std::vector<std::string> plain;
    for (const auto &a : o.args) {
        const size_t eq = a.find('=');
        if (eq == std::string::npos) {
            plain.push_back(a);
            continue;
        }
        if (eq == 0 || eq + 1 == a.size())
            throw UsageError("interface mapping '" + a + "' must be IFACE=NET (e.g. can0=net2)");
        if (!p.maps.emplace(a.substr(0, eq), a.substr(eq + 1)).second)
            throw UsageError("interface " + a.substr(0, eq) + " is mapped twice");
    }
    if (!o.input.empty()) {
        p.file = o.input;
        if (plain.size() > 1) throw UsageError("with -I FILE give at most one NET");
        if (!plain.empty()) p.net = plain[0];
    } else if (plain.size() == 2) {
        p.net = plain[0];
        p.file = plain[1];
    } else if (plain.size() == 1 && !p.maps.empty()) {
        p.file = plain[0];
    } else {
        throw UsageError("give NET FILE, or FILE with IFACE=NET mappings (see --help)");
    }
    if (!p.net.empty() && !p.maps.empty())
        throw UsageError("give either a NET for every line or IFACE=NET mappings, not both");
    if (!p.maps.empty() && !o.iface.empty()) throw UsageError("--iface goes with NET, not with mappings");
    return p;
}

// Reads the whole input; false after printing why (the system's reason).
bool readInput(const std::string &cmd, const std::string &file, std::string *text) {
    const bool stdinput = file == "-";
    const std::string name = stdinput ? "standard input" : file;
    int fd = STDIN_FILENO;
    if (stdinput) {
        if (isatty(fd)) {
            printError(cmd, "standard input is a terminal: pipe or redirect a log into it");
            return false;
        }
    } else {
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            printError(cmd, "cannot read " + file + ": " + std::strerror(errno));
            return false;
        }
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        printError(cmd, "cannot read " + name + ": " + std::strerror(EISDIR));
        if (!stdinput) ::close(fd);
        return false;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text->append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            printError(cmd, "cannot read " + name + ": " + std::strerror(errno));
            if (!stdinput) ::close(fd);
            return false;
        }
        break;
    }
    if (!stdinput) ::close(fd);
    return true;
}

int runReplay(const ReplayOptions &o) {
    const std::string cmd = "replay";
    const Plan plan = planOf(o);
    uint64_t loops = 1;  // 0: until Ctrl-C
    if (o.loop == "i") loops = 0;
    else if (!parseNumber(o.loop, 1'000'000'000, &loops) || loops == 0)
        throw UsageError("-l " + o.loop + ": give a number of runs of at least 1, or i for endless");
    if (o.gapMs < 0) throw UsageError("-g must not be negative");
    const std::string name = plan.file == "-" ? "standard input" : plan.file;

    std::string text;
    if (!readInput(cmd, plan.file, &text)) return kExitFailure;

    // The whole log is checked first: a malformed line sends nothing. Lines
    // of frames the gateway cannot send are skipped and counted (or, with
    // --strict, refuse the log).
    struct Line {
        uint64_t micros;
        std::string iface;
        CanMsg msg;
    };
    std::vector<Line> lines;
    std::map<std::string, uint64_t> skipped;  // kind -> count
    std::string firstSkip;
    size_t pos = 0;
    for (size_t lineNo = 1; pos < text.size(); ++lineNo) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        LogRecord rec;
        std::string why;
        const std::string where = name + ":" + std::to_string(lineNo);
        switch (parseLogLine(line, &rec, &why)) {
        case LogParse::Skip: break;
        case LogParse::Error: throw UsageError(where + ": " + why);
        case LogParse::Unsupported:
            if (o.strict) throw UsageError(where + ": " + why + ": the gateway cannot send it (--strict)");
            if (firstSkip.empty()) firstSkip = where;
            ++skipped[why];
            break;
        case LogParse::Record:
            if (rec.event) {
                if (firstSkip.empty()) firstSkip = where;
                ++skipped["event"];
                break;
            }
            lines.push_back({rec.micros, rec.iface, rec.frame.toMsg()});
        }
    }
    if (!skipped.empty()) {
        std::string list;
        uint64_t total = 0;
        for (const auto &[kind, n] : skipped) {
            list += (list.empty() ? "" : ", ") + plural(n, kind, kind + "s");
            total += n;
        }
        printError(cmd, "skipping " + plural(total, "line", "lines") + " the gateway cannot send (" +
                            list + "; the first at " + firstSkip + ")");
    }

    StopSignals::install();
    Session session(cmd);
    if (!session.start(o.common)) return kExitFailure;
    // Targets: one handle per net.
    std::vector<int32_t> nets;
    auto targetOf = [&](int32_t net) {
        for (size_t i = 0; i < nets.size(); ++i)
            if (nets[i] == net) return i;
        nets.push_back(net);
        return nets.size() - 1;
    };
    std::map<std::string, size_t> route;
    if (!plan.net.empty()) targetOf(session.resolveNet(plan.net));
    for (const auto &[iface, net] : plan.maps) route[iface] = targetOf(session.resolveNet(net));
    std::vector<Timed> frames;
    for (const auto &l : lines) {
        if (!plan.net.empty()) {
            if (o.iface.empty() || l.iface == o.iface) frames.push_back({l.micros, 0, l.msg});
        } else if (auto it = route.find(l.iface); it != route.end()) {
            frames.push_back({l.micros, it->second, l.msg});
        }
    }
    if (frames.empty()) {
        printError(cmd, "nothing to replay: no frame in " + name +
                            (o.iface.empty() && plan.maps.empty() ? std::string() : " for the interfaces asked for"));
        return kExitFailure;
    }

    std::vector<std::unique_ptr<vexohost::Handle>> handles;
    for (int32_t net : nets) {
        auto h = session.open(net, 0, 256, 16, o.timeoutMs, 0);
        if (!h) return kExitFailure;
        handles.push_back(std::move(h));
    }
    std::vector<vexohost::Handle *> raws;
    for (auto &h : handles) raws.push_back(h.get());
    StopSignals::onStop([raws] {
        for (auto *h : raws) h->ioctl(10);
    });

    std::string ifaces;
    for (int32_t net : nets) ifaces += (ifaces.empty() ? "net" : ", net") + std::to_string(net);
    Progress progress;
    const uint64_t gapNs = uint64_t(o.gapMs * 1e6);
    const uint64_t firstMicros = frames.front().micros;
    const uint64_t startNs = monotonicNs();
    uint64_t done = 0, run = 0;
    int result = 0;
    std::vector<CanMsg> batch;
    for (; (loops == 0 || run < loops) && result == 0 && !StopSignals::stopRequested(); ++run) {
        // Each run keeps the log's timing from its own start.
        const uint64_t runStart = monotonicNs();
        uint64_t lastSent = 0;
        // A frame is due at its offset from the first one (time stamps that
        // go backwards make it due at once), and never sooner than the gap
        // after the previous one.
        auto dueNs = [&](size_t i) {
            uint64_t due = runStart;
            const uint64_t m = frames[i].micros;
            if (!o.ignoreTimes && m > firstMicros) due += (m - firstMicros) * 1000;
            if (lastSent && lastSent + gapNs > due) due = lastSent + gapNs;
            return due;
        };
        for (size_t next = 0; next < frames.size() && !StopSignals::stopRequested();) {
            sleepUntilNs(dueNs(next));
            if (StopSignals::stopRequested()) break;
            // Everything already due for the same net goes in one write.
            const uint64_t now = monotonicNs();
            batch.clear();
            const size_t target = frames[next].target;
            for (size_t i = next; i < frames.size() && batch.size() < size_t(kMaxBatch); ++i) {
                if (frames[i].target != target) break;
                if (i > next && (gapNs || dueNs(i) > now)) break;
                batch.push_back(frames[i].msg);
            }
            int32_t n = int32_t(batch.size());
            const int r = handles[target]->write(batch.data(), &n);
            lastSent = monotonicNs();
            if (r == VEXO_EINTR && StopSignals::stopRequested()) break;
            if (r != 0) {
                progress.finish();
                result = failResult(cmd, "net" + std::to_string(nets[target]) + ": write of frame " +
                                             std::to_string(next + 1), r);
                break;
            }
            next += size_t(n);
            done += uint64_t(n);
            progress.update(ifaces + ": " + std::to_string(done) + " frames replayed");
        }
    }
    const bool interrupted = StopSignals::stopRequested() && result == 0 &&
                             (loops == 0 || done < loops * frames.size());
    StopSignals::clearCallbacks();
    progress.finish();
    const double secs = double(monotonicNs() - startNs) / 1e9;
    if (o.common.json) {
        nlohmann::ordered_json j;
        j["nets"] = nets;
        j["file"] = name;
        j["replayed"] = done;
        j["framesInLog"] = frames.size();
        j["runs"] = run;
        j["skipped"] = skipped;
        j["seconds"] = secs;
        j["interrupted"] = interrupted;
        std::printf("%s\n", j.dump().c_str());
    } else {
        // "N of M frames", or for an endless loop "N frames (M per run)".
        const std::string what = loops == 0
            ? plural(done, "frame", "frames") + " (" + std::to_string(frames.size()) + " per run)"
            : std::to_string(done) + " of " + plural(loops * frames.size(), "frame", "frames");
        std::printf("%s: %s replayed from %s in %.3f s%s%s%s\n", ifaces.c_str(), what.c_str(),
                    name.c_str(), secs, loops == 1 ? "" : (", " + plural(run, "run", "runs")).c_str(),
                    rateSuffix(done, secs).c_str(), interrupted ? "; interrupted" : "");
    }
    if (interrupted) return kExitInterrupted;
    return result;
}

}  // namespace

Subcommand addReplayCommand(CLI::App &app) {
    auto o = std::make_shared<ReplayOptions>();
    CLI::App *c = app.add_subcommand("replay", "Send the frames of a log file, as canplayer does");
    c->footer(
        "Examples:\n"
        "  vexocan replay net1 bus.log            every line of bus.log to net1\n"
        "  vexocan replay bus.log can0=net1 can1=net2   per interface, as canplayer maps them\n"
        "  vexocan replay net2 - < bus.log        from standard input (read whole first)\n\n"
        "Sends the frames of a log with lines '(SECONDS.MICROSECONDS) IFACE ID#DATA' (candump -L, "
        "dump -L), keeping their relative timing unless -t. Lines that do not start with '(' are "
        "skipped; a malformed line stops before anything is sent (exit 2). Remote, error and CAN FD "
        "frames and event lines (IFACE.ev) cannot be sent: they are skipped with a warning, or "
        "refused with --strict. Each write waits for the gateway's confirmation. A progress line "
        "is shown on a terminal once the run has lasted 2 s. A log with nothing to replay, or "
        "that cannot be read, exits with 1; Ctrl-C with 130.");
    c->add_option("ARGS", o->args,
                  "NET FILE (FILE '-': standard input), or FILE with IFACE=NET mappings (only the "
                  "mapped interfaces are replayed)")
        ->type_name("NET FILE | FILE IFACE=NET...");
    c->add_option("-I,--input", o->input, "The log file (then ARGS are NET or the mappings)")
        ->type_name("FILE");
    c->add_option("-l,--loop", o->loop, "Replay the log N times, or i: until Ctrl-C")
        ->capture_default_str()
        ->type_name("N|i");
    c->add_option("-g,--gap", o->gapMs, "At least MS milliseconds between two frames")
        ->type_name("MS");
    c->add_flag("-t,--fast", o->ignoreTimes,
                "Ignore the time stamps: send as fast as the gateway confirms (or -g apart)");
    c->add_option("--iface", o->iface, "With NET: replay only the lines of this interface (e.g. net1)")
        ->type_name("NAME");
    c->add_flag("--strict", o->strict, "Refuse the whole log if any line cannot be sent");
    addConfirmTimeoutOption(c, &o->timeoutMs, "Milliseconds to wait for a confirmation (0: no limit)");
    addJsonOption(c, &o->common, "Print the summary as one JSON object");
    addCommonOptions(c, &o->common);
    return Subcommand{c, [o] { return runReplay(*o); }};
}

}  // namespace vexocan
