// `vexocan dump NET [IDS...]`: enable identifiers and print what arrives.
#include "vexocan/subcommands.h"

#include "vexocan/frame_syntax.h"
#include "vexocan/tool_common.h"

#include <bitset>
#include <cstdio>
#include <cstring>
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
    int32_t net = 0;
    std::vector<std::string> ids;
    std::string timeMode;  // "", a, d, z
    bool log = false;
    uint64_t count = 0;
};

// The gateway filters in 2305 groups: 2048 11-bit identifiers, 256 events
// and all 29-bit identifiers as one. Selections are merged into this set
// first, so overlapping ones ("all11 123") do not trip over an identifier
// that is already enabled.
constexpr size_t kEventEntry = 2048;
constexpr size_t kExtEntry = 2304;
using Selection = std::bitset<2305>;

size_t entryOf(uint32_t id) {
    if (id <= kMaxStdId) return id;
    if (isEvent(id)) return kEventEntry + (id & 0xFF);
    return kExtEntry;
}

uint32_t idOfEntry(size_t e) {
    if (e < kEventEntry) return uint32_t(e);
    if (e < kExtEntry) return VEXO_ID_EVENT_BASE + uint32_t(e - kEventEntry);
    return VEXO_ID_EXT_FLAG;
}

// The set as ranges of consecutive identifiers, in ascending order.
std::vector<IdRange> toRanges(const Selection &sel) {
    std::vector<IdRange> out;
    for (size_t e = 0; e < sel.size();) {
        if (!sel[e]) {
            ++e;
            continue;
        }
        size_t end = e;
        // A run never crosses from one class into the next.
        while (end + 1 < sel.size() && sel[end + 1] && end + 1 != kEventEntry && end + 1 != kExtEntry)
            ++end;
        out.push_back({int32_t(idOfEntry(e)), int32_t(idOfEntry(end))});
        e = end + 1;
    }
    return out;
}

std::string describeSelection(const std::vector<IdRange> &ranges) {
    std::string s;
    for (const auto &r : ranges) {
        if (!s.empty()) s += ' ';
        if (uint32_t(r.first) == VEXO_ID_EXT_FLAG) s += "all29";
        else if (r.first == 0 && uint32_t(r.last) == kMaxStdId) s += "all11";
        else if (r.first == r.last) s += formatId(uint32_t(r.first));
        else if (isEvent(uint32_t(r.first)))
            s += formatId(uint32_t(r.first)) + "-" + std::to_string(r.last & 0xFF);
        else s += formatId(uint32_t(r.first)) + "-" + formatId(uint32_t(r.last));
    }
    return s;
}

// The gateway's time stamps (microseconds) as -t asks for them.
class TimeColumn {
public:
    explicit TimeColumn(char mode) : mode_(mode) {}
    bool shown() const { return mode_ != 0; }
    // Absolute, or relative to the first (z) or previous (d) message.
    uint64_t micros(uint64_t stamp) {
        if (mode_ != 'z' && mode_ != 'd') return stamp;
        if (!seen_) base_ = stamp;
        seen_ = true;
        const uint64_t v = stamp >= base_ ? stamp - base_ : 0;
        if (mode_ == 'd') base_ = stamp;
        return v;
    }
    // "(SECONDS.MICROSECONDS)", relative values with three-digit seconds.
    std::string prefix(uint64_t stamp) {
        if (!mode_) return "";
        const uint64_t v = micros(stamp);
        if (mode_ == 'a') return "(" + formatSeconds(v) + ")";
        char buf[40];
        std::snprintf(buf, sizeof buf, "(%03llu.%06llu)", (unsigned long long)(v / 1000000),
                      (unsigned long long)(v % 1000000));
        return buf;
    }

private:
    char mode_;
    bool seen_ = false;
    uint64_t base_ = 0;
};

int runDump(const DumpOptions &o) {
    const std::string cmd = "dump";
    Selection sel;
    std::vector<std::string> ids = o.ids;
    if (ids.empty()) ids.push_back("all11");
    for (const auto &text : ids) {
        std::string why;
        auto r = parseIdSelection(text, &why);
        if (!r) throw UsageError(why);
        for (int64_t v = r->first; v <= r->last; ++v) sel.set(entryOf(uint32_t(v)));
    }
    const auto ranges = toRanges(sel);

    StopSignals::install();
    Session session(cmd);
    if (!session.start(o.common)) return kExitFailure;
    auto h = session.open(o.net, kModeEchoMark, 16, 4096, 0, kReadSliceMs);
    if (!h) return kExitFailure;
    for (const auto &r : ranges) {
        const int res = enableRange(*h, r.first, r.last);
        if (res != 0) return failResult(cmd, "net " + std::to_string(o.net) + ": enabling " +
                                                 describeSelection({r}), res);
    }
    vexohost::Handle *raw = h.get();
    StopSignals::onStop([raw] { raw->ioctl(9); });  // ends a waiting read with 4

    const std::string iface = "net" + std::to_string(o.net);
    std::fprintf(stderr, "vexocan dump: %s (gateway %s): receiving %s; Ctrl-C stops\n",
                 iface.c_str(), session.gatewayAddress(o.net).c_str(),
                 describeSelection(ranges).c_str());
    std::fflush(stderr);

    TimeColumn time(o.timeMode.empty() ? (o.log ? 'a' : 0) : o.timeMode[0]);
    uint64_t messages = 0, lost = 0, events = 0, echoes = 0;
    const uint64_t startNs = monotonicNs();
    bool linkDown = false;
    int result = 0;
    CanMsgT buf[kBatch];
    while (!StopSignals::stopRequested() && (o.count == 0 || messages < o.count)) {
        int32_t n = kBatch;
        const int r = h->readT(buf, &n);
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
        for (int32_t i = 0; i < n && (o.count == 0 || messages < o.count); ++i) {
            const CanMsgT &m = buf[i];
            ++messages;
            lost += m.lost;
            events += isEvent(m.id);
            echoes += !isEvent(m.id) && (m.len & VEXO_LEN_ECHO);
            std::string line;
            if (o.log) {
                CanMsg plain;
                std::memcpy(&plain, &m, sizeof plain);
                line = formatLogLine(time.micros(m.timestamp), iface, plain);
            } else {
                line = formatDumpLine(time.prefix(m.timestamp), iface, m);
            }
            std::fputs(line.c_str(), stdout);
            std::fputc('\n', stdout);
        }
        std::fflush(stdout);
    }
    StopSignals::clearCallbacks();
    const double secs = double(monotonicNs() - startNs) / 1e9;
    std::fprintf(stderr,
                 "vexocan dump: %llu messages (events: %llu, echoes: %llu), lost: %llu, %.3f s, %s\n",
                 (unsigned long long)messages, (unsigned long long)events,
                 (unsigned long long)echoes, (unsigned long long)lost, secs,
                 formatRate(secs > 0 ? double(messages) / secs : 0).c_str());
    return result;
}

}  // namespace

Subcommand addDumpCommand(CLI::App &app) {
    auto o = std::make_shared<DumpOptions>();
    CLI::App *c = app.add_subcommand("dump", "Print the messages received on a net, one line each");
    c->footer("Enable identifiers on a net and print every received message, one line each: net, "
        "identifier (3 hex digits 11-bit, 8 digits 29-bit, ev:N events), [length], data bytes and "
        "markers (event, echo: local echo of a transmission, flag: length flag 0x10, lost=N: "
        "messages lost before this one). Ctrl-C stops and prints a summary on standard error.");
    addNetArgument(c, &o->net);
    c->add_option("IDS", o->ids,
                  "Identifiers to receive (default all11): 123 (3 hex digits), 12345678 (8 digits; "
                  "any 29-bit identifier enables all of them, the gateway filters them as one "
                  "group), ranges 100-1FF, all11, all29, events ev:5 or ev:0-255");
    c->add_option("-t,--time", o->timeMode,
                  "Time stamps from the gateway: a absolute, d delta to the previous message, "
                  "z from the first message")
        ->check(CLI::IsMember({"a", "d", "z"}))
        ->type_name("a|d|z");
    c->add_flag("-L,--log", o->log,
                "Write log lines '(SECONDS.MICROSECONDS) netN ID#DATA' (absolute time unless -t "
                "says otherwise); events become '# ...' comment lines");
    c->add_option("-n,--count", o->count, "Stop after COUNT messages")->type_name("COUNT");
    addCommonOptions(c, &o->common);
    return Subcommand{c, [o] { return runDump(*o); }};
}

}  // namespace vexocan
