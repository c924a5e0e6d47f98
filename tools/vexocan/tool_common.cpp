#include "vexocan/number_option.h"
#include "vexocan/tool_common.h"

#include "vexohost/number.h"

#include "vexocan/subcommands.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vexocan {

void addCommonOptions(CLI::App *app, CommonOptions *o) {
    app->add_option("--config", o->config,
                    "Gateway configuration file (default: $VEXOCAN_CONFIG, else the first of "
                    "./vexocan.conf, ~/.config/vexocan/vexocan.conf, /etc/vexocan.conf)")
        ->type_name("FILE");
    app->add_option("--host", o->host,
                    "A gateway named on the command line, as net 1, without a configuration file "
                    "(a NET may also be written HOST:PORT)")
        ->type_name("HOST");
    app->add_option("--port", o->port, "The TCP port of --host (default 19227)")
        ->check(wholeNumber(1, 65535))
        ->type_name("PORT");
}

bool isGatewayAddress(const std::string &text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    uint64_t n = 0;
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        !vexohost::parseNumber(port, 65535, &n) || n == 0)
        return false;
    // A dotted address or name, or localhost: never a filter (123:7FF,
    // ev:5), whose left side is hex digits or "ev".
    return (host.find('.') != std::string::npos || host == "localhost") &&
           host.find_first_of(",~:#") == std::string::npos;
}

namespace {

// A gateway named on the command line: the registry entry of that address,
// added with the lowest free net when the configuration has none.
void addNamedGateway(const std::string &host, uint16_t port) {
    std::optional<uint32_t> freeIndex;
    std::vector<int32_t> used;
    for (uint32_t i = 0; i < vexohost::kRegistrySize; ++i) {
        auto c = vexohost::Registry::get(i);
        if (!c || c->net == 0) {
            if (!freeIndex) freeIndex = i;
            continue;
        }
        if (c->host == host && c->port == port) return;
        used.push_back(c->net);
    }
    if (!freeIndex) throw UsageError("no room for gateway " + host + ":" + std::to_string(port) +
                                     ": the registry is full");
    int32_t net = 1;
    while (std::find(used.begin(), used.end(), net) != used.end()) ++net;
    vexohost::GatewayConfig g;
    g.net = net;
    g.host = host;
    g.port = port;
    vexohost::Registry::set(*freeIndex, g);
}

}  // namespace

void addJsonOption(CLI::App *app, CommonOptions *o, const std::string &what) {
    app->add_flag("--json", o->json, what);
}

// One string for the whole process, which chooseConfig falls back on when a subcommand has no
// --config of its own.
std::string &globalConfigOption() {
    static std::string option;
    return option;
}

void addNetArgument(CLI::App *app, std::string *net) {
    app->add_option("NET", *net, "Logical CAN net as configured: net1 or 1; or a gateway HOST:PORT (no configuration file needed)")->required();
}

// The current value of *timeoutMs is captured as the default shown in the help, so it must be set
// before this call. The upper limit is the largest 32-bit signed value.
void addConfirmTimeoutOption(CLI::App *app, int64_t *timeoutMs, const std::string &what) {
    app->add_option("--timeout", *timeoutMs, what)
        ->check(wholeNumber(0, 2147483647))
        ->capture_default_str()
        ->type_name("MS");
}

// The order is the subcommand's option, the global option, the environment, then the search list.
// If nothing is found, path stays empty and searched holds the places tried, for the error
// message. An empty variable counts as unset.
ConfigChoice chooseConfig(const std::string &option) {
    ConfigChoice c;
    const std::string given = option.empty() ? globalConfigOption() : option;
    if (!given.empty()) {
        c.path = given;
        c.how = "--config";
        return c;
    }
    if (const char *env = std::getenv("VEXOCAN_CONFIG"); env && *env) {
        c.path = env;
        c.how = "$VEXOCAN_CONFIG";
        return c;
    }
    c.searched.push_back("./vexocan.conf");
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    const char *home = std::getenv("HOME");
    // XDG_CONFIG_HOME replaces the directory under HOME; the two are not both searched.
    if (xdg && *xdg) c.searched.push_back(std::string(xdg) + "/vexocan/vexocan.conf");
    else if (home && *home) c.searched.push_back(std::string(home) + "/.config/vexocan/vexocan.conf");
    c.searched.push_back("/etc/vexocan.conf");
    for (const auto &p : c.searched) {
        struct stat st {};
        // The first path that exists wins. If it then fails to load, start reports that instead of
        // trying the next one.
        if (stat(p.c_str(), &st) == 0) {
            c.path = p;
            c.how = "found";
            return c;
        }
    }
    return c;
}

// Zero takes the plural: "0 frames", "1 frame", "2 frames".
std::string plural(uint64_t n, const std::string &one, const std::string &many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string rateSuffix(uint64_t count, double secs) {
    // Too few events or too short a time give no useful rate, and the check also keeps a zero time
    // out of the division. 500 events in 2 seconds give ", 250/s".
    if (count < 2 || secs < 0.1) return "";
    return ", " + formatRate(double(count) / secs);
}

void printError(const std::string &cmd, const std::string &text) {
    std::fprintf(stderr, "vexocan %s: %s\n", cmd.c_str(), text.c_str());
}

// Returns the exit code so that a caller can print and return in one statement.
int failResult(const std::string &cmd, const std::string &what, int code) {
    printError(cmd, what + ": " + vexohost::describeResult(code));
    return kExitFailure;
}

Session::~Session() {
    StopSignals::clearCallbacks();
    for (auto &[net, g] : givenUp_) {
        if (!g.open->isFinished()) {
            // That open still runs inside the plug-in, which must not be
            // unloaded under it: the tool ends here, having failed.
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(kExitFailure);
        }
    }
    givenUp_.clear();
    host_.unload();
}

bool Session::start(const CommonOptions &options, const std::vector<std::string> &nets) {
    if (!options.host.empty()) {
        if (!options.config.empty() || !globalConfigOption().empty())
            throw UsageError("--host names the gateway itself: give either --host or --config");
        for (const auto &n : nets)
            if (n != "1" && n != "net1")
                throw UsageError("with --host the net is net1 (or 1), not '" + n + "'");
        vexohost::Registry::clearAll();
        addNamedGateway(options.host, options.port ? options.port : 19227);
        configHow_ = "--host";
        return startWithRegistry();
    }
    if (options.port) throw UsageError("--port goes with --host");
    const bool allNamed = !nets.empty() && std::all_of(nets.begin(), nets.end(), isGatewayAddress);
    const ConfigChoice choice = chooseConfig(options.config);
    if (choice.path.empty() && allNamed) {
        vexohost::Registry::clearAll();
        configHow_ = "command line";
    } else if (choice.path.empty()) {
        std::string list;
        for (const auto &p : choice.searched) list += (list.empty() ? "" : ", ") + p;
        printError(cmd_, "configuration: no file found (looked for " + list +
                             "; give one with --config FILE, or name the gateway as HOST:PORT or with --host)");
        return false;
    } else {
        configPath_ = choice.path;
        configHow_ = choice.how;
        std::string error;
        if (!vexohost::loadConfigFile(configPath_, &error)) {
            if (error.empty()) error = "cannot read " + configPath_;
            printError(cmd_, "configuration: " + error);
            return false;
        }
    }
    for (const auto &n : nets) {
        if (!isGatewayAddress(n)) continue;
        const size_t colon = n.rfind(':');
        addNamedGateway(n.substr(0, colon), uint16_t(std::stoul(n.substr(colon + 1))));
    }
    return startWithRegistry();
}

// When this is called without start, configPath_ stays empty, and openFailure words its message
// accordingly.
bool Session::startWithRegistry() {
    std::string error;
    if (!host_.load(&error)) {
        printError(cmd_, "cannot load the plug-in: " + error);
        return false;
    }
    return true;
}

int32_t Session::resolveNet(const std::string &text) const {
    if (isGatewayAddress(text)) {
        const size_t colon = text.rfind(':');
        const std::string host = text.substr(0, colon);
        const long port = std::stol(text.substr(colon + 1));
        for (uint32_t i = 0; i < vexohost::kRegistrySize; ++i)
            if (auto c = vexohost::Registry::get(i); c && c->net != 0 && c->host == host && c->port == port)
                return c->net;
    }
    std::string digits = text;
    if (digits.rfind("net", 0) == 0) digits = digits.substr(3);
    uint64_t n = 0;
    bool ok = !digits.empty() && digits.size() <= 10 && digits[0] != '0';
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    if (ok) n = std::strtoull(digits.c_str(), nullptr, 10);
    bool found = false;
    for (uint32_t i = 0; i < vexohost::kRegistrySize; ++i) {
        auto c = vexohost::Registry::get(i);
        found = found || (ok && c && c->net != 0 && uint64_t(c->net) == n);
    }
    if (found) return int32_t(n);
    throw UsageError("unknown net '" + text + "' (configured: " + configuredNets() + ")");
}

std::string Session::configuredNets() const {
    std::string configured;
    for (uint32_t i = 0; i < vexohost::kRegistrySize; ++i) {
        auto c = vexohost::Registry::get(i);
        if (!c || c->net == 0) continue;
        configured += (configured.empty() ? "" : ", ") + std::string("net") + std::to_string(c->net);
    }
    return configured.empty() ? std::string("none") : configured;
}

std::string Session::gatewayAddress(int32_t net) const {
    for (uint32_t i = 0; i < vexohost::kRegistrySize; ++i) {
        auto c = vexohost::Registry::get(i);
        if (c && c->net == net) return c->host + ":" + std::to_string(c->port);
    }
    return "";
}

namespace {

// How long an open waits before the tool asks the plug-in why.
constexpr uint64_t kAskReasonAfterNs = 400'000'000;

}  // namespace

std::unique_ptr<vexohost::Handle> Session::open(int32_t net, uint32_t mode, int32_t txQueue,
                                                int32_t rxQueue, int64_t txTimeoutMs,
                                                int64_t rxTimeoutMs, int *result) {
    int r = 0;
    auto h = tryOpen(net, mode, txQueue, rxQueue, txTimeoutMs, rxTimeoutMs, &r);
    if (result) *result = r;
    if (!h) printError(cmd_, openFailure(net, r));
    return h;
}

std::unique_ptr<vexohost::Handle> Session::tryOpen(int32_t net, uint32_t mode, int32_t txQueue,
                                                   int32_t rxQueue, int64_t txTimeoutMs,
                                                   int64_t rxTimeoutMs, int *result) {
    const std::string what = "cannot open net " + std::to_string(net);
    if (auto g = givenUp_.find(net); g != givenUp_.end()) {
        if (!g->second.open->isFinished()) {
            // Its first open, given up on, still waits inside the plug-in.
            if (result) *result = VEXO_THREAD_START;
            return nullptr;
        }
        givenUp_.erase(g);  // closes its handle, should it have opened late
    }
    // The plug-in's open blocks for up to the connect time-out while the
    // gateway does not answer. It runs on a thread of its own so that Ctrl-C
    // ends the tool at once; the thread is left behind then, and the
    // process ends with _exit.
    auto state = std::make_shared<PendingOpen>();
    auto h = std::make_unique<vexohost::Handle>(host_);
    vexohost::Handle *raw = h.get();
    std::thread opener([=] {
        const int r = raw->open(net, mode, txQueue, rxQueue, txTimeoutMs, rxTimeoutMs);
        std::lock_guard<std::mutex> hold(state->lock);
        state->finished = true;
        state->result = r;
        state->done.notify_all();
    });
    // A person waiting is told at once what the gateway has answered for
    // certain (a refusal): the plug-in would retry it for the whole connect
    // time-out. Only once the open has waited a little, so that a gateway
    // that is just starting to listen is still opened.
    const uint64_t askAt = monotonicNs() + kAskReasonAfterNs;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(state->lock);
            state->done.wait_for(hold, std::chrono::milliseconds(50), [&] { return state->finished; });
            if (state->finished) break;
        }
        if (monotonicNs() >= askAt) {
            if (std::string why = host_.openFailureReason(net); !why.empty()) {
                // Told as the open would tell it after its time-out. The open
                // goes on inside the plug-in: its thread and handle are kept
                // until it has ended.
                opener.detach();
                givenUp_[net] = GivenUp{state, std::move(h), why};
                if (result) *result = VEXO_THREAD_START;
                return nullptr;
            }
        }
        if (StopSignals::stopRequested()) {
            // Left behind on purpose: detached, it is no leak to the sanitizer.
            opener.detach();
            printError(cmd_, what + ": interrupted");
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(kExitInterrupted);
        }
    }
    opener.join();
    *result = state->result;
    if (state->result == 0) return h;
    return nullptr;
}

std::optional<vexohost::GatewayConfig> Session::gatewayOf(int32_t net) const {
    for (uint32_t i = 0; i < vexohost::kRegistrySize; ++i)
        if (auto c = vexohost::Registry::get(i); c && c->net == net) return c;
    return std::nullopt;
}

std::string Session::openFailureReason(int32_t net, int code) const {
    if (auto g = givenUp_.find(net); g != givenUp_.end()) return g->second.why;
    return vexohost::openFailureText(host_, net, code);
}

std::string Session::openFailure(int32_t net, int code) const {
    std::string text = "cannot open net " + std::to_string(net);
    if (auto gateway = gatewayOf(net))
        text += " (gateway " + gateway->host + ":" + std::to_string(gateway->port) + ")";
    else
        text += configPath_.empty() ? std::string(" (not configured)")
                                    : " (not configured in " + configPath_ + ")";
    return text + ": " + openFailureReason(net, code) + " (" + std::to_string(code) + ")";
}

int enableRange(vexohost::Handle &h, int32_t first, int32_t last) {
    // The control reads both bounds through one pointer, first and then last.
    int32_t range[2] = {first, last};
    return h.ioctl(0x8005, range);
}

// --- signals ---------------------------------------------------------------

namespace {

std::atomic<bool> gStop{false};
std::mutex gCallbackLock;  // guards gCallbacks; held while they run
std::vector<std::function<void()>> gCallbacks;

void runCallbacks() {
    std::lock_guard<std::mutex> hold(gCallbackLock);
    // The lock is not recursive, so a callback must not call onStop or clearCallbacks.
    for (auto &fn : gCallbacks) fn();
}

}  // namespace

// Threads inherit the signal mask, so call this before starting others: a thread with the signals
// unblocked could take one and end the process instead of leaving it to sigwait. Repeated calls do
// nothing.
void StopSignals::install() {
    static std::once_flag once;
    std::call_once(once, [] {
        sigset_t sigs;
        sigemptyset(&sigs);
        sigaddset(&sigs, SIGINT);
        sigaddset(&sigs, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
        std::thread([sigs] {
            for (;;) {
                int sig = 0;
                if (sigwait(&sigs, &sig) != 0) continue;
                // exchange returns the old value, so the first signal goes on to the callbacks and
                // the next one exits. If request() has already set the flag, even the first signal
                // exits. Callbacks run on this thread and should be short, as no further signal is
                // picked up until they return.
                if (gStop.exchange(true)) _exit(130);  // second Ctrl-C: leave now
                runCallbacks();
            }
        }).detach();
    });
}

bool StopSignals::stopRequested() { return gStop.load(); }

void StopSignals::onStop(std::function<void()> fn) {
    std::lock_guard<std::mutex> hold(gCallbackLock);
    gCallbacks.push_back(std::move(fn));
}

// Waits for callbacks that are running, so once this returns the objects they point to can be
// destroyed.
void StopSignals::clearCallbacks() {
    std::lock_guard<std::mutex> hold(gCallbackLock);
    gCallbacks.clear();
}

void StopSignals::request() {
    // The callbacks run once, whichever of a signal or this call sets the flag first.
    if (!gStop.exchange(true)) runCallbacks();
}

// --- time and progress -------------------------------------------------------

uint64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void sleepUntilNs(uint64_t ns) {
    // In slices, so that Ctrl-C is noticed within 50 ms.
    constexpr uint64_t kSlice = 50'000'000;
    for (;;) {
        if (StopSignals::stopRequested()) return;
        const uint64_t now = monotonicNs();
        if (now >= ns) return;
        // A wait of 120 ms is cut into 50, 50 and 20. The subtraction cannot wrap, since now is
        // below ns here.
        const uint64_t until = ns - now > kSlice ? now + kSlice : ns;
        timespec ts{time_t(until / 1000000000u), long(until % 1000000000u)};
        // Sleeping to an absolute time keeps the slices from adding up to a drift, and an early
        // wake-up just goes round the loop again.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
}

// 500000 gives "0x0007A120 (500000)".
std::string baudCodeText(uint32_t code) {
    char buf[48];
    if (code == kBaudNotSet) std::snprintf(buf, sizeof buf, "0x%08X (not set)", code);
    else std::snprintf(buf, sizeof buf, "0x%08X (%u)", code, code);
    return buf;
}

std::string formatRate(double perSecond) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f/s", perSecond);
    return buf;
}

// Work that ends within the delay draws no progress line at all.
Progress::Progress(uint64_t delayNs)
    : tty_(isatty(STDERR_FILENO) == 1), showFromNs_(monotonicNs() + delayNs) {}

void Progress::update(const std::string &line, bool force) {
    if (!tty_) return;
    const uint64_t now = monotonicNs();
    if (now < showFromNs_) return;
    // force skips only the 200 ms spacing, not the terminal check or the initial delay. Testing
    // drawn_ lets the first line through at once.
    if (!force && drawn_ && now - lastNs_ < 200'000'000) return;
    lastNs_ = now;
    drawn_ = true;
    // Returns to the start of the line and erases it, so a shorter text leaves nothing of the
    // longer one behind.
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
}

void Progress::finish() {
    // Ends the progress line so that later output starts on a fresh one; a second call prints
    // nothing, because drawn_ is reset.
    if (tty_ && drawn_) std::fprintf(stderr, "\n");
    drawn_ = false;
}

}  // namespace vexocan
