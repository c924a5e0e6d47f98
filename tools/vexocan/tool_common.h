// What the subcommands that talk to a gateway share: the --config option,
// loading the configuration and the plug-in, opening a net, one-line error
// reports naming the result code, Ctrl-C handling and the progress line.
#ifndef VEXOCAN_TOOL_COMMON_H
#define VEXOCAN_TOOL_COMMON_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "vexohost/host.h"

namespace vexocan {

// Options every gateway subcommand has.
struct CommonOptions {
    std::string config;  // --config FILE
    std::string host;    // --host: the gateway of net 1, without a configuration file
    uint16_t port = 0;   // --port, with --host (0: 19227)
    bool json = false;   // --json, where the subcommand reports
};
void addCommonOptions(CLI::App *app, CommonOptions *o);
void addJsonOption(CLI::App *app, CommonOptions *o, const std::string &what);
// --config given before the subcommand (main.cpp adds it); a subcommand's
// own --config wins.
std::string &globalConfigOption();
// Adds the NET positional: "net1" or "1", checked against the configuration
// once it is loaded (Session::resolveNet).
void addNetArgument(CLI::App *app, std::string *net);
// --timeout MS of the subcommands that wait for the gateway to confirm their
// writes: 0 (no limit) up to the plug-in's 32-bit time-out.
void addConfirmTimeoutOption(CLI::App *app, int64_t *timeoutMs, const std::string &what);

// A NET written HOST:PORT names a gateway on the command line
// ("127.0.0.1:19227", "gw.local:19227", "localhost:19227"): HOST has a dot
// or is localhost, so that no dump filter (123:7FF, ev:5) reads as one. A
// name without a dot needs --host.
bool isGatewayAddress(const std::string &text);

// The configuration file a tool uses and how it was found: --config, else
// $VEXOCAN_CONFIG, else the first that exists of ./vexocan.conf,
// $XDG_CONFIG_HOME/vexocan/vexocan.conf (~/.config/...) and
// /etc/vexocan.conf. path is empty when none exists; searched lists them.
struct ConfigChoice {
    std::string path;
    std::string how;  // "--config", "$VEXOCAN_CONFIG", "found"
    std::vector<std::string> searched;
};
ConfigChoice chooseConfig(const std::string &option);

// "1 frame", "2 frames".
std::string plural(uint64_t n, const std::string &one, const std::string &many);
// ", 1234/s" when count events over secs make a rate worth stating (at least
// two of them and a tenth of a second), else "".
std::string rateSuffix(uint64_t count, double secs);

// Prints "vexocan CMD: TEXT" on standard error.
void printError(const std::string &cmd, const std::string &text);
// Prints "vexocan CMD: WHAT: NAME (CODE)" and answers kExitFailure.
int failResult(const std::string &cmd, const std::string &what, int code);

// The configuration, the loaded plug-in and the handles of one tool run.
// The Session outlives its handles.
class Session {
public:
    explicit Session(std::string cmd) : cmd_(std::move(cmd)) {}
    ~Session();

    // Reads the configuration file (chooseConfig) into the registry and
    // loads the plug-in. false after printing why. nets are the NET
    // arguments: a gateway named HOST:PORT joins the registry (with the net
    // of a configured gateway at that address, else the lowest free one),
    // and when every net is so named, no configuration file is needed.
    // --host fills net 1 alone and reads no file.
    bool start(const CommonOptions &options, const std::vector<std::string> &nets = {});
    // The net a NET argument names (net1, 1, or HOST:PORT given to start);
    // throws UsageError "unknown net 'abc' (configured: net1, net2)" for
    // anything else.
    int32_t resolveNet(const std::string &text) const;
    // "net1, net2", or "none".
    std::string configuredNets() const;
    // Loads the plug-in with the registry as it is (the demo fills it itself).
    bool startWithRegistry();

    // Opens net; prints why (openFailure) and answers null on failure
    // (*result gets the code). Ctrl-C during the open ends the tool (exit
    // 130) without waiting for the plug-in's connect time-out. A gateway
    // that has refused (the plug-in tells it while its open waits) fails the
    // open at once with 384, "connection refused": that open goes on in the
    // plug-in until its time-out, and opens of the net fail at once until
    // it has ended; a Session that still has one ends the tool (exit 1).
    std::unique_ptr<vexohost::Handle> open(int32_t net, uint32_t mode = 0, int32_t txQueue = 256,
                                           int32_t rxQueue = 1024, int64_t txTimeoutMs = 0,
                                           int64_t rxTimeoutMs = 0, int *result = nullptr);
    // The same open without the report: *result gets the code.
    std::unique_ptr<vexohost::Handle> tryOpen(int32_t net, uint32_t mode, int32_t txQueue, int32_t rxQueue,
                                              int64_t txTimeoutMs, int64_t rxTimeoutMs, int *result);

    // "cannot open net 1 (gateway 127.0.0.1:19227): connection refused (384)";
    // the reason alone is "connection refused", "no answer to the connect
    // within 2000 ms", ...
    std::string openFailure(int32_t net, int code) const;
    std::string openFailureReason(int32_t net, int code) const;
    std::optional<vexohost::GatewayConfig> gatewayOf(int32_t net) const;
    // "HOST:PORT" of the gateway that serves net, from the registry.
    std::string gatewayAddress(int32_t net) const;
    const std::string &configPath() const { return configPath_; }
    const std::string &configHow() const { return configHow_; }
    const std::string &command() const { return cmd_; }
    vexohost::Host &host() { return host_; }

private:
    std::string cmd_;
    std::string configPath_;
    std::string configHow_;
    vexohost::Host host_;
    // An open on a thread of its own, and its outcome.
    struct PendingOpen {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        int result = 0;
        bool isFinished() {
            std::lock_guard<std::mutex> hold(lock);
            return finished;
        }
    };
    // An open given up on at a refusal, with why: its thread and handle
    // stay until it has ended inside the plug-in.
    struct GivenUp {
        std::shared_ptr<PendingOpen> open;
        std::unique_ptr<vexohost::Handle> handle;
        std::string why;
    };
    std::map<int32_t, GivenUp> givenUp_;
};

// Exit status after Ctrl-C, as shells report a process ended by SIGINT.
constexpr int kExitInterrupted = 130;

// Enables (or, with bit 31 in the values, disables) a range on a handle.
int enableRange(vexohost::Handle &h, int32_t first, int32_t last);

// SIGINT and SIGTERM, taken by a thread of their own. Install before the
// plug-in starts threads so that every thread inherits the blocked mask.
// On the first signal stopRequested() turns true and every registered
// callback runs (e.g. aborting a blocking read); a second signal ends the
// process at once.
class StopSignals {
public:
    static void install();
    static bool stopRequested();
    static void onStop(std::function<void()> fn);
    static void clearCallbacks();
    // For tools that end by themselves: the signal thread then exits too.
    static void request();
};

// A progress line on a terminal (standard error); silent otherwise.
// It appears only once the run has lasted delayNs, so short runs stay quiet.
class Progress {
public:
    explicit Progress(uint64_t delayNs = 2'000'000'000);
    bool active() const { return tty_; }
    // Redraws at most every 200 ms unless force is set.
    void update(const std::string &line, bool force = false);
    void finish();  // ends the line

private:
    bool tty_ = false;
    bool drawn_ = false;
    uint64_t lastNs_ = 0;
    uint64_t showFromNs_ = 0;
};

constexpr uint32_t kIoctlSetBaud = 0x8003;
constexpr uint32_t kIoctlGetBaud = 0x8004;
constexpr uint32_t kBaudNotSet = 0x7FFFFFFF;  // the gateway has no baud rate yet
// "0x00000014 (20)", or "0x7FFFFFFF (not set)".
std::string baudCodeText(uint32_t code);

uint64_t monotonicNs();
// Sleeps until the monotonic time ns, waking early when a stop is requested.
void sleepUntilNs(uint64_t ns);
std::string formatRate(double perSecond);

}  // namespace vexocan

#endif
