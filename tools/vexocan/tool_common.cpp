#include "vexocan/tool_common.h"

#include "vexocan/subcommands.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vexocan {

void addCommonOptions(CLI::App *app, CommonOptions *o) {
    app->add_option("--config", o->config,
                    "Gateway configuration file (default: $VEXOCAN_CONFIG, else ./vexocan.conf)")
        ->type_name("FILE");
}

void addNetArgument(CLI::App *app, int32_t *net) {
    app->add_option("NET", *net, "Logical CAN net, as configured in the configuration file")
        ->required()
        ->check(CLI::Range(1, 2147483647));
}

void printError(const std::string &cmd, const std::string &text) {
    std::fprintf(stderr, "vexocan %s: %s\n", cmd.c_str(), text.c_str());
}

int failResult(const std::string &cmd, const std::string &what, int code) {
    printError(cmd, what + ": " + vexohost::describeResult(code));
    return kExitFailure;
}

Session::~Session() {
    StopSignals::clearCallbacks();
    host_.unload();
}

bool Session::start(const CommonOptions &options) {
    configPath_ = vexohost::resolveConfigPath(options.config);
    std::string error;
    if (!vexohost::loadConfigFile(configPath_, &error)) {
        if (error.empty()) error = "cannot read " + configPath_;
        printError(cmd_, "configuration: " + error);
        return false;
    }
    return startWithRegistry();
}

bool Session::startWithRegistry() {
    std::string error;
    if (!host_.load(&error)) {
        printError(cmd_, "cannot load the plug-in: " + error);
        return false;
    }
    return true;
}

std::string Session::gatewayAddress(int32_t net) const {
    for (uint32_t i = 0; i < vexohost::kRegistrySize; ++i) {
        auto c = vexohost::Registry::get(i);
        if (c && c->net == net) return c->host + ":" + std::to_string(c->port);
    }
    return "";
}

std::unique_ptr<vexohost::Handle> Session::open(int32_t net, uint32_t mode, int32_t txQueue,
                                                int32_t rxQueue, int64_t txTimeoutMs,
                                                int64_t rxTimeoutMs, int *result) {
    auto h = std::make_unique<vexohost::Handle>(host_);
    const int r = h->open(net, mode, txQueue, rxQueue, txTimeoutMs, rxTimeoutMs);
    if (result) *result = r;
    if (r == 0) return h;
    const std::string where = gatewayAddress(net);
    std::string what = "cannot open net " + std::to_string(net);
    if (where.empty())
        what += (configPath_.empty() ? std::string(" (not configured)")
                                     : " (not configured in " + configPath_ + ")");
    else
        what += " (gateway " + where + ")";
    failResult(cmd_, what, r);
    return nullptr;
}

int enableRange(vexohost::Handle &h, int32_t first, int32_t last) {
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
    for (auto &fn : gCallbacks) fn();
}

}  // namespace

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

void StopSignals::clearCallbacks() {
    std::lock_guard<std::mutex> hold(gCallbackLock);
    gCallbacks.clear();
}

void StopSignals::request() {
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
        const uint64_t until = ns - now > kSlice ? now + kSlice : ns;
        timespec ts{time_t(until / 1000000000u), long(until % 1000000000u)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
}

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

Progress::Progress() : tty_(isatty(STDERR_FILENO) == 1) {}

void Progress::update(const std::string &line, bool force) {
    if (!tty_) return;
    const uint64_t now = monotonicNs();
    if (!force && drawn_ && now - lastNs_ < 200'000'000) return;
    lastNs_ = now;
    drawn_ = true;
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
}

void Progress::finish() {
    if (tty_ && drawn_) std::fprintf(stderr, "\n");
    drawn_ = false;
}

}  // namespace vexocan
