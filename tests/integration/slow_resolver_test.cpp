// A first open whose gateway's host name keeps the resolver waiting holds
// nobody else: another gateway's first open goes ahead meanwhile, and a
// second open of the same net waits for the outcome and then shares it.
// The resolver is this program's own: it answers the name below only when
// the test lets it (the plug-in's look-up binds to this executable's
// definitions, which it exports).
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "api/can_api.h"
#include "support/pending.h"
#include "support/plugin_env.h"

using namespace vexo::test;

namespace {

constexpr const char *kSlowName = "slow-gateway.test";

struct SlowResolver {
    std::mutex lock;
    std::condition_variable cond;
    int entered = 0;
    bool released = false;

    void enter() {
        std::unique_lock hold(lock);
        ++entered;
        cond.notify_all();
        // Bounded: a test that fails leaves no thread stuck here for good.
        cond.wait_for(hold, std::chrono::seconds(30), [&] { return released; });
    }
    bool waitEntered(int n, std::chrono::milliseconds limit) {
        std::unique_lock hold(lock);
        return cond.wait_for(hold, limit, [&] { return entered >= n; });
    }
    void release() {
        std::lock_guard hold(lock);
        released = true;
        cond.notify_all();
    }
    int calls() {
        std::lock_guard hold(lock);
        return entered;
    }
};

SlowResolver gResolver;

} // namespace

// The slow name resolves to the loopback address once released; every
// other name goes to the C library's resolver.
extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints,
                           addrinfo **res) {
    using Fn = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (!node || std::strcmp(node, kSlowName) != 0)
        return next(node, service, hints, res);
    gResolver.enter();
    return next("127.0.0.1", service, hints, res);
}

extern "C" hostent *gethostbyname(const char *name) {
    using Fn = hostent *(*)(const char *);
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "gethostbyname"));
    if (!name || std::strcmp(name, kSlowName) != 0)
        return next(name);
    gResolver.enter();
    return next("127.0.0.1");
}

namespace {

class SlowResolverTest : public PluginEnv {};

TEST_F(SlowResolverTest, HoldsNeitherAnotherGatewayNorTheSameGatewaysNextOpen) {
    GatewaySetup slow, quick;
    slow.net = 1;
    quick.net = 2;
    bringUp({slow, quick});
    // Both by name: the other one's resolution must not wait behind the slow one.
    for (auto [index, name] : {std::pair{0u, kSlowName}, std::pair{1u, "localhost"}}) {
        auto c = vexohost::Registry::get(index);
        ASSERT_TRUE(c);
        c->host = name; // still the simulator's port
        ASSERT_TRUE(vexohost::Registry::set(index, *c));
    }

    vexohost::Handle first(host), second(host);
    Pending firstOpen([&] { return first.open(1); });
    ASSERT_TRUE(gResolver.waitEntered(1, 5000ms)) << "the open never asked the resolver";
    Pending secondOpen([&] { return second.open(1); });

    // Net 2 is opened while net 1's name is still being resolved.
    vexohost::Handle other(host);
    Pending otherOpen([&] { return other.open(2); });
    EXPECT_TRUE(otherOpen.wait(10000ms)) << "another gateway's open waited for the resolver";
    EXPECT_EQ(otherOpen.result(), 0);
    EXPECT_FALSE(firstOpen.done());
    EXPECT_FALSE(secondOpen.done()) << "the same gateway's second open went ahead of its first";

    gResolver.release();
    ASSERT_TRUE(firstOpen.wait(10000ms));
    ASSERT_TRUE(secondOpen.wait(10000ms));
    EXPECT_EQ(firstOpen.result(), 0);
    EXPECT_EQ(secondOpen.result(), 0);
    EXPECT_EQ(gResolver.calls(), 1) << "the second open resolved again instead of sharing the first's";
    EXPECT_EQ(sim(0).counters().accepted, 1u);
    EXPECT_EQ(first.close(), 0);
    EXPECT_EQ(second.close(), 0);
    EXPECT_EQ(other.close(), 0);
}

} // namespace
