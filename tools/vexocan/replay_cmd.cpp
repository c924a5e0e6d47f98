// `vexocan replay [FILE] [NET=LOGIF...]`, `vexocan replay NET FILE`: send
// the frames of a log file, as canplayer does (and maps interfaces as it
// does: the net on the left sends the log interface's frames on the right).
#include "vexocan/number_option.h"
#include "vexocan/subcommands.h"

#include "vexocan/frame_syntax.h"
#include "vexocan/log_formats.h"
#include "vexocan/tool_common.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vexocan {

namespace {

constexpr int32_t kMaxBatch = 200;  // fits the transmit queue of 256 entries

// CLI11 writes these fields while parsing, through the references given in addReplayCommand.
// runReplay reads them afterwards and changes nothing.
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

// A frame chosen for replay. micros stays the log's own time stamp, needed for the gaps and for
// the verbose output. target also indexes nets, which has the same order as the handles.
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

// Splits the arguments by whether they contain '='. "net1 bus.log" gives net net1 and file
// bus.log; "bus.log net1=can0" gives file bus.log and the map entry can0 -> net1. A log whose own
// name contains '=' would be taken for a mapping, so it has to be given with -I. Wrong
// combinations throw UsageError before any input is read.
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
        // The key is the log's side, so each log interface has one destination, while a net may
        // collect several. "net1=can0 net1=can1" is accepted; "net1=can0 net2=can0" is refused.
        if (!p.maps.emplace(a.substr(eq + 1), a.substr(0, eq)).second)
            throw UsageError("log interface " + a.substr(eq + 1) + " is mapped twice");
    }
    // With -I the file is already known, so a lone plain argument is the net. Without it a lone
    // plain argument is the file: "replay net1" tries to read a log called net1.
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

// The log's input: a file, or standard input. Standard input that is not a
// regular file (a pipe from candump -L) is read a line at a time as lines
// come; everything else is read whole first.
struct Input {
    int fd = -1;
    bool stream = false;
    std::string name;
};

// false after printing why (the system's reason).
bool openInput(const std::string &cmd, const std::string &file, Input *in) {
    const bool stdinput = file == "-";
    in->name = stdinput ? "standard input" : file;
    in->fd = STDIN_FILENO;
    if (stdinput) {
        if (isatty(in->fd)) {
            printError(cmd, "standard input is a terminal: pipe or redirect a log into it");
            return false;
        }
    } else {
        in->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (in->fd < 0) {
            printError(cmd, "cannot read " + file + ": " + std::strerror(errno));
            return false;
        }
    }
    struct stat st {};
    if (fstat(in->fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        printError(cmd, "cannot read " + in->name + ": " + std::strerror(EISDIR));
        return false;
    }
    in->stream = stdinput && fstat(in->fd, &st) == 0 && !S_ISREG(st.st_mode);
    return true;
}

// Reads what is left of the input; false after printing why.
bool readAll(const std::string &cmd, const Input &in, std::string *text) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n > 0) {
            text->append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            printError(cmd, "cannot read " + in.name + ": " + std::strerror(errno));
            return false;
        }
        return true;
    }
}

// The next line of a streamed input, as soon as it is whole (or the last,
// unterminated one at its end). false at the end, on Ctrl-C or an error
// (*failed then, after printing why).
bool nextLine(const std::string &cmd, const Input &in, std::string *buffer, std::string *line, bool *failed) {
    for (;;) {
        if (const size_t nl = buffer->find('\n'); nl != std::string::npos) {
            line->assign(*buffer, 0, nl);
            buffer->erase(0, nl + 1);
            return true;
        }
        // Waits in slices, so that Ctrl-C is noticed while the pipe is quiet.
        pollfd p{in.fd, POLLIN, 0};
        if (StopSignals::stopRequested()) return false;
        const int r = ::poll(&p, 1, 50);
        if (r < 0 && errno != EINTR) {
            printError(cmd, "cannot read " + in.name + ": " + std::strerror(errno));
            *failed = true;
            return false;
        }
        if (r <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n > 0) {
            buffer->append(buf, size_t(n));
        } else if (n == 0) {
            if (buffer->empty()) return false;
            line->swap(*buffer);
            buffer->clear();
            return true;
        } else if (errno != EINTR && errno != EAGAIN) {
            printError(cmd, "cannot read " + in.name + ": " + std::strerror(errno));
            *failed = true;
            return false;
        }
    }
}

// What the lines of a log give: frames to send, and lines skipped (counted
// by kind). A malformed line, or with --strict one that cannot be sent,
// throws UsageError naming FILE:LINE.
struct LineSink {
    const ReplayOptions &o;
    std::map<std::string, uint64_t> skipped;  // kind -> count
    std::string firstSkip;

    // true when rec is a frame to send.
    bool take(LogParse kind, const LogRecord &rec, const std::string &why, const std::string &where) {
        switch (kind) {
        case LogParse::Skip: return false;
        case LogParse::Error: throw UsageError(where + ": " + why);
        case LogParse::Unsupported:
            if (o.strict) throw UsageError(where + ": " + why + ": the gateway cannot send it (--strict)");
            note(where, why);
            return false;
        case LogParse::Record:
            if (rec.event) {
                if (o.strict) throw UsageError(where + ": an event line: the gateway cannot send it (--strict)");
                note(where, "event");
                return false;
            }
            return true;
        }
        return false;
    }
    void note(const std::string &where, const std::string &kind) {
        if (firstSkip.empty()) firstSkip = where;
        ++skipped[kind];
    }
    void warn(const std::string &cmd) const {
        if (skipped.empty()) return;
        std::string list;
        uint64_t total = 0;
        for (const auto &[kind, n] : skipped) {
            list += (list.empty() ? "" : ", ") + plural(n, kind, kind + "s");
            total += n;
        }
        printError(cmd, "skipping " + plural(total, "line", "lines") + " the gateway cannot send (" + list +
                            "; the first at " + firstSkip + ")");
    }
};

// A log interface that is no configured net: exit 1 with its line.
struct NotANet : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The nets a replay sends on: a handle per net, and which net each log
// interface goes to (opened when first needed).
class Targets {
public:
    Targets(Session &session, const ReplayOptions &o, const Plan &plan, const std::string &name)
        : session_(session), o_(o), plan_(plan), name_(name) {}

    // Nets the command line names are resolved (and checked) up front.
    void resolveNamed() {
        if (!plan_.net.empty()) targetOf(session_.resolveNet(plan_.net));
        for (const auto &[iface, net] : plan_.maps) route_[iface] = targetOf(session_.resolveNet(net));
    }
    // The target of a log interface; nullopt when it is not replayed.
    // Throws NotANet for an interface no net is found for, UsageError for
    // a log that names none and no NET.
    std::optional<size_t> of(const std::string &iface) {
        if (!plan_.net.empty()) {
            if (o_.iface.empty() || iface == o_.iface) return 0;
            return std::nullopt;
        }
        if (auto it = route_.find(iface); it != route_.end()) return it->second;
        if (!plan_.maps.empty()) return std::nullopt;
        if (iface.empty())
            throw UsageError(name_ + " names no interface (python-can's CSV): give the net, e.g. vexocan replay net1 " +
                             (name_ == "standard input" ? std::string("-") : name_));
        try {
            const size_t t = targetOf(session_.resolveNet(iface));
            route_.emplace(iface, t);
            return t;
        } catch (const UsageError &) {
            throw NotANet("log interface '" + iface + "' of " + name_ + " is not a configured net (configured: " +
                             session_.configuredNets() + "); map it with NET=" + iface);
        }
    }
    size_t size() const { return nets_.size(); }
    int32_t net(size_t t) const { return nets_[t]; }
    std::string names() const {
        std::string list;
        for (int32_t n : nets_) list += (list.empty() ? "net" : ", net") + std::to_string(n);
        return list;
    }
    // Opens the handles not yet open; false after printing why.
    bool open() {
        while (handles_.size() < nets_.size()) {
            auto h = session_.open(nets_[handles_.size()], 0, 256, 16, o_.timeoutMs, 0);
            if (!h) return false;
            std::lock_guard<std::mutex> hold(lock_);
            handles_.push_back(std::move(h));
        }
        return true;
    }
    vexohost::Handle &handle(size_t t) { return *handles_[t]; }
    // Ctrl-C ends a waiting write.
    void abortWrites() {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto &h : handles_) h->ioctl(10);
    }

private:
    size_t targetOf(int32_t net) {
        for (size_t i = 0; i < nets_.size(); ++i)
            if (nets_[i] == net) return i;
        nets_.push_back(net);
        return nets_.size() - 1;
    }
    Session &session_;
    const ReplayOptions &o_;
    const Plan &plan_;
    std::string name_;
    std::vector<int32_t> nets_;
    std::map<std::string, size_t> route_;
    std::mutex lock_;  // handles_ against the Ctrl-C callback
    std::vector<std::unique_ptr<vexohost::Handle>> handles_;
};

void printSummary(const ReplayOptions &o, const Targets &targets, const std::string &name, uint64_t done,
                  std::optional<uint64_t> perRun, uint64_t loops, uint64_t run, const LineSink &sink, double secs,
                  bool interrupted) {
    if (o.common.json) {
        nlohmann::ordered_json j;
        nlohmann::ordered_json names = nlohmann::json::array();
        for (size_t t = 0; t < targets.size(); ++t) names.push_back("net" + std::to_string(targets.net(t)));
        j["nets"] = names;
        j["file"] = name;
        j["replayed"] = done;
        j["framesInLog"] = perRun ? *perRun : done;
        j["runs"] = run;
        j["skipped"] = sink.skipped;
        j["seconds"] = secs;
        j["interrupted"] = interrupted;
        std::printf("%s\n", j.dump().c_str());
        return;
    }
    // "N of M frames", or for an endless loop or a stream "N frames (M per run)", "N frames".
    std::string what;
    if (!perRun) what = plural(done, "frame", "frames");
    else if (loops == 0) what = plural(done, "frame", "frames") + " (" + std::to_string(*perRun) + " per run)";
    else what = std::to_string(done) + " of " + plural(loops * *perRun, "frame", "frames");
    std::printf("%s: %s replayed from %s in %.3f s%s%s%s\n", targets.names().c_str(), what.c_str(), name.c_str(),
                secs, loops == 1 ? "" : (", " + plural(run, "run", "runs")).c_str(), rateSuffix(done, secs).c_str(),
                interrupted ? "; interrupted" : "");
}

// The progress of a long replay: done of total, and the time left at the
// rate so far.
std::string progressLine(const std::string &nets, uint64_t done, uint64_t total, uint64_t elapsedNs) {
    std::string line = nets + ": " + std::to_string(done) + " of " + plural(total, "frame", "frames") + " replayed";
    if (done && total > done) {
        char buf[48];
        std::snprintf(buf, sizeof buf, ", %.0f s left", double(elapsedNs) / 1e9 * double(total - done) / double(done));
        line += buf;
    }
    return line;
}

// A streamed input: each line is sent once it has come and is due, at its
// time stamp's distance from the first frame's (or -g apart), as canplayer
// does with a pipe.
int replayStream(const ReplayOptions &o, const Plan &plan, const Input &in, Session &session) {
    const std::string cmd = "replay";
    if (o.loop != "1") throw UsageError("-l needs a log file: " + in.name + " is a pipe, read once");
    Targets targets(session, o, plan, in.name);
    targets.resolveNamed();
    // Nets are opened at their first frame: an input that brings none
    // connects nothing.
    StopSignals::onStop([&targets] { targets.abortWrites(); });
    LineSink sink{o, {}, {}};
    TextLogParser parser(LogFormat::Compact);
    bool detected = false, failed = false;
    std::string buffer, line;
    const uint64_t gapNs = uint64_t(o.gapMs * 1e6);
    const uint64_t startNs = monotonicNs();
    uint64_t runStart = 0, offsetUs = 0, lastMicros = 0, lastSent = 0, done = 0;
    int result = 0;
    for (size_t lineNo = 1; result == 0 && nextLine(cmd, in, &buffer, &line, &failed); ++lineNo) {
        const std::string where = in.name + ":" + std::to_string(lineNo);
        if (!detected && line.find_first_not_of(" \t\r") != std::string::npos && line[0] != '#') {
            std::string why;
            const auto format = detectLogFormat(line, &why);
            if (!format || *format == LogFormat::Blf)
                throw UsageError(where + ": " + (format ? "a BLF log is read from a file, not from a pipe" : why));
            parser = TextLogParser(*format);
            detected = true;
        }
        LogRecord rec;
        std::string why;
        if (!sink.take(parser.parse(line, &rec, &why), rec, why, where)) continue;
        const auto target = targets.of(rec.iface);
        if (!target) continue;
        if (!targets.open()) return kExitFailure;
        // The schedule runs from the first frame's arrival.
        if (!runStart) {
            runStart = monotonicNs();
        } else {
            uint64_t gap = rec.micros > lastMicros ? rec.micros - lastMicros : 0;
            if (o.skipSecs && gap > o.skipSecs * 1'000'000) gap = 0;
            offsetUs += gap;
        }
        lastMicros = rec.micros;
        uint64_t due = o.ignoreTimes ? monotonicNs() : runStart + offsetUs * 1000;
        if (lastSent && lastSent + gapNs > due) due = lastSent + gapNs;
        sleepUntilNs(due);
        if (StopSignals::stopRequested()) break;
        CanMsg msg = rec.frame.toMsg();
        int32_t n = 1;
        const int r = targets.handle(*target).write(&msg, &n);
        lastSent = monotonicNs();
        if (r == VEXO_EINTR && StopSignals::stopRequested()) break;
        if (r != 0) {
            result = failResult(cmd, "net" + std::to_string(targets.net(*target)) + ": write of " + where, r);
            break;
        }
        ++done;
        if (o.verbose) {
            std::printf("%s\n", formatLogLine(rec.micros, "net" + std::to_string(targets.net(*target)), msg).c_str());
            std::fflush(stdout);
        }
    }
    if (failed) result = kExitFailure;
    const bool interrupted = StopSignals::stopRequested() && result == 0;
    StopSignals::clearCallbacks();
    sink.warn(cmd);
    if (done == 0 && result == 0 && !interrupted) {
        printError(cmd, "nothing to replay: no frame in " + in.name +
                            (o.iface.empty() && plan.maps.empty() ? std::string() : " for the interfaces asked for"));
        return kExitFailure;
    }
    printSummary(o, targets, in.name, done, std::nullopt, 1, 1, sink, double(monotonicNs() - startNs) / 1e9,
                 interrupted);
    return result;
}

int runReplay(const ReplayOptions &o) {
    const std::string cmd = "replay";
    const Plan plan = planOf(o);
    uint64_t loops = 1;  // 0: until Ctrl-C
    if (o.loop == "i") loops = 0;
    else if (!parseNumber(o.loop, 1'000'000'000, &loops) || loops == 0)
        throw UsageError("-l " + o.loop + ": give a number of runs of at least 1, or i for endless");
    const uint64_t skipSecs = o.skipSecs;  // 0: keep every gap

    Input in;
    if (!openInput(cmd, plan.file, &in)) return kExitFailure;
    const std::string &name = in.name;
    std::vector<std::string> named;
    if (!plan.net.empty()) named.push_back(plan.net);
    for (const auto &m : plan.maps) named.push_back(m.second);
    if (in.stream) {
        StopSignals::install();
        Session session(cmd);
        if (!session.start(o.common, named)) return kExitFailure;
        try {
            return replayStream(o, plan, in, session);
        } catch (const NotANet &e) {
            printError(cmd, e.what());
            return kExitFailure;
        }
    }

    std::string text;
    const bool read = readAll(cmd, in, &text);
    if (plan.file != "-") ::close(in.fd);
    if (!read) return kExitFailure;

    // The whole log is checked first: a malformed line sends nothing. Lines
    // of frames the gateway cannot send are skipped and counted (or, with
    // --strict, refuse the log).
    std::string why;
    const auto format = detectLogFormat(text, &why);
    if (!format) {
        printError(cmd, name + ": " + why);
        return kExitFailure;
    }
    struct Line {
        uint64_t micros;
        std::string iface;
        CanMsg msg;
    };
    std::vector<Line> lines;
    LineSink sink{o, {}, {}};
    if (*format == LogFormat::Blf) {
        std::vector<BlfRecord> records;
        if (!readBlf(text, &records, &why)) throw UsageError(name + ": " + why);
        for (const auto &r : records)
            if (sink.take(r.kind, r.record, r.why, name + ": object " + std::to_string(r.object)))
                lines.push_back({r.record.micros, r.record.iface, r.record.frame.toMsg()});
    } else {
        TextLogParser parser(*format);
        size_t pos = 0;
        for (size_t lineNo = 1; pos < text.size(); ++lineNo) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            const std::string_view line(text.data() + pos, end - pos);
            pos = end + 1;
            LogRecord rec;
            std::string lineWhy;
            if (sink.take(parser.parse(line, &rec, &lineWhy), rec, lineWhy, name + ":" + std::to_string(lineNo)))
                lines.push_back({rec.micros, rec.iface, rec.frame.toMsg()});
        }
    }
    sink.warn(cmd);

    StopSignals::install();
    Session session(cmd);
    if (!session.start(o.common, named)) return kExitFailure;
    Targets targets(session, o, plan, name);
    targets.resolveNamed();
    std::vector<Timed> frames;
    try {
        for (const auto &l : lines)
            if (auto t = targets.of(l.iface)) frames.push_back({l.micros, *t, l.msg});
    } catch (const NotANet &e) {
        printError(cmd, e.what());
        return kExitFailure;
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

    if (!targets.open()) return kExitFailure;
    StopSignals::onStop([&targets] { targets.abortWrites(); });

    const std::string ifaces = targets.names();
    Progress progress;
    const uint64_t gapNs = uint64_t(o.gapMs * 1e6);
    const uint64_t startNs = monotonicNs();
    const uint64_t total = loops * frames.size();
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
            const int r = targets.handle(target).write(batch.data(), &n);
            lastSent = monotonicNs();
            if (r == VEXO_EINTR && StopSignals::stopRequested()) break;
            if (r != 0) {
                progress.finish();
                result = failResult(cmd, "net" + std::to_string(targets.net(target)) + ": write of frame " +
                                             std::to_string(next + 1), r);
                break;
            }
            if (o.verbose) {
                progress.finish();
                for (int32_t i = 0; i < n; ++i)
                    std::printf("%s\n", formatLogLine(frames[next + size_t(i)].micros,
                                                      "net" + std::to_string(targets.net(target)), batch[size_t(i)])
                                             .c_str());
                std::fflush(stdout);
            }
            next += size_t(n);
            done += uint64_t(n);
            if (loops == 0)
                progress.update(ifaces + ": " + std::to_string(done) + " frames replayed (" +
                                std::to_string(frames.size()) + " per run)");
            else
                progress.update(progressLine(ifaces, done, total, monotonicNs() - startNs));
        }
    }
    const bool interrupted = StopSignals::stopRequested() && result == 0 &&
                             (loops == 0 || done < loops * frames.size());
    StopSignals::clearCallbacks();
    progress.finish();
    printSummary(o, targets, name, done, frames.size(), loops, run, sink, double(monotonicNs() - startNs) / 1e9,
                 interrupted);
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
        "  vexocan replay net1 bus.log            every line of bus.log to net1\n"
        "  vexocan replay py.blf                  a log python-can wrote (also .asc, and .csv with a NET)\n"
        "  candump -L can0 | vexocan replay net1 -   live: each line sent as it comes\n\n"
        "Sends the frames of a log, keeping their relative timing unless -t. Logs read: lines "
        "'(SECONDS.MICROSECONDS) IFACE ID#DATA' (candump -L, dump -L), and the ASC, BLF and CSV logs "
        "python-can writes (can.Logger with a .asc, .blf or .csv name; ASC and BLF channel N is "
        "interface N-1, as python-can reads it back, so a log of net1 replays to net1; CSV names no "
        "interface: give NET FILE). The format is taken from the file's start; other files are "
        "refused with the formats that are read (convert them with /usr/bin/python3 -m "
        "can.logconvert, or asc2log). Mappings are canplayer's: NET=LOGIF sends the frames of the "
        "log's interface LOGIF on NET, and only mapped interfaces are replayed; without mappings "
        "every interface of the log must be a configured net. Without FILE (or with '-') the log is "
        "read from standard input: a file redirected into it is read whole first, a pipe "
        "(candump -L ... | vexocan replay -) a line at a time, each frame sent as soon as its line "
        "came and is due (-l needs a file then). A malformed line of a file stops before anything "
        "is sent, one of a pipe ends the replay at that line (exit 2, 'FILE:LINE: ...'; for BLF "
        "'FILE: object N: ...'). Remote, error and CAN FD frames and event lines (IFACE.ev) "
        "cannot be sent: they are skipped with a warning, or refused with --strict. Each write "
        "waits for the gateway's confirmation. A progress line with the frames done, of the "
        "total, and the time left is shown on a terminal once the run has lasted 2 s. A log with "
        "nothing to replay, or that cannot be read, exits with 1; Ctrl-C ends the replay with its "
        "summary and exit status 0.");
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
