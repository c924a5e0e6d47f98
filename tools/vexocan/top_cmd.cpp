// `vexocan top NET [FILTERS...]`: a live view of a bus, one line per
// identifier, as cansniffer and canbusload give it for SocketCAN.
//
// Rates and periods come from the gateway's time stamps (microseconds), not
// from when the host read the frames, so that batching on the link does not
// bend them. The bus load counts every data frame's length in bits as the
// simulator's pacing does (gwsim::frameBits, exact or worst-case stuffing)
// over the bit rate given with --bitrate: the gateway's baud-rate code does
// not say its bit rate. Everything is averaged over the whole run.
#include "vexocan/number_option.h"
#include "vexocan/subcommands.h"

#include "gwsim/gwsim.h"
#include "vexocan/dump_filter.h"
#include "vexocan/frame_syntax.h"
#include "vexocan/signal_view.h"
#include "vexocan/tool_common.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vexocan {

namespace {

constexpr int kBatch = 256;
constexpr int64_t kReadSliceMs = 100;  // keys and refreshes are looked at at least this often

struct TopOptions {
    CommonOptions common;
    std::string net;
    std::vector<std::string> filters;
    double refresh = 1.0;
    std::string sort = "id";
    uint64_t bitrate = 0;
    std::string stuffing = "exact";
    bool once = false;
    double seconds = 1.0;
    std::string dbcFile;  // --dbc: each identifier's last signals
};

// --- statistics --------------------------------------------------------------

struct IdStats {
    uint32_t id = 0;  // as the plug-in delivers it (flags included)
    uint64_t count = 0;
    uint64_t firstStamp = 0, lastStamp = 0;  // gateway time stamps, microseconds
    uint64_t lastHostNs = 0;
    uint64_t lost = 0;
    uint8_t len = 0;
    uint8_t data[8] = {};
    uint8_t changed = 0;  // bit i: data byte i differs from the previous frame of the identifier
    double rate() const {
        return count > 1 && lastStamp > firstStamp ? double(count - 1) * 1e6 / double(lastStamp - firstStamp) : 0;
    }
    double periodMs() const {
        return count > 1 ? double(lastStamp - firstStamp) / double(count - 1) / 1000.0 : 0;
    }
};

class BusStats {
public:
    BusStats(uint64_t bitrate, gwsim::Stuffing stuffing) : bitrate_(bitrate), stuffing_(stuffing) {}

    void add(const CanMsgT& m, uint64_t hostNs) {
        IdStats& s = ids_[m.id];
        const unsigned n = std::min<unsigned>(m.len & VEXO_LEN_DLC_MASK, kMaxDataBytes);
        if (s.count == 0) {
            s.id = m.id;
            s.firstStamp = m.timestamp;
        } else {
            s.changed = 0;
            for (unsigned i = 0; i < n; ++i)
                if (i >= (s.len & VEXO_LEN_DLC_MASK) || s.data[i] != m.data[i]) s.changed |= uint8_t(1u << i);
        }
        ++s.count;
        s.lastStamp = m.timestamp;
        s.lastHostNs = hostNs;
        s.lost += m.lost;
        s.len = m.len;
        std::memcpy(s.data, m.data, sizeof s.data);
        lost_ += m.lost;
        if (isEvent(m.id)) {
            ++events_;
            return;
        }
        // The bus time of every data frame but the first: it ended at the
        // first stamp, where the span of the run begins.
        if (frames_ == 0) {
            firstStamp_ = m.timestamp;
        } else {
            bits_ += gwsim::frameBits(m.id, uint8_t(m.len & VEXO_LEN_DLC_MASK), m.data, stuffing_);
        }
        lastStamp_ = std::max(lastStamp_, m.timestamp);
        ++frames_;
    }

    uint64_t frames() const { return frames_; }
    uint64_t events() const { return events_; }
    uint64_t lost() const { return lost_; }
    double spanSeconds() const { return frames_ > 1 ? double(lastStamp_ - firstStamp_) / 1e6 : 0; }
    double framesPerSecond() const { return spanSeconds() > 0 ? double(frames_ - 1) / spanSeconds() : 0; }
    // Percent, or negative when it cannot be told (no bit rate, under two frames).
    double busLoad() const {
        if (bitrate_ == 0 || spanSeconds() <= 0) return -1;
        return 100.0 * double(bits_) / (double(bitrate_) * spanSeconds());
    }
    uint64_t bitrate() const { return bitrate_; }

    std::vector<const IdStats*> sorted(const std::string& key) const {
        std::vector<const IdStats*> v;
        for (const auto& [id, s] : ids_) v.push_back(&s);
        // 11-bit, then 29-bit, then events, each ascending.
        auto order = [](const IdStats* a) {
            return std::make_pair(isEvent(a->id) ? 2 : isExtended(a->id) ? 1 : 0, a->id);
        };
        std::stable_sort(v.begin(), v.end(), [&](const IdStats* a, const IdStats* b) {
            if (key == "count" && a->count != b->count) return a->count > b->count;
            if (key == "rate" && a->rate() != b->rate()) return a->rate() > b->rate();
            if (key == "lost" && a->lost != b->lost) return a->lost > b->lost;
            return order(a) < order(b);
        });
        return v;
    }

private:
    uint64_t bitrate_;
    gwsim::Stuffing stuffing_;
    std::map<uint32_t, IdStats> ids_;
    uint64_t frames_ = 0, events_ = 0, lost_ = 0, bits_ = 0;
    uint64_t firstStamp_ = 0, lastStamp_ = 0;
};

// --- output ------------------------------------------------------------------

struct LinkState {
    bool up = true;
    uint64_t reconnections = 0;
};

std::string idText(uint32_t id) { return isEvent(id) ? "ev:" + std::to_string(id & 0xFF) : formatId(id); }

std::string dataHex(const IdStats& s) {
    char b[4];
    std::string out;
    const unsigned n = std::min<unsigned>(s.len & VEXO_LEN_DLC_MASK, kMaxDataBytes);
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", s.data[i]);
        out += b;
    }
    return out;
}

// The identifier's last frame, as it was read.
CanMsgT lastFrame(const IdStats& s) {
    CanMsgT m{};
    m.id = s.id;
    m.len = s.len;
    std::memcpy(m.data, s.data, sizeof m.data);
    return m;
}

std::string jsonSnapshot(const BusStats& st, const std::string& iface, const LinkState& link, double secs,
                         const std::string& sort, const std::string& stuffing, const SignalView* signals) {
    nlohmann::ordered_json j;
    j["net"] = iface;
    j["seconds"] = secs;
    j["link"] = link.up ? "up" : "down";
    j["reconnections"] = link.reconnections;
    j["frames"] = st.frames();
    j["framesPerSecond"] = st.framesPerSecond();
    j["events"] = st.events();
    j["lost"] = st.lost();
    if (st.bitrate()) j["bitrate"] = st.bitrate();
    else j["bitrate"] = nullptr;
    j["stuffing"] = stuffing;
    const double load = st.busLoad();
    if (load >= 0) j["busLoad"] = load;
    else j["busLoad"] = nullptr;
    auto ids = nlohmann::ordered_json::array();
    for (const IdStats* s : st.sorted(sort)) {
        nlohmann::ordered_json e;
        e["id"] = idText(s->id);
        e["extended"] = isExtended(s->id);
        e["event"] = isEvent(s->id);
        e["count"] = s->count;
        e["rate"] = s->rate();
        e["periodMs"] = s->periodMs();
        e["len"] = s->len & VEXO_LEN_DLC_MASK;
        e["data"] = dataHex(*s);
        auto changed = nlohmann::ordered_json::array();
        for (unsigned i = 0; i < std::min<unsigned>(s->len & VEXO_LEN_DLC_MASK, kMaxDataBytes); ++i)
            changed.push_back((s->changed >> i & 1) != 0);
        e["changed"] = changed;
        e["lost"] = s->lost;
        if (signals) signals->addJson(lastFrame(*s), &e);
        ids.push_back(e);
    }
    j["ids"] = ids;
    return j.dump();
}

// The view: a header and one line per identifier. On a terminal, changed
// bytes are highlighted and the screen is redrawn in place; otherwise they
// carry a '*'.
std::string textView(const BusStats& st, const std::string& title, const LinkState& link, const std::string& sort,
                     const std::string& stuffing, bool ansi, uint64_t nowNs, size_t maxRows,
                     const SignalView* signals) {
    std::string out;
    char line[256];
    out += title + "   link " + (link.up ? "up" : "DOWN") + ", reconnections " + std::to_string(link.reconnections) +
           "\n";
    const double load = st.busLoad();
    if (load >= 0)
        std::snprintf(line, sizeof line, "bus load %5.1f %% of %llu bit/s (%s stuffing)", load,
                      (unsigned long long)st.bitrate(), stuffing.c_str());
    else
        std::snprintf(line, sizeof line, "bus load -- (give --bitrate)");
    out += line;
    std::snprintf(line, sizeof line, "   frames %llu, %s   events %llu   lost %llu\n",
                  (unsigned long long)st.frames(), formatRate(st.framesPerSecond()).c_str(),
                  (unsigned long long)st.events(), (unsigned long long)st.lost());
    out += line;
    if (ansi) out += "sort " + sort + "   keys: i id, c count, r rate, l lost, q quit\n";
    out += "\n";
    out += ansi ? "\x1b[7m" : "";
    std::snprintf(line, sizeof line, "%-9s %10s %10s %10s %7s %6s %4s  %s", "ID", "COUNT", "RATE/s", "PERIOD ms",
                  "AGE s", "LOST", "LEN", "DATA");
    out += line;
    out += ansi ? "\x1b[0m\n" : "\n";
    size_t rows = 0;
    for (const IdStats* s : st.sorted(sort)) {
        if (rows++ >= maxRows) break;
        const double age = nowNs > s->lastHostNs ? double(nowNs - s->lastHostNs) / 1e9 : 0;
        std::snprintf(line, sizeof line, "%-9s %10llu %10.1f %10.3f %7.1f %6llu  [%u]  ", idText(s->id).c_str(),
                      (unsigned long long)s->count, s->rate(), s->periodMs(), age, (unsigned long long)s->lost,
                      unsigned(s->len & VEXO_LEN_DLC_MASK));
        out += line;
        const unsigned n = std::min<unsigned>(s->len & VEXO_LEN_DLC_MASK, kMaxDataBytes);
        for (unsigned i = 0; i < n; ++i) {
            char b[4];
            std::snprintf(b, sizeof b, "%02X", s->data[i]);
            const bool changed = (s->changed >> i & 1) != 0;
            if (ansi) {
                out += changed ? std::string("\x1b[1;31m") + b + "\x1b[0m" : std::string(b);
                out += ' ';
            } else {
                out += b;
                out += changed ? "* " : "  ";
            }
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += ansi ? "\x1b[K\n" : "\n";
        // The last frame's signals on a line of their own, under its bytes.
        if (const std::string text = signals ? signals->text(lastFrame(*s)) : ""; !text.empty()) {
            if (rows++ >= maxRows) break;
            out += "          " + text + (ansi ? "\x1b[K\n" : "\n");
        }
    }
    return out;
}

// --- the terminal ------------------------------------------------------------

// Keys without Enter and no echo while the view runs; the saved settings
// come back when this goes out of scope, whichever way the run ends. Ctrl-C
// arrives as a key then (ISIG off), so that it quits like q.
class RawTerminal {
public:
    RawTerminal() {
        if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios raw = saved_;
            raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG);
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            keys_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
        }
        // The alternate screen, without a cursor.
        std::fputs("\x1b[?1049h\x1b[?25l", stdout);
        std::fflush(stdout);
    }
    ~RawTerminal() {
        std::fputs("\x1b[?25h\x1b[?1049l", stdout);
        std::fflush(stdout);
        if (keys_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    // The next key pressed, or 0.
    int key() const {
        if (!keys_) return 0;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return 0;
        unsigned char c;
        return ::read(STDIN_FILENO, &c, 1) == 1 ? c : 0;
    }
    static size_t rows() {
        winsize w{};
        return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_row > 6 ? w.ws_row : 24;
    }

private:
    termios saved_{};
    bool keys_ = false;
};

int runTop(TopOptions o) {
    const std::string cmd = "top";
    const bool tty = ::isatty(STDOUT_FILENO);
    if (!o.once && !tty)
        throw UsageError("standard output is not a terminal: use --once (with --seconds N, --json) for scripts");
    if (o.common.json && !o.once) throw UsageError("--json needs --once");

    DumpFilter filter;
    for (const auto& text : o.filters) {
        std::string why;
        if (!filter.add(text, &why)) throw UsageError(why);
    }
    filter.finish();
    const auto ranges = filter.gatewayRanges();
    const std::shared_ptr<const SignalView> signals = o.dbcFile.empty() ? nullptr : SignalView::load(o.dbcFile);

    StopSignals::install();
    Session session(cmd);
    if (!session.start(o.common, {o.net})) return kExitFailure;
    const int32_t net = session.resolveNet(o.net);
    auto h = session.open(net, 0, 16, 8192, 0, kReadSliceMs);
    if (!h) return kExitFailure;
    for (const auto& r : ranges) {
        const int res = enableRange(*h, r.first, r.last);
        if (res != 0) return failResult(cmd, "net " + std::to_string(net) + ": enabling " + describeRanges({r}), res);
    }
    vexohost::Handle* raw = h.get();
    StopSignals::onStop([raw] { raw->ioctl(9); });  // ends a waiting read

    const std::string iface = "net" + std::to_string(net);
    const std::string title = "vexocan top  " + iface + " (gateway " + session.gatewayAddress(net) + ")";
    if (o.once) {
        // Said once everything is enabled, so that a script may start the traffic then.
        std::fprintf(stderr, "vexocan top: %s (gateway %s): receiving %s; a snapshot in %g s\n", iface.c_str(),
                     session.gatewayAddress(net).c_str(), describeRanges(ranges).c_str(), o.seconds);
        std::fflush(stderr);
    }
    BusStats stats(o.bitrate, o.stuffing == "worst" ? gwsim::Stuffing::Worst : gwsim::Stuffing::Exact);
    LinkState link;
    const uint64_t startNs = monotonicNs();
    const uint64_t endNs = startNs + uint64_t(o.seconds * 1e9);
    const uint64_t refreshNs = uint64_t(o.refresh * 1e9);
    uint64_t nextDraw = startNs;
    std::unique_ptr<RawTerminal> term;
    if (!o.once) term = std::make_unique<RawTerminal>();

    int result = kExitOk;
    CanMsgT buf[kBatch];
    while (!StopSignals::stopRequested()) {
        const uint64_t now = monotonicNs();
        if (o.once && now >= endNs) break;
        if (term) {
            bool quit = false;
            for (int k; (k = term->key()) != 0;) {
                if (k == 'q' || k == 'Q' || k == 3) quit = true;  // 3: Ctrl-C
                else if (k == 'i') o.sort = "id";
                else if (k == 'c') o.sort = "count";
                else if (k == 'r') o.sort = "rate";
                else if (k == 'l') o.sort = "lost";
                else continue;
                nextDraw = now;
            }
            if (quit) break;
            if (now >= nextDraw) {
                const std::string view = textView(stats, title, link, o.sort, o.stuffing, true, now,
                                                  RawTerminal::rows() - 7, signals.get());
                std::fputs("\x1b[H", stdout);
                std::fputs(view.c_str(), stdout);
                std::fputs("\x1b[J", stdout);
                std::fflush(stdout);
                nextDraw = now + refreshNs;
            }
        }
        int32_t n = kBatch;
        const int r = h->readT(buf, &n);
        if (r == VEXO_EINTR) {
            // Our own stop, or the link dropped under a waiting read.
            if (!StopSignals::stopRequested()) link.up = false;
            continue;
        }
        if (r == VEXO_NOT_CONNECTED) {
            link.up = false;
            sleepUntilNs(monotonicNs() + 100'000'000);
            continue;
        }
        if (r != 0 && r != VEXO_RX_TIMEOUT) {
            term.reset();
            result = failResult(cmd, iface + ": read", r);
            break;
        }
        // A read that waited its time out is a link that is up as well.
        if (!link.up) {
            link.up = true;
            ++link.reconnections;
        }
        if (r == VEXO_RX_TIMEOUT) continue;
        const uint64_t at = monotonicNs();
        for (int32_t i = 0; i < n; ++i)
            if (filter.matches(buf[i].id)) stats.add(buf[i], at);
    }
    term.reset();
    StopSignals::clearCallbacks();
    if (result != kExitOk || !o.once) return result;
    const double secs = double(monotonicNs() - startNs) / 1e9;
    if (o.common.json)
        std::printf("%s\n", jsonSnapshot(stats, iface, link, secs, o.sort, o.stuffing, signals.get()).c_str());
    else
        std::fputs(textView(stats, title, link, o.sort, o.stuffing, false, monotonicNs(), SIZE_MAX, signals.get()).c_str(),
                   stdout);
    return kExitOk;
}

}  // namespace

Subcommand addTopCommand(CLI::App& app) {
    auto o = std::make_shared<TopOptions>();
    CLI::App* c = app.add_subcommand("top", "A live view of a net: one line per identifier, bus load in the header");
    c->footer(
        "Examples:\n"
        "  vexocan top net1 --bitrate 500000       every 11-bit and 29-bit identifier, load of a 500 kbit/s bus\n"
        "  vexocan top net1 100-1FF ev:0-255 -s rate\n"
        "  vexocan top net1 --once --seconds 5 --json   one snapshot after 5 s, for scripts\n"
        "  vexocan top net1 --dbc car.dbc          each message's last signals under its line\n\n"
        "Per identifier: count, rate and mean period (from the gateway's time stamps), seconds "
        "since the last frame, lost messages, the last length and data; bytes that changed from the "
        "identifier's previous frame are highlighted (marked '*' without a terminal). The header "
        "shows the bus load (each data frame's bits with exact or worst-case stuffing over "
        "--bitrate), frames per second, events, lost messages, and the link state with the "
        "reconnections seen. All figures are averages since the start. Keys: i, c, r, l sort by "
        "identifier, count, rate, lost; q or Ctrl-C quits. Without a terminal it needs --once.");
    addNetArgument(c, &o->net);
    c->add_option("FILTERS", o->filters,
                  "What to watch, as for dump (default: every 11-bit and 29-bit frame): 123, 100-1FF, "
                  "ID:MASK, all11, all29, ev:5, ev:0-255");
    c->add_option("-r,--refresh", o->refresh, "Seconds between redraws (default 1)")
        ->check(realNumber(0.05, 3600))
        ->type_name("SEC");
    c->add_option("-s,--sort", o->sort, "Order of the lines: id, count, rate or lost (highest first)")
        ->check(CLI::IsMember({"id", "count", "rate", "lost"}))
        ->type_name("KEY");
    c->add_option("--bitrate", o->bitrate, "Bit rate of the bus in bit/s, for the bus load")
        ->check(wholeNumber(1, 1000000000))
        ->type_name("BPS");
    c->add_option("--stuffing", o->stuffing, "Stuff bits counted in the bus load: exact (default) or worst")
        ->check(CLI::IsMember({"exact", "worst"}))
        ->type_name("exact|worst");
    c->add_option("--dbc", o->dbcFile,
                  "Decode the messages of a DBC file: under each identifier's line, the signals of "
                  "its last frame (with --json: \"message\" and \"signals\")")
        ->type_name("FILE");
    c->add_flag("--once", o->once, "Watch for --seconds, print one snapshot and exit (no terminal needed)");
    c->add_option("--seconds", o->seconds, "How long --once watches (default 1)")
        ->check(realNumber(0.001, 86400))
        ->type_name("N");
    addJsonOption(c, &o->common, "With --once: the snapshot as one JSON object");
    addCommonOptions(c, &o->common);
    return Subcommand{c, [o] { return runTop(*o); }};
}

}  // namespace vexocan
