// `vexocan dump NET [FILTERS...]`: enable identifiers and print what arrives.
#include "vexocan/number_option.h"
#include "vexocan/subcommands.h"

#include "vexocan/dump_filter.h"
#include "vexocan/frame_syntax.h"
#include "vexocan/output_file.h"
#include "vexocan/time_column.h"
#include "vexocan/tool_common.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace vexocan {

namespace {

constexpr uint32_t kModeEchoMark = 0x200;  // local echoes carry length flag 0x20
constexpr int kBatch = 64;
constexpr int64_t kReadSliceMs = 500;      // backstop for noticing Ctrl-C

struct DumpOptions {
    CommonOptions common;
    std::string net;
    std::vector<std::string> filters;
    std::string timeMode;  // "", a, A, d, z
    bool log = false;      // -L
    bool logFile = false;  // -l
    std::string file;      // -f FILE
    bool events = false;   // --events: events in -L output too
    uint64_t count = 0;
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

std::string jsonLine(uint64_t wallMicros, const std::string &iface, const CanMsgT &m) {
    nlohmann::ordered_json j;
    j["type"] = isEvent(m.id) ? "event" : "frame";
    j["time"] = formatSeconds(wallMicros);
    j["net"] = iface;
    j["id"] = isEvent(m.id) ? std::to_string(m.id & 0xFF) : formatId(m.id);
    if (!isEvent(m.id)) j["extended"] = isExtended(m.id);
    j["len"] = m.len & VEXO_LEN_DLC_MASK;
    j["data"] = hexData(m);
    if (!isEvent(m.id)) j["echo"] = (m.len & VEXO_LEN_ECHO) != 0;
    if (m.lost) j["lost"] = m.lost;
    return j.dump();
}

int runDump(const DumpOptions &o) {
    const std::string cmd = "dump";
    // candump's "can0,123:7FF,200:700": filters may ride on the net.
    std::string netText = o.net;
    std::vector<std::string> filters;
    for (size_t comma; (comma = netText.rfind(',')) != std::string::npos;) {
        filters.insert(filters.begin(), netText.substr(comma + 1));
        netText.resize(comma);
    }
    filters.insert(filters.end(), o.filters.begin(), o.filters.end());
    DumpFilter filter;
    for (const auto &text : filters) {
        std::string why;
        if (!filter.add(text, &why)) throw UsageError(why);
    }
    filter.finish();
    const auto ranges = filter.gatewayRanges();

    const bool log = o.log || o.logFile || !o.file.empty();
    char mode = o.timeMode.empty() ? 0 : o.timeMode[0];
    if (log && mode && mode != 'a')
        throw UsageError("-t " + o.timeMode + " is for the console: logs always carry absolute time (-t a)");
    if (log && o.common.json) throw UsageError("--json and a log (-L, -l, -f) exclude each other");
    if (o.events && !log) throw UsageError("--events is for logs (-L, -l, -f); the console shows events anyway");
    if (log) mode = 'a';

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
    if (!session.start(o.common)) return kExitFailure;
    const int32_t net = session.resolveNet(netText);
    auto h = session.open(net, kModeEchoMark, 16, 4096, 0, kReadSliceMs);
    if (!h) return kExitFailure;
    for (const auto &r : ranges) {
        const int res = enableRange(*h, r.first, r.last);
        if (res != 0)
            return failResult(cmd, "net " + std::to_string(net) + ": enabling " + describeRanges({r}), res);
    }
    vexohost::Handle *raw = h.get();
    StopSignals::onStop([raw] { raw->ioctl(9); });  // ends a waiting read with 4

    const std::string iface = "net" + std::to_string(net);
    std::string banner = iface + " (gateway " + session.gatewayAddress(net) + "): receiving " +
                         describeRanges(ranges);
    if (filter.narrowerThanGateway()) banner += ", showing " + filter.text();
    if (out.name() != "standard output") banner += "; logging to " + out.name();
    std::fprintf(stderr, "vexocan dump: %s; Ctrl-C stops\n", banner.c_str());
    std::fflush(stderr);

    TimeColumn time(mode);
    uint64_t messages = 0, lost = 0, events = 0, echoes = 0, written = 0;
    const uint64_t startNs = monotonicNs();
    bool linkDown = false;
    int result = 0;
    CanMsgT buf[kBatch];
    while (!StopSignals::stopRequested() && (o.count == 0 || messages < o.count)) {
        int32_t n = kBatch;
        const int r = h->readT(buf, &n);
        const uint64_t readAt = vexohost::wallNowNs();
        if (r == VEXO_RX_TIMEOUT) continue;
        if (r == VEXO_EINTR) continue;  // Ctrl-C, or the link dropped (reported below)
        if (r == VEXO_NOT_CONNECTED) {
            if (!linkDown)
                std::fprintf(stderr, "vexocan dump: %s: link down, waiting for the gateway\n",
                             iface.c_str());
            linkDown = true;
            sleepUntilNs(monotonicNs() + 100'000'000);
            continue;
        }
        if (r != 0) {
            result = failResult(cmd, iface + ": read", r);
            break;
        }
        if (linkDown) {
            std::fprintf(stderr, "vexocan dump: %s: link up again\n", iface.c_str());
            linkDown = false;
        }
        std::string text;
        for (int32_t i = 0; i < n && (o.count == 0 || messages < o.count); ++i) {
            const CanMsgT &m = buf[i];
            // Every message goes through the clock, so that its anchor and
            // restart detection see the gateway's stamps in order.
            const uint64_t wall = time.wallMicros(m.timestamp, readAt);
            if (time.takeRestart())
                std::fprintf(stderr, "vexocan dump: %s: the gateway's clock went back (a restart?); "
                             "time stamps stay on the host clock\n", iface.c_str());
            if (!filter.matches(m.id)) continue;
            ++messages;
            lost += m.lost;
            events += isEvent(m.id);
            echoes += !isEvent(m.id) && (m.len & VEXO_LEN_ECHO);
            if (log) {
                if (isEvent(m.id) && !o.events) continue;
                CanMsg plain;
                std::memcpy(&plain, &m, sizeof plain);
                text += formatLogLine(wall, iface, plain);
            } else if (o.common.json) {
                text += jsonLine(wall, iface, m);
            } else {
                text += formatDumpLine(time.prefix(wall), iface, m);
            }
            text += '\n';
            ++written;
        }
        if (!out.write(text) || !out.flush()) break;
    }
    StopSignals::clearCallbacks();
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
        j["net"] = iface;
        j["messages"] = messages;
        j["events"] = events;
        j["echoes"] = echoes;
        j["lost"] = lost;
        j["seconds"] = secs;
        std::printf("%s\n", j.dump().c_str());
    }
    std::string summary = plural(messages, "message", "messages") + " (events: " + std::to_string(events) +
                          ", echoes: " + std::to_string(echoes) + "), lost: " + std::to_string(lost) +
                          ", " + span + rateSuffix(messages, secs);
    if (log && written != messages) summary += "; " + plural(written, "line", "lines") + " logged";
    std::fprintf(stderr, "vexocan dump: %s\n", summary.c_str());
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
        "  vexocan dump net1 -L > bus.log         a log that log2asc, canplayer, python-can read\n"
        "  vexocan dump net1 -l                   the log into vexocan-YYYY-MM-DD_HHMMSS.log\n\n"
        "Prints every received message: net, identifier (3 hex digits 11-bit, 8 digits 29-bit, "
        "ev:N events), [length], data bytes and markers (event; echo: local echo of a "
        "transmission; flag: length flag 0x10; lost=N: messages lost before this one). Time stamps "
        "are the host's wall clock, anchored once to the gateway's stamps so that their spacing "
        "stays the gateway's; a gateway restart keeps them monotonic and is noted on standard "
        "error. Ctrl-C stops, flushes and prints a summary on standard error. Any failed write "
        "ends the dump with exit status 1.");
    addNetArgument(c, &o->net);
    c->add_option("FILTERS", o->filters,
                  "What to show (default: every 11-bit and 29-bit frame): ID:MASK (matches when "
                  "received & MASK == ID & MASK; 8 digits mean 29-bit), ID~MASK (inverted), 123, "
                  "12345678, ranges 100-1FF, all11, all29, events ev:5 or ev:0-255. Or-ed. The "
                  "gateway is asked for the smallest set that covers them and the rest is "
                  "filtered here");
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
    c->add_option("-n,--count", o->count, "Stop after COUNT messages (1 or more)")
        ->check(wholeNumber(1, kMaxCount))
        ->type_name("COUNT");
    addJsonOption(c, &o->common,
                  "One JSON object per line for each message, then a summary object");
    addCommonOptions(c, &o->common);
    return Subcommand{c, [o] { return runDump(*o); }};
}

}  // namespace vexocan
