/*
 * Starts a fleet of like-configured simulators, registers them and loads the plug-in, then undoes
 * this in reverse order. It also answers how tests are to scale: by environment numbers and by
 * whether a sanitizer is built in.
 */
#include "sim_fleet.h"

namespace vexo::test {

void SimFleet::bringUp(const FleetSetup &setup) {
    vexohost::Registry::reset();
    for (size_t i = 0; i < setup.gateways; ++i) {
        gwsim::Config cfg;
        cfg.bitrate = setup.bitrate;
        cfg.recordFrames = false; // only commands are logged
        cfg.recordLimit = 100;
        auto g = std::make_unique<gwsim::Gateway>(cfg);
        std::string error;
        ASSERT_TRUE(g->start(&error)) << error;
        vexohost::GatewayConfig c;
        c.net = int32_t(i + 1);
        c.host = "127.0.0.1";
        c.port = g->port();
        c.cmdTimeoutMs = setup.cmdTimeoutMs;
        c.connectTimeoutMs = setup.connectTimeoutMs;
        c.keepAliveMs = setup.keepAliveMs;
        vexohost::Registry::set(uint32_t(i), c);
        sims_.push_back(std::move(g));
    }
    std::string error;
    ASSERT_TRUE(host.load(&error)) << error;
}

void SimFleet::TearDown() {
    host.unload();
    for (auto &s : sims_)
        s->stop();
    sims_.clear();
    vexohost::Registry::reset();
}

// Unset, empty, non-numeric, zero and negative values all give fallback; "12x" gives 12, since
// strtol stops at the first non-digit.
long envNumber(const char *name, long fallback) {
    const char *v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    long n = std::strtol(v, nullptr, 10);
    return n > 0 ? n : fallback;
}

// GCC defines the macros, Clang answers through __has_feature, which is tested in a nested #if
// because other preprocessors could not parse it.
bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

} // namespace vexo::test
