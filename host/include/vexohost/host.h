// vexohost: a small stand-in for the CAN driver library that loads the
// Ethernet gateway plug-in. It provides the registry of Ethernet CAN
// interfaces that the plug-in reads, a configuration file for that registry,
// the plug-in loader and handle objects that call the plug-in's function
// table the way a driver library does.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/can_api.h"

namespace vexohost {

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------

constexpr uint32_t kRegistrySize = 20;  // indices 0..19
constexpr int kHostFieldSize = 256;     // the plug-in's host buffer

// The placement of a gateway's threads, as the configuration file's
// thread_* (or timer_*) keys give it and getPeerValueFromRegistry reports it.
struct ThreadSetting {
    std::string policy = "normal"; // normal, fifo or rr
    uint32_t priority = 0;         // 1..99 with fifo and rr; 0 with normal
    std::string cpus;              // a CPU list; empty: the CPU set at load

    bool operator==(const ThreadSetting &) const = default;
};

// One gateway entry as getPeerDataFromRegistry (and, beyond its eleven
// values, getPeerValueFromRegistry) reports it.
struct GatewayConfig {
    int32_t net = 0;               // 0: unconfigured
    std::string host;              // name or dotted IPv4 address
    uint16_t port = 0;
    uint32_t cmdTimeoutMs = 1000;
    uint32_t connectTimeoutMs = 2000;
    uint32_t linkParam = 0;
    uint32_t keepAliveMs = 5000;
    uint32_t noDelay = 1;
    // Reported by getPeerOptionFromRegistry under their configuration
    // keys: the receive coalescing the gateway's handles start with (0
    // frames: none), and whether a blocking write spins for its
    // confirmation before it sleeps.
    uint32_t rxCoalesceFrames = 0;
    uint32_t rxCoalesceUs = 0;
    uint32_t txSpin = 0;
    // Where and how the gateway's threads run (receive, transmit,
    // keep-alive), and its timer thread: unset, the timer thread runs as
    // the others.
    ThreadSetting threads;
    std::optional<ThreadSetting> timer;

    bool operator==(const GatewayConfig &) const = default;
};

// Call counters of the three C registry functions.
struct RegistryStats {
    uint64_t opens = 0;        // openRegistryCanIfEther calls, failed ones included
    uint64_t failedOpens = 0;  // opens answered non-zero (setOpenFails)
    uint64_t closes = 0;       // closeRegistryCanIfEther calls with a valid handle
    uint64_t badCalls = 0;     // calls with an unknown registry handle
    std::array<uint64_t, kRegistrySize> reads{};  // getPeerDataFromRegistry per index
    uint64_t outOfRangeReads = 0;                  // index >= kRegistrySize

    // Registry sessions opened and not yet closed.
    int64_t openSessions() const {
        return int64_t(opens) - int64_t(failedOpens) - int64_t(closes);
    }
    uint64_t totalReads() const;
};

// The process-wide registry behind openRegistryCanIfEther,
// getPeerDataFromRegistry and closeRegistryCanIfEther. All functions are
// thread-safe. The host string is stored as given, also when it is 256
// bytes or longer, so that tests can offer the plug-in a host that fills
// its whole buffer without a terminating NUL.
class Registry {
public:
    Registry() = delete;

    // false for an index >= kRegistrySize.
    static bool set(uint32_t index, const GatewayConfig &config);
    static bool clear(uint32_t index);
    static void clearAll();
    static std::optional<GatewayConfig> get(uint32_t index);
    // Replaces every entry at once (what a loaded configuration file does).
    static void replaceAll(const std::array<std::optional<GatewayConfig>, kRegistrySize> &entries);

    // While set, openRegistryCanIfEther answers non-zero and hands out no handle.
    static void setOpenFails(bool fails);
    static bool openFails();

    static RegistryStats stats();
    static uint64_t opens();
    static uint64_t reads(uint32_t index);
    static void resetStats();

    // clearAll, setOpenFails(false) and resetStats in one step.
    static void reset();
};

// ---------------------------------------------------------------------------
// Configuration file
// ---------------------------------------------------------------------------

struct ConfigError {
    std::string file;     // as given
    int line = 0;         // 1-based; 0 when the file could not be read
    std::string key;      // key or section concerned; empty for a syntax error
    std::string message;  // "file:line: ...", ready to print
};

struct ConfigEntry {
    uint32_t index = 0;  // registry index, from [gateway N]
    GatewayConfig config;
    int line = 0;        // line of the section header
};

struct ConfigParseResult {
    std::vector<ConfigEntry> entries;  // in file order; empty on error
    std::optional<ConfigError> error;

    bool ok() const { return !error.has_value(); }
    // The registry contents the file describes (indices not listed: unset).
    std::array<std::optional<GatewayConfig>, kRegistrySize> table() const;
};

// Parses configuration text. fileName only names the source in messages.
// Never crashes, whatever the input.
ConfigParseResult parseConfigText(std::string_view text,
                                  const std::string &fileName = "<config>");
// Reads and parses a file.
ConfigParseResult parseConfigFile(const std::string &path);

// Parses path and, only if the whole file is valid, replaces the registry
// with its entries. On failure the registry is untouched and *error (if
// given) holds the message.
bool loadConfigFile(const std::string &path, std::string *error);

// The configuration file a tool uses: the --config option if given, else
// $VEXOCAN_CONFIG if set and non-empty, else "./vexocan.conf".
std::string resolveConfigPath(const std::string &option);

// Longest line the configuration parser accepts, in bytes without the
// line end.
constexpr size_t kConfigMaxLine = 197;

// ---------------------------------------------------------------------------
// Result codes
// ---------------------------------------------------------------------------

// Host-side results that never come from the plug-in.
constexpr int kPluginNotLoaded = -4096;  // no plug-in loaded
constexpr int kNoEntryPoint = -4097;     // the function table lacks the entry

// Short text for a result code, e.g. "gateway not connected";
// "unknown result" for codes that have no name.
const char *resultName(int code);
// "gateway not connected (275)"; "error N" for unknown codes.
std::string describeResult(int code);
class Host;
// Why an open of net failed with code, the one wording of the tools, the C
// interface and Python: the plug-in's reason for a gateway it could not
// bring up ("connection refused", "no answer to the connect within 2000
// ms"), else resultName.
std::string openFailureText(const Host &host, int32_t net, int code);

// ---------------------------------------------------------------------------
// Plug-in loader and handles
// ---------------------------------------------------------------------------

constexpr const char *kPluginFileName = "libvexoEthPlugin.so";

class Handle;

// Loads libvexoEthPlugin.so and resolves its open. Load before opening any
// handle; a Host must outlive the Handles opened through it (its destructor
// closes those still open). load/unload must not race with handle use.
class Host {
public:
    Host() = default;
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Loads from the directory of libvexohost.so, then from its vexocan/
    // subdirectory. The plug-in reads the registry while it loads, so
    // configure the registry first.
    bool load(std::string *error = nullptr);
    // Loads the given file.
    bool loadFrom(const std::string &path, std::string *error = nullptr);

    enum class OpenHandles {
        Close,    // close every handle still open, then unload
        Abandon,  // leave them to the plug-in's unload; the Handles go inert
    };
    void unload(OpenHandles what = OpenHandles::Close);

    bool loaded() const { return lib_ != nullptr; }
    const std::string &pluginPath() const { return path_; }
    // Any symbol of the loaded plug-in, or null.
    void *symbol(const char *name) const;
    CanOpenFn openFunction() const { return open_; }
    // The plug-in's reason for the last failed first open of net
    // (canOpenFailureReason); empty when it has none, or does not tell.
    std::string openFailureReason(int32_t net) const;
    size_t openHandles() const;

    // Directory that holds libvexohost.so, and the places load() tries.
    static std::string libraryDirectory();
    static std::vector<std::string> defaultPluginPaths();

private:
    friend class Handle;
    void attach(Handle *h);
    void detach(Handle *h);

    void *lib_ = nullptr;
    CanOpenFn open_ = nullptr;
    std::string path_;
    mutable std::mutex mutex_;  // guards handles_
    std::unordered_set<Handle *> handles_;
};

// One CAN handle. The HostHandle record lives as long as the Handle; every
// operation goes through the function table the plug-in's open installed.
// Operations on a handle that was never opened answer 77 without a call.
// Safe to use from several threads at once (e.g. a close while a read waits).
class Handle {
public:
    explicit Handle(Host &host);
    ~Handle();  // closes the handle if still open
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    // canOpenPlugin with these arguments; the record is zeroed and its magic
    // set first. 22 if the handle is already open, kPluginNotLoaded without
    // a plug-in.
    int open(int32_t net, uint32_t mode = 0, int32_t txQueueSize = 256,
             int32_t rxQueueSize = 256, int64_t txTimeoutMs = 0,
             int64_t rxTimeoutMs = 0);
    // Calls the close entry (also on a closed handle, which the plug-in
    // refuses with 77). After a successful close of an open handle the
    // PluginInfo is freed.
    int close();
    bool isOpen() const;

    int take(CanMsg *msgs, int32_t *count);
    int read(CanMsg *msgs, int32_t *count, void *overlapped = nullptr);
    int send(CanMsg *msgs, int32_t *count);
    int write(CanMsg *msgs, int32_t *count, void *overlapped = nullptr);
    int status(CanStatus *status);
    int ioctl(uint32_t code, void *arg = nullptr);
    int takeT(CanMsgT *msgs, int32_t *count);
    int readT(CanMsgT *msgs, int32_t *count, void *overlapped = nullptr);
    // The entries without an operation: slots 1 and 10..31. Other slots
    // answer 22 (their signatures differ).
    int callSlot(unsigned slot, void *a = nullptr, void *b = nullptr, void *c = nullptr);

    // The record the plug-in sees, e.g. to check priv/info/fd or to spoil the
    // magic on purpose.
    HostHandle *raw() { return rec_; }
    const HostHandle *raw() const { return rec_; }
    const CanVtable *table() const;

private:
    friend class Host;
    const CanVtable *callable() const;
    void abandon();

    Host *host_;
    HostHandle *rec_;
    std::atomic<bool> open_{false};
    std::atomic<bool> abandoned_{false};
};

} // namespace vexohost
