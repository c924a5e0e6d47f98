// `vexocan replay [FILE] [NET=LOGIF...]`, `vexocan replay NET FILE`: send
// the frames of a log file, as canplayer does (and maps interfaces as it
// does: the net on the left sends the log interface's frames on the right).
#include "vexocan/number_option.h"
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
    std::vector<std::string> args;  // [FILE] [NET=LOGIF...], NET FILE, or with -I
    std::string input;              // -I FILE
    std::string iface;
    std::string loop = "1";         // -l N|i
    double gapMs = 0;               // -g
    uint64_t skipSecs = 0;          // -s SECONDS
    bool ignoreTimes = false;       // -t, --fast
    bool verbose = false;           // -v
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
    std::string file = "-";                   // "-": standard input
    std::string net;                          // all (or --iface) lines to this net
    std::map<std::string, std::string> maps;  // log interface -> net (NET=LOGIF)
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
            throw UsageError("interface mapping '" + a + "' must be NET=LOGIF (e.g. net2=can0: can0's frames on net2)");
        if (!p.maps.emplace(a.substr(eq + 1), a.substr(0, eq)).second)
            throw UsageError("log interface " + a.substr(eq + 1) + " is mapped twice");
    }
    if (!o.input.empty()) {
        p.file = o.input;
        if (plain.size() > 1) throw UsageError("with -I FILE give at most one NET");
        if (!plain.empty()) p.net = plain[0];
    } else if (plain.size() == 2) {
        p.net = plain[0];
        p.file = plain[1];
    } else if (plain.size() == 1) {
        p.file = plain[0];
    } else if (plain.size() > 2) {
        throw UsageError("give [FILE] [NET=LOGIF...] or NET FILE (see --help)");
    }
    if (!p.net.empty() && !p.maps.empty())
        throw UsageError("give either a NET for every line or NET=LOGIF mappings, not both");
    if (!o.iface.empty() && p.net.empty()) throw UsageError("--iface goes with NET FILE");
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
    const uint64_t skipSecs = o.skipSecs;  // 0: keep every gap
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
    std::vector<std::string> named;
    if (!plan.net.empty()) named.push_back(plan.net);
    for (const auto &m : plan.maps) named.push_back(m.second);
    if (!session.start(o.common, named)) return kExitFailure;
    // Targets: one handle per net.
    std::vector<int32_t> nets;
    auto targetOf = [&](int32_t net) {
        for (size_t i = 0; i < nets.size(); ++i)
            if (nets[i] == net) return i;
        nets.push_back(net);
        return nets.size() - 1;
    };
    // As canplayer: with mappings only the mapped log interfaces are
    // replayed; without, every line goes to the net its interface names.
    std::map<std::string, size_t> route;
    if (!plan.net.empty()) targetOf(session.resolveNet(plan.net));
    for (const auto &[iface, net] : plan.maps) route[iface] = targetOf(session.resolveNet(net));
    std::vector<Timed> frames;
    for (const auto &l : lines) {
        if (!plan.net.empty()) {
            if (o.iface.empty() || l.iface == o.iface) frames.push_back({l.micros, 0, l.msg});
        } else if (!plan.maps.empty()) {
            if (auto it = route.find(l.iface); it != route.end()) frames.push_back({l.micros, it->second, l.msg});
        } else {
            auto it = route.find(l.iface);
            if (it == route.end()) {
                try {
                    it = route.emplace(l.iface, targetOf(session.resolveNet(l.iface))).first;
                } catch (const UsageError &) {
                    printError(cmd, "log interface '" + l.iface + "' of " + name +
                                        " is not a configured net (configured: " + session.configuredNets() +
                                        "); map it with NET=" + l.iface);
                    return kExitFailure;
                }
            }
            frames.push_back({l.micros, it->second, l.msg});
        }
    }
    if (frames.empty()) {
        printError(cmd, "nothing to replay: no frame in " + name +
                            (o.iface.empty() && plan.maps.empty() ? std::string() : " for the interfaces asked for"));
        return kExitFailure;
    }
    // The schedule: each frame's offset from the first, with time stamps
    // that go backwards counting as no gap, and gaps longer than -s left out.
    std::vector<uint64_t> offsetUs(frames.size(), 0);
    for (size_t i = 1; i < frames.size(); ++i) {
        uint64_t gap = frames[i].micros > frames[i - 1].micros ? frames[i].micros - frames[i - 1].micros : 0;
        if (skipSecs && gap > skipSecs * 1'000'000) gap = 0;
        offsetUs[i] = offsetUs[i - 1] + gap;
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
    const uint64_t startNs = monotonicNs();
    uint64_t done = 0, run = 0;
    int result = 0;
    std::vector<CanMsg> batch;
    for (; (loops == 0 || run < loops) && result == 0 && !StopSignals::stopRequested(); ++run) {
        // Each run keeps the log's timing from its own start.
        const uint64_t runStart = monotonicNs();
        uint64_t lastSent = 0;
        // A frame is due at its offset in the schedule, and never sooner
        // than the gap after the previous one.
        auto dueNs = [&](size_t i) {
            uint64_t due = runStart;
            if (!o.ignoreTimes) due += offsetUs[i] * 1000;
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
            if (o.verbose) {
                progress.finish();
                for (int32_t i = 0; i < n; ++i)
                    std::printf("%s\n", formatLogLine(frames[next + size_t(i)].micros,
                                                      "net" + std::to_string(nets[target]), batch[size_t(i)])
                                             .c_str());
                std::fflush(stdout);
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
        nlohmann::ordered_json names = nlohmann::json::array();
        for (int32_t net : nets) names.push_back("net" + std::to_string(net));
        j["nets"] = names;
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
    return result;  // Ctrl-C is a normal end, as for canplayer
}

}  // namespace

Subcommand addReplayCommand(CLI::App &app) {
    auto o = std::make_shared<ReplayOptions>();
    CLI::App *c = app.add_subcommand("replay", "Send the frames of a log file, as canplayer does");
    c->footer(
        "Examples:\n"
        "  vexocan replay bus.log                 each line to the net its interface names (net1, net2)\n"
        "  vexocan replay bus.log net1=can0 net2=can1   can0's frames on net1, can1's on net2\n"
        "  vexocan replay net2=net1 < bus.log     standard input; net1's frames on net2, nothing else\n"
        "  vexocan replay net1 bus.log            every line of bus.log to net1\n\n"
        "Sends the frames of a log with lines '(SECONDS.MICROSECONDS) IFACE ID#DATA' (candump -L, "
        "dump -L), keeping their relative timing unless -t. Mappings are canplayer's: NET=LOGIF sends "
        "the frames of the log's interface LOGIF on NET, and only mapped interfaces are replayed; "
        "without mappings every interface of the log must be a configured net. Without FILE (or "
        "with '-') the log is read from standard input, whole, before anything is sent. Lines that "
        "do not start with '(' are skipped; a malformed line stops before anything is sent (exit "
        "2). Remote, error and CAN FD frames and event lines (IFACE.ev) cannot be sent: they are "
        "skipped with a warning, or refused with --strict. Each write waits for the gateway's "
        "confirmation. A progress line is shown on a terminal once the run has lasted 2 s. A log "
        "with nothing to replay, or that cannot be read, exits with 1; Ctrl-C ends the replay with "
        "its summary and exit status 0.");
    c->add_option("ARGS", o->args,
                  "FILE ('-' or none: standard input) and NET=LOGIF mappings, or NET FILE (every "
                  "line to NET)")
        ->type_name("[FILE] [NET=LOGIF...] | NET FILE");
    c->add_option("-I,--input", o->input, "The log file (then ARGS are NET or the mappings)")
        ->type_name("FILE");
    c->add_option("-l,--loop", o->loop, "Replay the log N times, or i: until Ctrl-C")
        ->capture_default_str()
        ->type_name("N|i");
    c->add_option("-g,--gap", o->gapMs, "At least MS milliseconds between two frames")
        ->check(realNumber(0, 3600000))
        ->type_name("MS");
    c->add_option("-s,--skip-gaps", o->skipSecs,
                  "Leave out gaps between time stamps longer than SECONDS (whole seconds, 1 or more)")
        ->check(wholeNumber(1, 1000000))
        ->type_name("SECONDS");
    c->add_flag("-v,--verbose", o->verbose,
                "Print each frame once sent, as a log line naming the net it went to");
    c->add_flag("-t,--fast", o->ignoreTimes,
                "Ignore the time stamps: send as fast as the gateway confirms (or -g apart)");
    c->add_option("--iface", o->iface, "With NET FILE: replay only the lines of this interface (e.g. net1)")
        ->type_name("NAME");
    c->add_flag("--strict", o->strict, "Refuse the whole log if any line cannot be sent");
    addConfirmTimeoutOption(c, &o->timeoutMs, "Milliseconds to wait for a confirmation (0: no limit)");
    addJsonOption(c, &o->common, "Print the summary as one JSON object");
    addCommonOptions(c, &o->common);
    return Subcommand{c, [o] { return runReplay(*o); }};
}

}  // namespace vexocan
