// `vexocan top NET[,FILTER...] [FILTER...] [NET...]`: a live view of one or
// more buses, one line per identifier, as cansniffer and canbusload give it
// for SocketCAN.
//
// Rates and periods come from the gateway's time stamps (microseconds), not
// from when the host read the frames, so that batching on the link does not
// bend them. The bus load counts every data frame's length in bits as the
// simulator's pacing does (gwsim::frameBits, exact or worst-case stuffing)
// over the bit rate given with --bitrate: the gateway's baud-rate code does
// not say its bit rate. Each figure is given twice: averaged over the whole
// run, and over the last interval of host time (--refresh long), which falls
// to zero when the bus goes quiet, as canbusload's does: the gateway's
// stamps stand still then and cannot tell it.
#include "vexocan/number_option.h"
#include "vexocan/subcommands.h"

#include "gwsim/gwsim.h"
#include "vexocan/dump_filter.h"
#include "vexocan/frame_syntax.h"
#include "vexocan/net_args.h"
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexocan {

namespace {

// Size of the read buffer in runTop, and so the largest number of messages one read hands over
// between two looks at the keys and the clock.
constexpr int kBatch = 256;
constexpr int64_t kReadSliceMs = 100;  // keys and refreshes are looked at at least this often

struct TopOptions {
    CommonOptions common;
    std::vector<std::string> args;  // NET[,FILTER...] [FILTER...] [NET...], as dump's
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
    uint64_t inInterval = 0, lastInterval = 0;  // frames in the running and in the last whole interval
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
        ++s.inInterval;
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
        const uint64_t bits = gwsim::frameBits(m.id, uint8_t(m.len & VEXO_LEN_DLC_MASK), m.data, stuffing_);
        if (frames_ == 0) firstStamp_ = m.timestamp;
        else bits_ += bits;
        lastStamp_ = std::max(lastStamp_, m.timestamp);
        ++frames_;
        ++interval_.frames;
        interval_.bits += bits;
    }

    // Ends the running interval at host time nowNs once it has lasted
    // intervalNs: its figures become the last interval's. An interval with
    // no read at all (a stalled view) counts as one of silence.
    void roll(uint64_t nowNs, uint64_t intervalNs) {
        if (intervalStartNs_ == 0) intervalStartNs_ = nowNs;
        if (nowNs - intervalStartNs_ < intervalNs) return;
        last_ = interval_;
        last_.seconds = double(nowNs - intervalStartNs_) / 1e9;
        interval_ = {};
        for (auto& [id, s] : ids_) {
            s.lastInterval = s.inInterval;
            s.inInterval = 0;
        }
        intervalStartNs_ = nowNs;
        rolled_ = true;
    }
    // The last whole interval's figures; before one has ended, those of the
    // running one so far.
    double intervalSeconds(uint64_t nowNs) const {
        return rolled_ ? last_.seconds : double(nowNs - intervalStartNs_) / 1e9;
    }
    double framesPerSecondNow(uint64_t nowNs) const {
        const double secs = intervalSeconds(nowNs);
        return secs > 0 ? double(rolled_ ? last_.frames : interval_.frames) / secs : 0;
    }
    double busLoadNow(uint64_t nowNs) const {
        const double secs = intervalSeconds(nowNs);
        if (bitrate_ == 0 || secs <= 0) return -1;
        return 100.0 * double(rolled_ ? last_.bits : interval_.bits) / (double(bitrate_) * secs);
    }
    double rateNow(const IdStats& s, uint64_t nowNs) const {
        const double secs = intervalSeconds(nowNs);
        return secs > 0 ? double(rolled_ ? s.lastInterval : s.inInterval) / secs : 0;
    }

    uint64_t frames() const { return frames_; }
    uint64_t events() const { return events_; }
    uint64_t lost() const { return lost_; }
    double spanSeconds() const { return frames_ > 1 ? double(lastStamp_ - firstStamp_) / 1e6 : 0; }
    // As with the rate of one identifier, the first frame only opens the span and is not counted:
    // 501 frames over 2 s give 250 per second.
    double framesPerSecond() const { return spanSeconds() > 0 ? double(frames_ - 1) / spanSeconds() : 0; }
    // Percent, or negative when it cannot be told (no bit rate, under two frames).
    double busLoad() const {
        if (bitrate_ == 0 || spanSeconds() <= 0) return -1;
        // bits_ leaves out the first frame, which matches the span. With 250,000 bits in 1 s at
        // 500,000 bit/s this gives 50 percent.
        return 100.0 * double(bits_) / (double(bitrate_) * spanSeconds());
    }
    uint64_t bitrate() const { return bitrate_; }

    // The pointers lead into ids_, so the result may be used only while this object lives. Map
    // nodes do not move, so later inserts leave them valid, though the order may then be out of
    // date.
    std::vector<const IdStats*> sorted(const std::string& key) const {
        std::vector<const IdStats*> v;
        for (const auto& [id, s] : ids_) v.push_back(&s);
        // 11-bit, then 29-bit, then events, each ascending.
        auto order = [](const IdStats* a) {
            // The class is compared before the identifier, so the flag bits inside the raw value
            // do not decide where a group lands.
            return std::make_pair(isEvent(a->id) ? 2 : isExtended(a->id) ? 1 : 0, a->id);
        };
        // Count, rate and lost put the highest first. Equal values, and the key "id", fall through
        // to the identifier order; identifiers are unique in the map, so rows with equal figures
        // do not swap places between redraws.
        std::stable_sort(v.begin(), v.end(), [&](const IdStats* a, const IdStats* b) {
            if (key == "count" && a->count != b->count) return a->count > b->count;
            if (key == "rate" && a->rate() != b->rate()) return a->rate() > b->rate();
            if (key == "lost" && a->lost != b->lost) return a->lost > b->lost;
            return order(a) < order(b);
        });
        return v;
    }

private:
    struct Interval {
        uint64_t frames = 0, bits = 0;  // data frames and their bits
        double seconds = 0;             // host time it lasted, once ended
    };
    uint64_t bitrate_;
    gwsim::Stuffing stuffing_;
    std::map<uint32_t, IdStats> ids_;
    uint64_t frames_ = 0, events_ = 0, lost_ = 0, bits_ = 0;
    uint64_t firstStamp_ = 0, lastStamp_ = 0;
    Interval interval_, last_;
    uint64_t intervalStartNs_ = 0;
    bool rolled_ = false;
};

// --- output ------------------------------------------------------------------

struct LinkState {
    // Starts true because runTop creates this after the net has been opened.
    bool up = true;
    uint64_t reconnections = 0;
};

// An event is shown by its low byte alone, in the ev:N form that the filters take: a low byte of 5
// gives "ev:5".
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
                         const std::string& sort, const std::string& stuffing, const SignalView* signals,
                         uint64_t nowNs) {
    nlohmann::ordered_json j;
    j["net"] = iface;
    j["seconds"] = secs;
    j["link"] = link.up ? "up" : "down";
    j["reconnections"] = link.reconnections;
    j["frames"] = st.frames();
    j["framesPerSecond"] = st.framesPerSecond();
    j["intervalSeconds"] = st.intervalSeconds(nowNs);
    j["framesPerSecondNow"] = st.framesPerSecondNow(nowNs);
    j["events"] = st.events();
    j["lost"] = st.lost();
    if (st.bitrate()) j["bitrate"] = st.bitrate();
    else j["bitrate"] = nullptr;
    j["stuffing"] = stuffing;
    const double load = st.busLoad();
    if (load >= 0) j["busLoad"] = load;
    else j["busLoad"] = nullptr;
    const double loadNow = st.busLoadNow(nowNs);
    if (loadNow >= 0) j["busLoadNow"] = loadNow;
    else j["busLoadNow"] = nullptr;
    auto ids = nlohmann::ordered_json::array();
    for (const IdStats* s : st.sorted(sort)) {
        nlohmann::ordered_json e;
        e["id"] = idText(s->id);
        e["extended"] = isExtended(s->id);
        e["event"] = isEvent(s->id);
        e["count"] = s->count;
        e["rate"] = s->rate();
        e["rateNow"] = st.rateNow(*s, nowNs);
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
    // "now": the last interval; "run": since the start.
    const double load = st.busLoad(), loadNow = st.busLoadNow(nowNs);
    if (loadNow >= 0)
        std::snprintf(line, sizeof line, "bus load now %5.1f %%, run %5.1f %% of %llu bit/s (%s stuffing)", loadNow,
                      std::max(load, 0.0), (unsigned long long)st.bitrate(), stuffing.c_str());
    else
        std::snprintf(line, sizeof line, "bus load -- (give --bitrate)");
    out += line;
    std::snprintf(line, sizeof line, "   frames %llu, now %s, run %s   events %llu   lost %llu\n",
                  (unsigned long long)st.frames(), formatRate(st.framesPerSecondNow(nowNs)).c_str(),
                  formatRate(st.framesPerSecond()).c_str(), (unsigned long long)st.events(),
                  (unsigned long long)st.lost());
    out += line;
    if (ansi) out += "sort " + sort + "   keys: i id, c count, r rate, l lost, q quit\n";
    out += "\n";
    out += ansi ? "\x1b[7m" : "";
    std::snprintf(line, sizeof line, "%-9s %10s %10s %10s %10s %7s %6s %4s  %s", "ID", "COUNT", "RATE/s", "NOW/s",
                  "PERIOD ms", "AGE s", "LOST", "LEN", "DATA");
    out += line;
    out += ansi ? "\x1b[0m\n" : "\n";
    size_t rows = 0;
    for (const IdStats* s : st.sorted(sort)) {
        if (rows++ >= maxRows) break;
        const double age = nowNs > s->lastHostNs ? double(nowNs - s->lastHostNs) / 1e9 : 0;
        std::snprintf(line, sizeof line, "%-9s %10llu %10.1f %10.1f %10.3f %7.1f %6llu  [%u]  ", idText(s->id).c_str(),
                      (unsigned long long)s->count, s->rate(), st.rateNow(*s, nowNs), s->periodMs(), age,
                      (unsigned long long)s->lost, unsigned(s->len & VEXO_LEN_DLC_MASK));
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
        // Without a terminal on standard input keys_ stays false: the view still runs, key()
        // answers 0 and the destructor has no settings to put back.
        if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios raw = saved_;
            raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG);
            // With both at 0 a read returns at once even when no key is waiting.
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            keys_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
        }
        // The alternate screen, without a cursor.
        std::fputs("\x1b[?1049h\x1b[?25l", stdout);
        std::fflush(stdout);
    }
    ~RawTerminal() {
        // Leaves the alternate screen, so text printed after this object is gone appears on the
        // normal screen and stays there.
        std::fputs("\x1b[?25h\x1b[?1049l", stdout);
        std::fflush(stdout);
        if (keys_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    // A copy would restore the terminal a second time, possibly while the other object still needs
    // it raw.
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    // The next key pressed, or 0.
    int key() const {
        if (!keys_) return 0;
        // The zero time-out makes this a pure check, so the read loop is not held up. A NUL byte
        // typed by the user looks the same as no key.
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return 0;
        unsigned char c;
        return ::read(STDIN_FILENO, &c, 1) == 1 ? c : 0;
    }
    static size_t rows() {
        // Answers at least 7, because smaller windows and a failed query give 24. runTop subtracts
        // 7 from the unsigned result and relies on this.
        winsize w{};
        return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_row > 6 ? w.ws_row : 24;
    }

private:
    termios saved_{};
    bool keys_ = false;
};

// One net of the view: its handle and figures, read by a thread of its own.
struct NetTop {
    int32_t net = 0;
    std::string iface, title;
    DumpFilter filter;
    std::unique_ptr<vexohost::Handle> h;
    std::unique_ptr<BusStats> stats;
    LinkState link;
    std::thread reader;
};

int runTop(TopOptions o) {
    const std::string cmd = "top";
    const bool tty = ::isatty(STDOUT_FILENO);
    if (!o.once && !tty)
        throw UsageError("standard output is not a terminal: use --once (with --seconds N, --json) for scripts");
    if (o.common.json && !o.once) throw UsageError("--json needs --once");

    std::vector<NetArg> netArgs = parseNetArgs(o.args);
    if (netArgs.empty()) {
        if (o.common.host.empty()) throw UsageError("give a NET (net1, 1, HOST:PORT or any)");
        netArgs.push_back({"net1", {}, false});
    }
    for (const auto& a : netArgs) filterOf(a);  // every filter checked before anything connects
    const std::shared_ptr<const SignalView> signals = o.dbcFile.empty() ? nullptr : SignalView::load(o.dbcFile);

    StopSignals::install();
    Session session(cmd);
    if (!session.start(o.common, namedNets(netArgs))) return kExitFailure;
    const auto chosen = chooseNets(session, netArgs);
    const gwsim::Stuffing stuffing = o.stuffing == "worst" ? gwsim::Stuffing::Worst : gwsim::Stuffing::Exact;
    std::vector<std::unique_ptr<NetTop>> tops;
    for (const auto& [net, arg] : chosen) {
        auto t = std::make_unique<NetTop>();
        t->net = net;
        t->iface = "net" + std::to_string(net);
        t->title = "vexocan top  " + t->iface + " (gateway " + session.gatewayAddress(net) + ")";
        t->filter = filterOf(*arg);
        t->stats = std::make_unique<BusStats>(o.bitrate, stuffing);
        t->h = session.open(net, 0, 16, 8192, 0, kReadSliceMs);
        if (!t->h) return kExitFailure;
        for (const auto& r : t->filter.gatewayRanges()) {
            const int res = enableRange(*t->h, r.first, r.last);
            if (res != 0)
                return failResult(cmd, "net " + std::to_string(net) + ": enabling " + describeRanges({r}), res);
        }
        tops.push_back(std::move(t));
    }
    if (o.once) {
        // Said once everything is enabled, so that a script may start the traffic then.
        char when[64];
        std::snprintf(when, sizeof when, "; a snapshot in %g s", o.seconds);
        for (const auto& t : tops)
            std::fprintf(stderr, "vexocan top: %s (gateway %s): receiving %s%s\n", t->iface.c_str(),
                         session.gatewayAddress(t->net).c_str(), describeRanges(t->filter.gatewayRanges()).c_str(),
                         &t == &tops.back() ? when : "");
        std::fflush(stderr);
    }

    // What the readers and the view share, under statsLock: every net's
    // figures and link, the first failure and the end.
    std::mutex statsLock;
    bool done = false;
    int result = kExitOk;
    const uint64_t refreshNs = uint64_t(o.refresh * 1e9);
    auto readNet = [&](NetTop& t) {
        CanMsgT buf[kBatch];
        for (;;) {
            int32_t n = kBatch;
            const int r = t.h->readT(buf, &n);
            const uint64_t at = monotonicNs();
            std::unique_lock<std::mutex> hold(statsLock);
            if (done) return;
            t.stats->roll(at, refreshNs);
            if (r == VEXO_EINTR) {
                t.link.up = false;  // the link dropped under a waiting read (the end is seen above)
                continue;
            }
            if (r == VEXO_NOT_CONNECTED) {
                t.link.up = false;
                hold.unlock();
                sleepUntilNs(monotonicNs() + 100'000'000);
                continue;
            }
            if (r != 0 && r != VEXO_RX_TIMEOUT) {
                result = failResult(cmd, t.iface + ": read", r);
                done = true;
                return;
            }
            // A read that waited its time out is a link that is up as well.
            if (!t.link.up) {
                t.link.up = true;
                ++t.link.reconnections;
            }
            if (r == VEXO_RX_TIMEOUT) continue;
            for (int32_t i = 0; i < n; ++i)
                if (t.filter.matches(buf[i].id)) t.stats->add(buf[i], at);
        }
    };
    const uint64_t startNs = monotonicNs();
    for (auto& t : tops) t->reader = std::thread(readNet, std::ref(*t));

    // Every net's view, one under the other, the rows shared among them.
    auto view = [&](bool ansi, uint64_t now, size_t rows) {
        std::string out;
        for (const auto& t : tops) {
            t->stats->roll(now, refreshNs);
            if (!out.empty()) out += "\n";
            out += textView(*t->stats, t->title, t->link, o.sort, o.stuffing, ansi, now,
                            rows == SIZE_MAX ? rows : std::max<size_t>(1, rows / tops.size()), signals.get());
        }
        return out;
    };
    const uint64_t endNs = startNs + uint64_t(o.seconds * 1e9);
    uint64_t nextDraw = startNs;
    std::unique_ptr<RawTerminal> term;
    if (!o.once) term = std::make_unique<RawTerminal>();
    for (;;) {
        const uint64_t now = monotonicNs();
        if (StopSignals::stopRequested() || (o.once && now >= endNs)) break;
        {
            std::lock_guard<std::mutex> hold(statsLock);
            if (done) break;
        }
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
                std::string text;
                {
                    std::lock_guard<std::mutex> hold(statsLock);
                    text = view(true, now, RawTerminal::rows() - 7 * tops.size());
                }
                std::fputs("\x1b[H", stdout);
                std::fputs(text.c_str(), stdout);
                std::fputs("\x1b[J", stdout);
                std::fflush(stdout);
                nextDraw = now + refreshNs;
            }
        }
        // Keys and redraws are looked at every 20 ms; the end of --once too.
        sleepUntilNs(std::min(monotonicNs() + 20'000'000, o.once ? endNs : UINT64_MAX));
    }
    term.reset();
    {
        std::lock_guard<std::mutex> hold(statsLock);
        done = true;
    }
    for (auto& t : tops) t->h->ioctl(9);  // ends a waiting read
    for (auto& t : tops) t->reader.join();
    if (result != kExitOk || !o.once) return result;
    const uint64_t now = monotonicNs();
    const double secs = double(now - startNs) / 1e9;
    if (o.common.json) {
        // One object per net, one line each.
        for (const auto& t : tops) {
            t->stats->roll(now, refreshNs);
            std::printf("%s\n", jsonSnapshot(*t->stats, t->iface, t->link, secs, o.sort, o.stuffing, signals.get(),
                                             now).c_str());
        }
    } else {
        std::fputs(view(false, now, SIZE_MAX).c_str(), stdout);
    }
    return kExitOk;
}

}  // namespace

Subcommand addTopCommand(CLI::App& app) {
    auto o = std::make_shared<TopOptions>();
    CLI::App* c = app.add_subcommand("top", "A live view of one or more nets: one line per identifier, bus load in the header");
    c->footer(
        "Examples:\n"
        "  vexocan top net1 --bitrate 500000       every 11-bit and 29-bit identifier, load of a 500 kbit/s bus\n"
        "  vexocan top net1 100-1FF ev:0-255 -s rate\n"
        "  vexocan top net1 --once --seconds 5 --json   one snapshot after 5 s, for scripts\n"
        "  vexocan top net1 --dbc car.dbc          each message's last signals under its line\n"
        "  vexocan top any --bitrate 500000        every configured net, one view under the other\n"
        "  vexocan top net1 net2,100-1FF           two nets, each with its filters\n\n"
        "Per identifier: count, rate (from the gateway's time stamps, over the run), the rate of "
        "the last interval (NOW/s), mean period, seconds since the last frame, lost messages, the "
        "last length and data; bytes that changed from the identifier's previous frame are "
        "highlighted (marked '*' without a terminal). The header shows the bus load (each data "
        "frame's bits with exact or worst-case stuffing over --bitrate) and frames per second, "
        "each for the last interval ('now', --refresh seconds of host time, falling to 0 when the "
        "bus goes quiet) and for the whole run ('run'), then events, lost messages, and the link "
        "state with the reconnections seen. Several nets (or any, every configured net) are "
        "given as to dump, each with its filters; each net has its own header and lines (with "
        "--json one object per net, one line each). Keys: i, c, r, l sort by identifier, count, "
        "rate, lost; q or Ctrl-C quits. Without a terminal it needs --once.");
    c->add_option("NET", o->args,
                  "NET (net1 or 1, any: every configured net, or a gateway HOST:PORT), optionally "
                  "with ,FILTER... as dump's; then FILTERs of that net, or further NETs. Filters as "
                  "for dump (default: every 11-bit and 29-bit frame): 123, 100-1FF, ID:MASK, "
                  "ID~MASK, all11, all29, ev:5, ev:0-255, j joins them; with --host the NET may be "
                  "left out")
        ->type_name("NET[,FILTER...] [FILTER...] [NET...]");
    c->add_option("-r,--refresh", o->refresh,
                  "Seconds between redraws, and the length of the interval of the 'now' figures "
                  "(default 1)")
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
