// `vexocan dump NET[,FILTER...] [FILTER...] [NET...]`: enable identifiers on
// one or more nets and print what arrives.
#include "vexocan/number_option.h"
#include "vexocan/subcommands.h"

#include "vexocan/dump_filter.h"
#include "vexocan/frame_syntax.h"
#include "vexocan/net_args.h"
#include "vexocan/output_file.h"
#include "vexocan/signal_view.h"
#include "vexocan/time_column.h"
#include "vexocan/tool_common.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vexocan {

namespace {

constexpr uint32_t kModeEchoMark = 0x200;  // local echoes carry length flag 0x20
constexpr int kBatch = 64;
constexpr int64_t kReadSliceMs = 500;      // backstop for noticing Ctrl-C
// A read is woken once kBatch messages wait, or this long after the first:
// one wake-up per millisecond rather than one per frame on a busy bus, and
// nothing printed more than that late.
constexpr uint32_t kCoalesceUs = 1000;
constexpr int64_t kRetryMs = 1000;         // pause between opens of a gateway that is down

// Open failures that mean the gateway is not there (yet), rather than a
// mistake in the configuration: with several nets the dump goes on with the
// others and keeps trying this one, as candump's "any" takes an interface
// that comes up.
bool gatewayDown(int code) {
    return code == VEXO_RESOLVE || code == VEXO_THREAD_START;
}

struct DumpOptions {
    CommonOptions common;
    std::vector<std::string> args;  // NET[,FILTER...] [FILTER...] [NET[,FILTER...] ...]
    std::string timeMode;  // "", a, A, d, z
    bool log = false;      // -L
    bool logFile = false;  // -l
    std::string file;      // -f FILE
    bool events = false;   // --events: events in -L output too
    bool extra = false;    // -x: RX or TX column
    uint64_t count = 0;
    uint64_t silenceMs = 0;  // -T: end after this long without a message
    uint32_t coalesceUs = kCoalesceUs;  // --coalesce-us; 0: every message wakes the reader
    std::string dbcFile;     // --dbc: decode signals
};

// candump -l's name: vexocan-YYYY-MM-DD_HHMMSS.log, local time.
std::string defaultLogName() {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "vexocan-%Y-%m-%d_%H%M%S.log", &local);
    return buf;
}

// The length byte also carries flag bits, so it is masked first, and then capped because a length
// code can exceed the data bytes a message holds. Two bytes 01 AB give "01AB"; none give an empty
// string.
std::string hexData(const CanMsgT &m) {
    std::string s;
    char buf[4];
    const unsigned n = std::min<unsigned>(m.len & VEXO_LEN_DLC_MASK, kMaxDataBytes);
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", m.data[i]);
        s += buf;
    }
    return s;
}

std::string jsonLine(uint64_t wallMicros, const std::string &iface, const CanMsgT &m, const SignalView *signals) {
    nlohmann::ordered_json j;
    j["type"] = isEvent(m.id) ? "event" : "frame";
    // Seconds since the epoch; a double keeps every microsecond of it.
    j["time"] = double(wallMicros) / 1e6;
    j["net"] = iface;
    j["id"] = formatId(m.id);  // "ev:200" for an event, as the console and top write it
    if (!isEvent(m.id)) j["extended"] = isExtended(m.id);
    j["len"] = m.len & VEXO_LEN_DLC_MASK;
    j["data"] = hexData(m);
    if (!isEvent(m.id)) j["echo"] = (m.len & VEXO_LEN_ECHO) != 0;
    if (m.lost) j["lost"] = m.lost;
    if (signals) signals->addJson(m, &j);
    return j.dump();
}

// One net of the dump: its handle, filter and clock, read by a thread of
// its own. h is null while the gateway is down; the thread that opens it
// later sets it under the dump's lock.
struct NetDump {
    int32_t net = 0;
    std::string iface;
    std::string column;  // iface padded to the widest net of the dump (net1, net10)
    DumpFilter filter;
    std::unique_ptr<vexohost::Handle> h;
    std::unique_ptr<TimeColumn> clock;  // the gateway's stamps on the host clock
    std::thread reader;
};

std::unique_ptr<vexohost::Handle> makeHandle(vexohost::Host &host) {
    return std::make_unique<vexohost::Handle>(host);
}

// Sets the handle's receive coalescing and enables what the net's filter
// needs from the gateway: 0, or the code with *what naming the step.
int prepareNet(vexohost::Handle &h, const DumpFilter &filter, uint32_t coalesceUs, std::string *what) {
    VexoRxCoalesce co{coalesceUs ? uint32_t(kBatch) : 0u, coalesceUs};
    if (const int res = h.ioctl(VEXO_IOCTL_RX_COALESCE, &co); res != 0) {
        *what = "receive coalescing";
        return res;
    }
    for (const auto &r : filter.gatewayRanges()) {
        if (const int res = enableRange(h, r.first, r.last); res != 0) {
            *what = "enabling " + describeRanges({r});
            return res;
        }
    }
    return 0;
}

int runDump(const DumpOptions &o) {
    const std::string cmd = "dump";
    std::vector<NetArg> netArgs = parseNetArgs(o.args);
    // A gateway named with --host is net 1, which the dump may leave out.
    if (netArgs.empty()) {
        if (o.common.host.empty()) throw UsageError("give a NET (net1, 1, HOST:PORT or any)");
        netArgs.push_back({"net1", {}, false});
    }
    for (const auto &a : netArgs) filterOf(a);  // every filter checked first

    const bool log = o.log || o.logFile || !o.file.empty();
    char mode = o.timeMode.empty() ? 0 : o.timeMode[0];
    if (log && mode && mode != 'a')
        throw UsageError("-t " + o.timeMode + " is for the console: logs always carry absolute time (-t a)");
    if (log && o.common.json) throw UsageError("--json and a log (-L, -l, -f) exclude each other");
    if (o.events && !log) throw UsageError("--events is for logs (-L, -l, -f); the console shows events anyway");
    if (o.extra && (log || o.common.json)) throw UsageError("-x is for the console (JSON has \"echo\")");
    if (log) mode = 'a';
    if (log && !o.dbcFile.empty()) throw UsageError("--dbc is for the console and --json: logs keep the log format");
    const std::shared_ptr<const SignalView> signals = o.dbcFile.empty() ? nullptr : SignalView::load(o.dbcFile);

    // The log file is created before anything connects, so that a folder
    // that cannot be written costs no gateway connection.
    OutputFile out;
    if (o.logFile || !o.file.empty()) {
        std::string why;
        // A generated name is never reused; a named file is the user's to replace.
        if (!out.create(o.file.empty() ? defaultLogName() : o.file, o.file.empty(), &why)) {
            printError(cmd, why);
            return kExitFailure;
        }
    }

    StopSignals::install();
    Session session(cmd);
    if (!session.start(o.common, namedNets(netArgs))) return kExitFailure;
    const auto chosen = chooseNets(session, netArgs);
    // With several nets (or any), a gateway that is down does not stop the
    // others; one net named alone must answer.
    const bool tolerant = chosen.size() > 1 ||
                          std::any_of(netArgs.begin(), netArgs.end(), [](const NetArg &a) { return a.name == "any"; });
    std::vector<std::unique_ptr<NetDump>> dumps;
    std::vector<int> openCodes;  // each net's first open
    size_t up = 0;
    for (const auto &[net, arg] : chosen) {
        auto d = std::make_unique<NetDump>();
        d->net = net;
        d->iface = "net" + std::to_string(net);
        d->filter = filterOf(*arg);
        d->clock = std::make_unique<TimeColumn>(mode);
        int code = 0;
        d->h = session.tryOpen(net, kModeEchoMark, 16, 4096, 0, kReadSliceMs, &code);
        if (!d->h && !(tolerant && gatewayDown(code))) {
            printError(cmd, session.openFailure(net, code));
            return kExitFailure;
        }
        if (d->h) {
            std::string what;
            if (const int res = prepareNet(*d->h, d->filter, o.coalesceUs, &what); res != 0)
                return failResult(cmd, "net " + std::to_string(net) + ": " + what, res);
            ++up;
        }
        openCodes.push_back(code);
        dumps.push_back(std::move(d));
    }
    if (up == 0) {  // nothing to dump: every gateway is down
        for (size_t i = 0; i < dumps.size(); ++i) printError(cmd, session.openFailure(dumps[i]->net, openCodes[i]));
        return kExitFailure;
    }
    size_t width = 0;
    for (auto &d : dumps) width = std::max(width, d->iface.size());
    for (auto &d : dumps) d->column = d->iface + std::string(width - d->iface.size(), ' ');

    for (size_t i = 0; i < dumps.size(); ++i) {
        const NetDump &d = *dumps[i];
        std::string banner = d.iface + " (gateway " + session.gatewayAddress(d.net) + "): ";
        if (d.h) {
            banner += "receiving " + describeRanges(d.filter.gatewayRanges());
            if (d.filter.narrowerThanGateway()) banner += ", showing " + d.filter.text();
        } else {
            banner += "down, " + session.openFailureReason(d.net, openCodes[i]) + " (" +
                      std::to_string(openCodes[i]) + "); dumped once it answers";
        }
        if (i + 1 == dumps.size()) {
            if (out.name() != "standard output") banner += "; logging to " + out.name();
            if (o.silenceMs) banner += "; ends after " + std::to_string(o.silenceMs) + " ms without a message";
            banner += "; Ctrl-C stops";
        }
        std::fprintf(stderr, "vexocan dump: %s\n", banner.c_str());
    }
    std::fflush(stderr);

    // What the readers share, under outLock: the output, the time column
    // (deltas run across the nets), the counts and the first failure.
    std::mutex outLock;
    std::condition_variable ended;
    TimeColumn column(mode);
    uint64_t messages = 0, lost = 0, events = 0, echoes = 0, written = 0;
    uint64_t lastMessageNs = monotonicNs();
    bool done = false;
    int result = 0;
    const uint64_t startNs = lastMessageNs;
    auto finish = [&] {  // with outLock held
        done = true;
        ended.notify_all();
    };
    auto readNet = [&](NetDump &d) {
        bool linkDown = false;
        CanMsgT buf[kBatch];
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(outLock);
                if (done) return;
            }
            int32_t n = kBatch;
            const int r = d.h->readT(buf, &n);
            const uint64_t readAt = vexohost::wallNowNs();
            if (r == VEXO_RX_TIMEOUT || r == VEXO_EINTR) continue;  // EINTR: the end, or a drop (below)
            if (r == VEXO_NOT_CONNECTED) {
                if (!linkDown)
                    std::fprintf(stderr, "vexocan dump: %s: link down, waiting for the gateway\n", d.iface.c_str());
                linkDown = true;
                sleepUntilNs(monotonicNs() + 100'000'000);
                continue;
            }
            std::lock_guard<std::mutex> hold(outLock);
            if (done) return;
            if (r != 0) {
                result = failResult(cmd, d.iface + ": read", r);
                finish();
                return;
            }
            if (linkDown) {
                std::fprintf(stderr, "vexocan dump: %s: link up again\n", d.iface.c_str());
                linkDown = false;
            }
            std::string text;
            for (int32_t i = 0; i < n && (o.count == 0 || messages < o.count); ++i) {
                const CanMsgT &m = buf[i];
                // Every message goes through the net's clock, so that its
                // anchor and restart detection see the stamps in order.
                const uint64_t wall = d.clock->wallMicros(m.timestamp, readAt);
                if (d.clock->takeRestart())
                    std::fprintf(stderr, "vexocan dump: %s: the gateway's clock went back (a restart?); "
                                 "time stamps stay on the host clock\n", d.iface.c_str());
                if (!d.filter.matches(m.id)) continue;
                ++messages;
                lost += m.lost;
                events += isEvent(m.id);
                const bool echo = !isEvent(m.id) && (m.len & VEXO_LEN_ECHO);
                echoes += echo;
                if (log) {
                    if (isEvent(m.id) && !o.events) continue;
                    CanMsg plain;
                    std::memcpy(&plain, &m, sizeof plain);
                    text += formatLogLine(wall, d.iface, plain);
                } else if (o.common.json) {
                    text += jsonLine(wall, d.iface, m, signals.get());
                } else if (o.extra) {
                    // candump -x: RX, or TX for a local echo of a transmission.
                    text += formatDumpLine(column.prefix(wall), d.column + (echo ? "  TX - -" : "  RX - -"), m);
                } else {
                    text += formatDumpLine(column.prefix(wall), d.column, m);
                }
                if (signals && !o.common.json && !isEvent(m.id)) {
                    // The decoded signals under the frame, as the bytes' own line.
                    if (const std::string line = signals->text(m); !line.empty()) text += "\n    " + line;
                }
                text += '\n';
                ++written;
            }
            if (n > 0) lastMessageNs = monotonicNs();
            if (!out.write(text) || !out.flush() || (o.count && messages >= o.count)) finish();
        }
    };
    // A net that is down at the start is opened again every kRetryMs until
    // it answers, by the thread that then reads it; false once the dump ends
    // (or fails) first.
    auto openLate = [&](NetDump &d) {
        for (;;) {
            auto h = makeHandle(session.host());
            int r = h->open(d.net, kModeEchoMark, 16, 4096, 0, kReadSliceMs);
            std::string what = "open";
            if (r == 0) r = prepareNet(*h, d.filter, o.coalesceUs, &what);
            std::unique_lock<std::mutex> hold(outLock);  // released before h closes
            if (done) return false;
            if (r == 0) {
                d.h = std::move(h);
                std::fprintf(stderr, "vexocan dump: %s (gateway %s): up, receiving %s\n", d.iface.c_str(),
                             session.gatewayAddress(d.net).c_str(), describeRanges(d.filter.gatewayRanges()).c_str());
                return true;
            }
            if (what != "open" || !gatewayDown(r)) {
                if (what == "open") printError(cmd, session.openFailure(d.net, r));
                else failResult(cmd, "net " + std::to_string(d.net) + ": " + what, r);
                result = kExitFailure;
                finish();
                return false;
            }
            if (ended.wait_for(hold, std::chrono::milliseconds(kRetryMs), [&] { return done; })) return false;
        }
    };
    for (auto &d : dumps)
        d->reader = std::thread([&, net = d.get()] {
            if (net->h || openLate(*net)) readNet(*net);
        });
    {
        // Ends on Ctrl-C, the count, a failure, or -T's silence. The aborts
        // end waiting reads with 4; under the lock, so that a net opened
        // late is either aborted here or sees done.
        std::unique_lock<std::mutex> hold(outLock);
        while (!done && !StopSignals::stopRequested()) {
            ended.wait_for(hold, std::chrono::milliseconds(20));
            if (o.silenceMs && monotonicNs() - lastMessageNs >= o.silenceMs * 1'000'000) break;
        }
        finish();
        for (auto &d : dumps)
            if (d->h) d->h->ioctl(VEXO_IOCTL_ABORT_RX);
    }
    // Nothing sets h once done is set. A net still being opened is joined
    // after the summary, at most its connect time-out later.
    std::string neverUp;
    for (auto &d : dumps) {
        if (d->h) d->reader.join();
        else neverUp += (neverUp.empty() ? "" : ", ") + d->iface;
    }
    if (!out.close() && result == 0) {
        printError(cmd, out.error());
        result = kExitFailure;
    }
    const double secs = double(monotonicNs() - startNs) / 1e9;
    char span[32];
    std::snprintf(span, sizeof span, "%.3f s", secs);
    if (o.common.json && result == 0) {
        nlohmann::ordered_json j;
        j["type"] = "summary";
        nlohmann::ordered_json names = nlohmann::json::array();
        for (auto &d : dumps) names.push_back(d->iface);
        j["nets"] = names;
        j["messages"] = messages;
        j["events"] = events;
        j["echoes"] = echoes;
        j["lost"] = lost;
        j["seconds"] = secs;
        nlohmann::ordered_json down = nlohmann::json::array();
        for (auto &d : dumps)
            if (!d->h) down.push_back(d->iface);
        if (!down.empty()) j["down"] = down;
        std::printf("%s\n", j.dump().c_str());
    }
    std::string summary = plural(messages, "message", "messages") + " (events: " + std::to_string(events) +
                          ", echoes: " + std::to_string(echoes) + "), lost: " + std::to_string(lost) +
                          ", " + span + rateSuffix(messages, secs);
    if (log && written != messages) summary += "; " + plural(written, "line", "lines") + " logged";
    if (!neverUp.empty()) summary += "; never answered: " + neverUp;
    std::fprintf(stderr, "vexocan dump: %s\n", summary.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    for (auto &d : dumps)
        if (d->reader.joinable()) d->reader.join();
    return result;
}

}  // namespace

Subcommand addDumpCommand(CLI::App &app) {
    auto o = std::make_shared<DumpOptions>();
    CLI::App *c = app.add_subcommand("dump", "Print the messages received on a net, one line each");
    c->footer(
        "Examples:\n"
        "  vexocan dump net1                      every 11-bit and 29-bit frame\n"
        "  vexocan dump net1 123:7FF 18FEF100:1FFFFF00   candump filters\n"
        "  vexocan dump net1,123:7FF -t a         the same, candump's net,filter form\n"
        "  vexocan dump net1 net2,123:7FF         two nets, each line naming its net\n"
        "  vexocan dump any,100:700,7F0~7F0,j     every net; filters joined (and-ed)\n"
        "  vexocan dump net1 -L > bus.log         a log that log2asc, canplayer, python-can read\n"
        "  vexocan dump net1 -l                   the log into vexocan-YYYY-MM-DD_HHMMSS.log\n"
        "  vexocan dump net1 --dbc car.dbc        each frame's signals under it\n\n"
        "Prints every received message: net, identifier (3 hex digits 11-bit, 8 digits 29-bit, "
        "ev:N events), [length], data bytes and markers (event; echo: local echo of a "
        "transmission; flag: length flag 0x10; lost=N: messages lost before this one). Several "
        "nets may be given, each with its filters after a comma or as the arguments that follow "
        "it ('any': every configured net); after the first, a net is written netN, N (one or two "
        "digits) or any. With several nets (or any) a gateway that is down at the start is named "
        "with its reason and tried again every second, and the others are dumped meanwhile; its "
        "frames follow once it answers (a net given alone must answer, and so must one of "
        "several). Filters are or-ed; a 'j' among them and-s them, as candump's. Filters "
        "that let no identifier through are refused before anything connects. Time stamps are "
        "the host's wall clock, anchored once to each gateway's stamps so that their spacing "
        "stays the gateway's; a gateway restart keeps them monotonic and is noted on standard "
        "error. Ctrl-C (or -n, or -T's silence) stops, flushes and prints a summary on standard "
        "error, with exit status 0. Any failed write ends the dump with exit status 1.");
    c->add_option("NET", o->args,
                  "NET (net1 or 1, any: every configured net), optionally with ,FILTER... as "
                  "candump's; then FILTERs of that net, or further NETs. Filters (default: every "
                  "11-bit and 29-bit frame): ID:MASK (matches when received & MASK == ID & MASK; 8 "
                  "digits mean 29-bit), ID~MASK (inverted), 123, 12345678, ranges 100-1FF, all11, "
                  "all29, events ev:5 or ev:0-255; j joins (and-s) the filters of a net. The "
                  "gateway is asked for the smallest set that covers them and the rest is filtered "
                  "here. A NET may be a gateway HOST:PORT (127.0.0.1:19227), which needs no "
                  "configuration file; with --host the NET may be left out")
        ->type_name("NET[,FILTER...] [FILTER...] [NET...]");
    c->add_option("-t,--time", o->timeMode,
                  "Time stamp column: a absolute (seconds since the epoch), A absolute as a date, "
                  "d delta to the previous message, z from the first message")
        ->check(CLI::IsMember({"a", "A", "d", "z"}))
        ->type_name("a|A|d|z");
    c->add_flag("-L,--log", o->log,
                "Write log lines '(SECONDS.MICROSECONDS) netN ID#DATA' with absolute host time "
                "(CAN frames only, unless --events)");
    c->add_flag("-l,--log-file", o->logFile,
                "Write the log lines into a new file vexocan-YYYY-MM-DD_HHMMSS.log in the current "
                "folder instead (or -f FILE); flushed after every read and on Ctrl-C");
    c->add_option("-f,--file", o->file, "Write the log lines into FILE (created or replaced)")
        ->type_name("FILE");
    c->add_flag("--events", o->events,
                "Log events too, as frames of the pseudo-interface netN.ev with the event number "
                "as identifier: '(T) net1.ev 005#0102' (readers of the format take or skip it)");
    c->add_flag("-x,--extra", o->extra,
                "A column after the net: TX for local echoes of transmissions, RX for the rest "
                "(candump -x)");
    c->add_option("--dbc", o->dbcFile,
                  "Decode each frame's signals with the messages of a DBC file: a line under the "
                  "frame 'Engine: Speed=1200 rpm Gear=3 (Drive)' (with --json: \"message\" and "
                  "\"signals\"); frames the file does not describe print as they are")
        ->type_name("FILE");
    c->add_option("-T,--silence", o->silenceMs, "Stop once MS milliseconds pass without a message")
        ->check(wholeNumber(1, 2147483647))
        ->type_name("MS");
    c->add_option("-n,--count", o->count, "Stop after COUNT messages (1 or more)")
        ->check(wholeNumber(1, kMaxCount))
        ->type_name("COUNT");
    c->add_option("--coalesce-us", o->coalesceUs,
                  "Wake the reader once 64 messages wait or US microseconds after the first "
                  "(default 1000, at most 10000000); 0: at every message")
        ->check(wholeNumber(0, 10000000))
        ->type_name("US");
    addJsonOption(c, &o->common,
                  "One JSON object per line for each message, then a summary object");
    addCommonOptions(c, &o->common);
    return Subcommand{c, [o] { return runDump(*o); }};
}

}  // namespace vexocan
