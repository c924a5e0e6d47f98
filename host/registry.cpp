// The registry of Ethernet CAN interfaces that the plug-in reads through
// four C functions, and its C++ face for tests and tools.
#include <cstring>
#include <mutex>

#include "vexohost/host.h"

namespace vexohost {
namespace {

struct RegistryState {
    std::mutex mutex;  // guards everything below
    std::array<std::optional<GatewayConfig>, kRegistrySize> entries;
    bool openFails = false;
    RegistryStats stats;
};

// Never destroyed: the plug-in may call the registry from its load-time
// constructor and from threads that outlive static destruction.
RegistryState &state() {
    static RegistryState *s = new RegistryState;
    return *s;
}

// The opaque registry handle. One token serves every session; the counters
// tell sessions apart.
char registryToken;

template <class T> void put(T *out, T value) {
    if (out)
        *out = value;
}

} // namespace

uint64_t RegistryStats::totalReads() const {
    uint64_t n = outOfRangeReads;
    for (uint64_t r : reads)
        n += r;
    return n;
}

bool Registry::set(uint32_t index, const GatewayConfig &config) {
    if (index >= kRegistrySize)
        return false;
    RegistryState &s = state();
    std::lock_guard lock(s.mutex);
    s.entries[index] = config;
    return true;
}

bool Registry::clear(uint32_t index) {
    if (index >= kRegistrySize)
        return false;
    RegistryState &s = state();
    std::lock_guard lock(s.mutex);
    s.entries[index].reset();
    return true;
}

void Registry::clearAll() {
    RegistryState &s = state();
    std::lock_guard lock(s.mutex);
    for (auto &e : s.entries)
        e.reset();
}

std::optional<GatewayConfig> Registry::get(uint32_t index) {
    if (index >= kRegistrySize)
        return std::nullopt;
    RegistryState &s = state();
    std::lock_guard lock(s.mutex);
    return s.entries[index];
}

void Registry::replaceAll(
    const std::array<std::optional<GatewayConfig>, kRegistrySize> &entries) {
    RegistryState &s = state();
    std::lock_guard lock(s.mutex);
    s.entries = entries;
}

void Registry::setOpenFails(bool fails) {
    RegistryState &s = state();
    std::lock_guard lock(s.mutex);
    s.openFails = fails;
}

bool Registry::openFails() {
    RegistryState &s = state();
    std::lock_guard lock(s.mutex);
    return s.openFails;
}

RegistryStats Registry::stats() {
    RegistryState &s = state();
    std::lock_guard lock(s.mutex);
    return s.stats;
}

uint64_t Registry::opens() { return stats().opens; }

uint64_t Registry::reads(uint32_t index) {
    RegistryStats st = stats();
    return index < kRegistrySize ? st.reads[index] : st.outOfRangeReads;
}

void Registry::resetStats() {
    RegistryState &s = state();
    std::lock_guard lock(s.mutex);
    s.stats = RegistryStats{};
}

void Registry::reset() {
    RegistryState &s = state();
    std::lock_guard lock(s.mutex);
    for (auto &e : s.entries)
        e.reset();
    s.openFails = false;
    s.stats = RegistryStats{};
}

} // namespace vexohost


extern "C" {

int openRegistryCanIfEther(void **registry) {
    auto &s = vexohost::state();
    std::lock_guard lock(s.mutex);
    ++s.stats.opens;
    if (s.openFails) {
        ++s.stats.failedOpens;
        if (registry)
            *registry = nullptr;
        return VEXO_ENODEV;
    }
    if (!registry) {
        ++s.stats.badCalls;
        ++s.stats.failedOpens;
        return VEXO_EINVAL;
    }
    *registry = &vexohost::registryToken;
    return VEXO_OK;
}

int getPeerDataFromRegistry(void *registry, uint32_t index, int32_t *net,
                            char *host, int hostSize, uint16_t *port,
                            uint32_t *cmdTimeoutMs, uint32_t *connectTimeoutMs,
                            uint32_t *linkParam, uint32_t *keepAliveMs,
                            uint32_t *noDelay) {
    auto &s = vexohost::state();
    std::lock_guard lock(s.mutex);
    bool valid = registry == &vexohost::registryToken;
    if (!valid)
        ++s.stats.badCalls;
    else if (index < vexohost::kRegistrySize)
        ++s.stats.reads[index];
    else
        ++s.stats.outOfRangeReads;

    // An index without a gateway, and a call with a foreign handle, report
    // an unconfigured entry rather than leaving the caller's values as
    // they were: the plug-in does not look at the result.
    static const vexohost::GatewayConfig kUnset = [] {
        vexohost::GatewayConfig c;
        c.cmdTimeoutMs = c.connectTimeoutMs = c.linkParam = c.keepAliveMs = c.noDelay = 0;
        return c;
    }();
    const vexohost::GatewayConfig *c = &kUnset;
    if (valid && index < vexohost::kRegistrySize && s.entries[index])
        c = &*s.entries[index];

    vexohost::put(net, c->net);
    if (host && hostSize > 0) {
        // At most hostSize bytes; a host that fills the buffer gets no NUL,
        // as a driver library with a fixed-size field would do.
        size_t n = std::min(c->host.size(), size_t(hostSize));
        std::memcpy(host, c->host.data(), n);
        if (n < size_t(hostSize))
            host[n] = '\0';
    }
    vexohost::put(port, c->port);
    vexohost::put(cmdTimeoutMs, c->cmdTimeoutMs);
    vexohost::put(connectTimeoutMs, c->connectTimeoutMs);
    vexohost::put(linkParam, c->linkParam);
    vexohost::put(keepAliveMs, c->keepAliveMs);
    vexohost::put(noDelay, c->noDelay);
    return valid ? VEXO_OK : VEXO_EBADFD;
}

int getPeerValueFromRegistry(void *registry, uint32_t index, const char *key, char *value,
                             int valueSize) {
    auto &s = vexohost::state();
    std::lock_guard lock(s.mutex);
    if (registry != &vexohost::registryToken) {
        ++s.stats.badCalls;
        return VEXO_EBADFD;
    }
    if (!key || index >= vexohost::kRegistrySize || !s.entries[index])
        return VEXO_ENODEV;
    const vexohost::GatewayConfig &c = *s.entries[index];
    std::string_view k(key);
    const std::pair<std::string_view, uint32_t> numbers[] = {
        {"rx_coalesce_frames", c.rxCoalesceFrames},
        {"rx_coalesce_us", c.rxCoalesceUs},
        {"tx_spin", c.txSpin},
    };
    for (const auto &[name, n] : numbers)
        if (k == name) {
            std::string v = std::to_string(n);
            if (value && valueSize > 0) {
                size_t len = std::min(v.size(), size_t(valueSize - 1));
                std::memcpy(value, v.data(), len);
                value[len] = '\0';
            }
            return VEXO_OK;
        }
    const vexohost::ThreadSetting *t = &c.threads;
    if (k.substr(0, 6) == "timer_") {
        if (!c.timer)
            return VEXO_ENODEV;
        t = &*c.timer;
        k.remove_prefix(6);
    } else if (k.substr(0, 7) == "thread_") {
        k.remove_prefix(7);
    } else {
        return VEXO_ENODEV;
    }
    std::string v;
    if (k == "policy")
        v = t->policy;
    else if (k == "priority")
        v = std::to_string(t->priority);
    else if (k == "cpus")
        v = t->cpus;
    else
        return VEXO_ENODEV;
    if (value && valueSize > 0) {
        size_t n = std::min(v.size(), size_t(valueSize - 1));
        std::memcpy(value, v.data(), n);
        value[n] = '\0';
    }
    return VEXO_OK;
}

int closeRegistryCanIfEther(void *registry) {
    auto &s = vexohost::state();
    std::lock_guard lock(s.mutex);
    if (registry != &vexohost::registryToken) {
        ++s.stats.badCalls;
        return VEXO_EBADFD;
    }
    ++s.stats.closes;
    return VEXO_OK;
}

} // extern "C"
