#include "plugin_env.h"

#include "api/can_api.h"

#include <dirent.h>

#include <cstring>
#include <fstream>

namespace vexo::test {

// pred is tested before the clock, so it runs at least once even with a zero timeout, and once
// more after the last sleep. A pred that blocks can overrun the timeout.
bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
}

std::vector<std::pair<long, std::string>> threadsWithIds() {
    std::vector<std::pair<long, std::string>> threads;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return threads;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(f, name))
            threads.emplace_back(std::stol(e->d_name), name);
    }
    closedir(d);
    return threads;
}

std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (auto &t : threadsWithIds())
        names.push_back(std::move(t.second));
    return names;
}

// The match is exact, and Linux keeps at most 15 characters of a thread name, so a longer name
// counts 0.
size_t countThreads(const std::string &name) {
    size_t n = 0;
    for (const auto &t : threadNames())
        n += t == name;
    return n;
}

void PluginEnv::bringUp(const std::vector<GatewaySetup> &setups) {
    vexohost::Registry::reset();
    for (size_t i = 0; i < setups.size(); ++i) {
        auto g = std::make_unique<gwsim::Gateway>(setups[i].sim);
        std::string error;
        ASSERT_TRUE(g->start(&error)) << error;
        vexohost::GatewayConfig c;
        c.net = setups[i].net;
        c.host = "127.0.0.1";
        c.port = g->port();
        c.cmdTimeoutMs = setups[i].cmdTimeoutMs;
        c.connectTimeoutMs = setups[i].connectTimeoutMs;
        c.linkParam = setups[i].linkParam;
        c.keepAliveMs = setups[i].keepAliveMs;
        c.noDelay = setups[i].noDelay;
        c.rxCoalesceFrames = setups[i].rxCoalesceFrames;
        c.rxCoalesceUs = setups[i].rxCoalesceUs;
        c.txSpin = setups[i].txSpin;
        c.threads = setups[i].threads;
        c.timer = setups[i].timer;
        vexohost::Registry::set(uint32_t(i), c);
        sims_.push_back(std::move(g));
    }
    std::string error;
    ASSERT_TRUE(host.load(&error)) << error;
}

void PluginEnv::TearDown() {
    // The plug-in goes first, while its gateways still run.
    host.unload();
    for (auto &s : sims_)
        s->stop();
    vexohost::Registry::reset();
}

std::unique_ptr<vexohost::Handle> PluginEnv::openHandle(int32_t net, uint32_t mode,
                                                        int32_t txQueue, int32_t rxQueue,
                                                        int64_t txTimeoutMs,
                                                        int64_t rxTimeoutMs) {
    auto h = std::make_unique<vexohost::Handle>(host);
    int r = h->open(net, mode, txQueue, rxQueue, txTimeoutMs, rxTimeoutMs);
    // EXPECT, because ASSERT cannot return a value; after a failure the caller still gets the
    // handle.
    EXPECT_EQ(r, 0) << vexohost::describeResult(r);
    return h;
}

std::vector<gwsim::Message> PluginEnv::commands(size_t i, size_t fromSeq) {
    std::vector<gwsim::Message> out;
    for (auto &m : sim(i).messages(fromSeq))
        if (!m.isFrame)
            out.push_back(m);
    return out;
}

std::vector<uint32_t> PluginEnv::commandCodes(size_t i, size_t fromSeq) {
    std::vector<uint32_t> codes;
    for (auto &m : commands(i, fromSeq))
        codes.push_back(m.code);
    return codes;
}

int enableIds(vexohost::Handle &h, int32_t first, int32_t last) {
    int32_t range[2] = {first, last};
    return h.ioctl(VEXO_IOCTL_CHANGE_IDS, range);
}

uint32_t floodUntilLinkDown(vexohost::Handle &h, std::chrono::milliseconds limit) {
    std::vector<CanMsg> batch(500);
    uint32_t k = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (uint32_t i = 0; i < batch.size(); ++i) {
            CanMsg &m = batch[i];
            m = CanMsg{};
            uint32_t seq = k + i;
            m.id = 0x41000000u + (seq & 0xFFFFFF);
            m.len = 8;
            std::memcpy(m.data, &seq, 4);
        }
        int32_t n = int32_t(batch.size());
        int r = h.send(batch.data(), &n);
        // n comes back as the number taken, also when the ring is full. If 120 of the first 500
        // are taken, k becomes 120 and the next batch is rebuilt from frame 120, so the sequence
        // has no gap.
        k += uint32_t(r == 0 || r == VEXO_RING_FULL ? n : 0);
        if (r == VEXO_NOT_CONNECTED)
            return k;
        if (r != 0 && r != VEXO_RING_FULL) {
            ADD_FAILURE() << "send answered " << r;
            return k;
        }
        if (n == 0) // the queue is full: wait for the transmit thread
            std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the link stayed up while the gateway did not read";
    return k;
}

} // namespace vexo::test
