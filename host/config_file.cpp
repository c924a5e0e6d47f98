// The configuration file of the registry: one [gateway N] section per
// registry index. inih does the parsing; we feed it one line at a time so
// that its view of each line (section header, key, comment, syntax error)
// comes with an exact line number and so that section headers are seen even
// when they repeat or have no keys.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <unistd.h>

#include <ini.h>

#include "platform/cpu_list.h"
#include "vexohost/host.h"
#include "vexohost/number.h"

namespace vexohost {
namespace {

// Framing lines around each input line. The sentinel section makes inih
// forget the current section (and with it any multi-line continuation),
// and the marker key reports the section that is current after the line.
// Neither byte can occur in accepted input.
constexpr char kSentinelSection[] = "\x02";
constexpr char kMarkerKey[] = "\x01";
constexpr size_t kInihNameMax = 49;  // inih truncates longer section names
// A registry of 20 entries needs a few kilobytes; anything far larger is
// not a configuration file.
constexpr size_t kConfigMaxFile = 1 << 20;

enum Key : unsigned {
    kNet = 1u << 0,
    kHost = 1u << 1,
    kPort = 1u << 2,
    kCmdTimeout = 1u << 3,
    kConnectTimeout = 1u << 4,
    kLinkParam = 1u << 5,
    kKeepAlive = 1u << 6,
    kNoDelay = 1u << 7,
    kRxCoalesceFrames = 1u << 8,
    kRxCoalesceUs = 1u << 9,
    kTxSpin = 1u << 10,
    kThreadPolicy = 1u << 11,
    kThreadPriority = 1u << 12,
    kThreadCpus = 1u << 13,
    kTimerPolicy = 1u << 14,
    kTimerPriority = 1u << 15,
    kTimerCpus = 1u << 16,
};
constexpr unsigned kTimerKeys = kTimerPolicy | kTimerPriority | kTimerCpus;

// min and max are inclusive. setKey hands max to scanNumber and checks min itself; host is text
// and returns before either is used, so its 0, 0 carries no meaning.
struct KeyInfo {
    const char *name;
    Key bit;
    uint64_t min, max;
};

constexpr KeyInfo kKeys[] = {
    {"net", kNet, 1, 0x7FFFFFFF},
    {"host", kHost, 0, 0},
    {"port", kPort, 1, 65535},
    // 0 would make every command time out at once and the receive thread
    // poll without pause.
    {"cmd_timeout_ms", kCmdTimeout, 1, 0xFFFFFFFF},
    {"connect_timeout_ms", kConnectTimeout, 0, 0xFFFFFFFF},
    {"link_param", kLinkParam, 0, 0xFFFFFFFF},
    {"keepalive_ms", kKeepAlive, 0, 0xFFFFFFFF},
    {"nodelay", kNoDelay, 0, 1},
    {"rx_coalesce_frames", kRxCoalesceFrames, 0, 16384},
    {"rx_coalesce_us", kRxCoalesceUs, 0, 10000000},
    {"tx_spin", kTxSpin, 0, 1},
    // Placement of the gateway's threads and of its timer thread
    // (policy and CPU list are words, checked on their own).
    {"thread_policy", kThreadPolicy, 0, 0},
    {"thread_priority", kThreadPriority, 1, 99},
    {"thread_cpus", kThreadCpus, 0, 0},
    {"timer_policy", kTimerPolicy, 0, 0},
    {"timer_priority", kTimerPriority, 1, 99},
    {"timer_cpus", kTimerCpus, 0, 0},
};
constexpr unsigned kRequired = kNet | kHost | kPort;

// What inih reported for one line.
struct LineView {
    std::string section;  // current section after the line
    bool haveSection = false;
    bool haveKey = false;
    std::string name, value;
};

// inih calls this for each key it finds, the framing marker included. The marker comes last in the
// framed text, so the section passed with it is the one the input line left current. Of other keys
// just the first is kept. Returning 1 tells inih to go on; 0 would count as an error.
int onInih(void *user, const char *section, const char *name, const char *value) {
    auto *v = static_cast<LineView *>(user);
    if (std::strcmp(name, kMarkerKey) == 0) {
        v->section = section;
        v->haveSection = true;
    } else if (!v->haveKey) {
        v->haveKey = true;
        v->name = name;
        v->value = value;
    }
    return 1;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Printable form of a value for a message: bounded, no control bytes.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size() && i < 64; ++i) {
        unsigned char c = s[i];
        out += (c < 0x20 || c == 0x7F) ? '?' : char(c);
    }
    if (s.size() > 64)
        out += "...";
    return out + "\"";
}

class Parser {
public:
    explicit Parser(const std::string &file) : file_(file) {}

    ConfigParseResult run(std::string_view text) {
        // inih would only skip a byte-order mark on its own first line, which
        // is now a framing line.
        if (text.substr(0, 3) == "\xEF\xBB\xBF")
            text.remove_prefix(3);
        int lineNo = 0;
        while (!text.empty() && !failed()) {
            size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            // With no newline left, text becomes empty and the loop ends after this line; a final
            // newline does not start another, empty line.
            text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
            ++lineNo;
            parseLine(lineNo, line);
        }
        // No header follows the last section, so its check for missing keys has to be triggered
        // here.
        if (!failed())
            finishSection();
        ConfigParseResult r;
        if (failed())
            r.error = std::move(error_);
        else
            r.entries = std::move(entries_);
        return r;
    }

private:
    bool failed() const { return error_.has_value(); }

    void fail(int line, const std::string &key, const std::string &what) {
        if (failed())
            return;
        ConfigError e;
        e.file = file_;
        e.line = line;
        e.key = key;
        e.message = file_ + ":" + std::to_string(line) + ": " + what;
        error_ = std::move(e);
    }

    std::string where() const { return "[" + sectionName_ + "] "; }

    void parseLine(int lineNo, std::string_view line) {
        if (line.size() > kConfigMaxLine) {
            fail(lineNo, "", "line longer than " + std::to_string(kConfigMaxLine) + " bytes");
            return;
        }
        // A NUL would end framed.c_str() early, and the bytes 1 and 2 could pose as marker or
        // sentinel, so they are refused before framing. Tab stays, and so does CR, which lets CRLF
        // line ends through: inih strips it as trailing space. With a signed char, bytes from 0x80
        // up, as in UTF-8, would be negative and fail the test.
        for (unsigned char c : line) {
            if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F) {
                fail(lineNo, "", "control character in line");
                return;
            }
        }
        // The line "port = 5000" becomes three lines: the sentinel header, the line itself, and
        // the marker key with an empty value. onInih then gets port with 5000 first and the
        // marker, still under the sentinel, second. For "[gateway 3]" it gets the marker alone,
        // now under "gateway 3".
        std::string framed;
        framed.reserve(line.size() + 16);
        framed.append("[").append(kSentinelSection).append("]\n");
        framed.append(line).append("\n");
        framed.append(kMarkerKey).append("=\n");

        LineView v;
        int rc = ini_parse_string(framed.c_str(), onInih, &v);
        if (rc != 0) {
            fail(lineNo, "", "syntax error: expected [gateway N], key = value or a comment");
            return;
        }
        // A section other than the sentinel means that the line was a header. A blank or comment
        // line leaves the sentinel current and brings no key, so neither branch runs.
        if (v.haveSection && v.section != kSentinelSection)
            startSection(lineNo, v.section);
        else if (v.haveKey)
            setKey(lineNo, v.name, v.value);
    }

    void startSection(int lineNo, const std::string &raw) {
        // Closes the section before this one first: its missing keys are reported at its own
        // header line, and its entry reaches entries_ before the duplicate check below reads them.
        finishSection();
        if (failed())
            return;
        std::string_view name = trim(raw);
        std::string shown(name.substr(0, 64));
        // Tests the untrimmed name, since that is what inih's limit applies to: 49 bytes may be a
        // longer name cut short, and an index cut from 12 to 1 would pass as valid.
        if (raw.size() >= kInihNameMax) {
            fail(lineNo, shown, "section name [" + shown + "...] too long");
            return;
        }
        uint64_t index = 0;
        NumberStatus parsed = NumberStatus::Malformed;
        // The keyword needs a blank after it: "gateway 3" passes, while "gateway3" and a bare
        // "gateway" stay Malformed and end as unknown sections.
        if (name.substr(0, 7) == "gateway" && name.size() > 7 &&
            (name[7] == ' ' || name[7] == '\t'))
            parsed = scanNumber(trim(name.substr(7)), kRegistrySize - 1, &index);
        if (parsed == NumberStatus::Malformed) {
            fail(lineNo, shown, "unknown section [" + shown + "]; expected [gateway N]");
            return;
        }
        if (parsed == NumberStatus::TooLarge) {
            fail(lineNo, shown, "[" + shown + "]: gateway index out of range 0.." +
                                    std::to_string(kRegistrySize - 1));
            return;
        }
        // Compares the parsed index, not the text, so two spellings of one number still collide.
        for (const ConfigEntry &e : entries_) {
            if (e.index == index) {
                fail(lineNo, shown, "duplicate section [" + shown + "]: gateway " +
                                        std::to_string(index) + " already at line " +
                                        std::to_string(e.line));
                return;
            }
        }
        // What is kept per section is reset here; netLines_ is left alone because a net must be
        // unique across the whole file.
        inSection_ = true;
        sectionName_ = "gateway " + std::to_string(index);
        current_ = ConfigEntry{};
        current_.index = uint32_t(index);
        current_.line = lineNo;
        seen_ = 0;
    }

    void finishSection() {
        if (!inSection_)
            return;
        inSection_ = false;
        for (const KeyInfo &k : kKeys) {
            if ((kRequired & k.bit) && !(seen_ & k.bit)) {
                fail(current_.line, k.name, where() + "missing key " + k.name);
                return;
            }
        }
        // A real-time policy needs its priority; the normal one takes none.
        for (bool timer : {false, true}) {
            const unsigned priority = timer ? kTimerPriority : kThreadPriority;
            const char *prefix = timer ? "timer_" : "thread_";
            const ThreadSetting *t = timer ? (current_.config.timer ? &*current_.config.timer : nullptr)
                                           : &current_.config.threads;
            if (!t)
                continue;
            const bool realTime = t->policy != "normal";
            if (realTime && !(seen_ & priority)) {
                fail(current_.line, std::string(prefix) + "priority",
                     where() + prefix + "policy " + t->policy + " needs " + prefix + "priority (1..99)");
                return;
            }
            if (!realTime && (seen_ & priority)) {
                fail(current_.line, std::string(prefix) + "priority",
                     where() + prefix + "priority is for " + prefix + "policy fifo or rr only");
                return;
            }
        }
        entries_.push_back(current_);
    }

    void setKey(int lineNo, const std::string &name, const std::string &value) {
        const KeyInfo *key = nullptr;
        for (const KeyInfo &k : kKeys)
            if (name == k.name)
                key = &k;
        std::string shownName(std::string_view(name).substr(0, 64));
        if (!inSection_) {
            fail(lineNo, shownName, "key " + shownName + " outside a [gateway N] section");
            return;
        }
        if (!key) {
            fail(lineNo, shownName, where() + "unknown key " + quoted(name));
            return;
        }
        if (seen_ & key->bit) {
            fail(lineNo, key->name, where() + "duplicate key " + key->name);
            return;
        }
        seen_ |= key->bit;
        GatewayConfig &c = current_.config;
        if (key->bit & kTimerKeys) {
            if (!c.timer)
                c.timer.emplace();
        }
        ThreadSetting &placed = (key->bit & kTimerKeys) ? *c.timer : c.threads;
        if (key->bit & (kThreadPolicy | kTimerPolicy)) {
            if (value != "normal" && value != "fifo" && value != "rr") {
                fail(lineNo, key->name, where() + key->name + ": " + quoted(value) +
                                            " is not normal, fifo or rr");
                return;
            }
            placed.policy = value;
            return;
        }
        if (key->bit & (kThreadCpus | kTimerCpus)) {
            VornCpuSet set;
            if (!vorn_cpu_list::parse(value, &set)) {
                fail(lineNo, key->name, where() + key->name + ": " + quoted(value) +
                                            " is not a CPU list such as 0-3,8 (CPUs 0.." +
                                            std::to_string(vorn_cpu_list::kMaxCpu) + ")");
                return;
            }
            placed.cpus = value;
            return;
        }
        if (key->bit == kHost) {
            if (value.empty()) {
                fail(lineNo, key->name, where() + "host: must not be empty");
                return;
            }
            if (value.size() >= size_t(kHostFieldSize)) {
                fail(lineNo, key->name, where() + "host: longer than 255 bytes");
                return;
            }
            c.host = value;
            return;
        }
        uint64_t n = 0;
        const NumberStatus parsed = scanNumber(value, key->max, &n);
        if (parsed == NumberStatus::Malformed) {
            fail(lineNo, key->name, where() + key->name + ": " + quoted(value) +
                                        " is not a decimal or 0x-hex number");
            return;
        }
        if (parsed == NumberStatus::TooLarge || n < key->min) {
            fail(lineNo, key->name, where() + key->name + ": " + quoted(value) +
                                        " out of range " + std::to_string(key->min) + ".." +
                                        std::to_string(key->max));
            return;
        }
        uint32_t u = uint32_t(n);
        switch (key->bit) {
        case kNet:
            // Two gateways for one net would leave the plug-in to pick one.
            if (auto [it, fresh] = netLines_.emplace(int32_t(u), lineNo); !fresh) {
                fail(lineNo, key->name, where() + "net " + std::to_string(u) +
                                            " is already configured at line " +
                                            std::to_string(it->second));
                return;
            }
            c.net = int32_t(u);
            break;
        case kPort: c.port = uint16_t(u); break;
        case kCmdTimeout: c.cmdTimeoutMs = u; break;
        case kConnectTimeout: c.connectTimeoutMs = u; break;
        case kLinkParam: c.linkParam = u; break;
        case kKeepAlive: c.keepAliveMs = u; break;
        case kNoDelay: c.noDelay = u; break;
        case kRxCoalesceFrames: c.rxCoalesceFrames = u; break;
        case kRxCoalesceUs: c.rxCoalesceUs = u; break;
        case kTxSpin: c.txSpin = u; break;
        case kThreadPriority:
        case kTimerPriority: placed.priority = u; break;
        default: break;
        }
    }

    std::string file_;
    std::optional<ConfigError> error_;
    std::vector<ConfigEntry> entries_;
    bool inSection_ = false;
    std::string sectionName_;
    ConfigEntry current_;
    unsigned seen_ = 0;
    std::map<int32_t, int> netLines_;  // net -> line of its "net =" key
};

} // namespace

// Places entries by registry index rather than file order; an index no section names stays empty.
// The bound check covers entries that did not come from the parser, which accepts none beyond the
// table.
std::array<std::optional<GatewayConfig>, kRegistrySize> ConfigParseResult::table() const {
    std::array<std::optional<GatewayConfig>, kRegistrySize> t;
    for (const ConfigEntry &e : entries)
        if (e.index < kRegistrySize)
            t[e.index] = e.config;
    return t;
}

ConfigParseResult parseConfigText(std::string_view text, const std::string &fileName) {
    return Parser(fileName).run(text);
}

ConfigParseResult parseConfigFile(const std::string &path) {
    auto failed = [&](const std::string &why) {
        ConfigParseResult r;
        ConfigError e;
        e.file = path;
        e.message = path + ": " + why;
        r.error = std::move(e);
        return r;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failed(std::string("cannot open: ") + std::strerror(errno));
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved before close, which may change errno.
            int err = errno;
            ::close(fd);
            return failed(std::string("cannot read: ") + std::strerror(err));
        }
        if (n == 0)
            break;
        text.append(buf, size_t(n));
        // Checked after each block, so at most one block of 4096 bytes is held beyond the limit,
        // and an endless source such as a device stops here too.
        if (text.size() > kConfigMaxFile) {
            ::close(fd);
            return failed("larger than " + std::to_string(kConfigMaxFile) + " bytes");
        }
    }
    ::close(fd);
    return parseConfigText(text, path);
}

bool loadConfigFile(const std::string &path, std::string *error) {
    ConfigParseResult r = parseConfigFile(path);
    if (!r.ok()) {
        if (error)
            *error = r.error->message;
        return false;
    }
    // Reached only with a fully parsed file; after an error the registry is not touched.
    Registry::replaceAll(r.table());
    return true;
}

// Picks a path without looking whether it exists: a non-empty option wins, then a non-empty
// VEXOCAN_CONFIG, then the fixed name, which depends on the working directory. A missing file
// shows up when parseConfigFile opens it.
std::string resolveConfigPath(const std::string &option) {
    if (!option.empty())
        return option;
    const char *env = std::getenv("VEXOCAN_CONFIG");
    if (env && *env)
        return env;
    return "./vexocan.conf";
}

} // namespace vexohost
