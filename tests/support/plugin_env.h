// A simulated gateway, the host stand-in and the loaded plug-in, for tests
// that run the whole stack over loopback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gwsim/gwsim.h"
#include "vexohost/host.h"

namespace vexo::test {

using namespace std::chrono_literals;

// Polls pred until it holds or timeout passes.
bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds timeout);

// This process's threads' kernel ids and names (/proc/self/task/*/comm),
// and the names alone.
std::vector<std::pair<long, std::string>> threadsWithIds();
std::vector<std::string> threadNames();
size_t countThreads(const std::string &name);

struct GatewaySetup {
    int32_t net = 1;
    uint32_t cmdTimeoutMs = 400;
    uint32_t connectTimeoutMs = 1500;
    uint32_t linkParam = 0x11223344;
    uint32_t keepAliveMs = 60000;
    uint32_t noDelay = 1;
    uint32_t rxCoalesceFrames = 0;
    uint32_t rxCoalesceUs = 0;
    uint32_t txSpin = 0;
    vexohost::ThreadSetting threads; // the gateway's threads' placement
    std::optional<vexohost::ThreadSetting> timer;
    gwsim::Config sim; // the simulator's own configuration
};

class PluginEnv : public ::testing::Test {
  protected:
    // Simulators and registry entries 0..n-1, then the plug-in is loaded.
    void bringUp(const std::vector<GatewaySetup> &setups);
    void TearDown() override;

    gwsim::Gateway &sim(size_t i = 0) { return *sims_.at(i); }
    // The next keep-alive of the keep-alive thread from fromSeq on, within
    // timeout: the receive thread's loss probes (command 6 too) carry
    // transaction ids with bit 31 set and are passed over.
    std::optional<gwsim::Message> waitKeepAlive(std::chrono::milliseconds timeout, size_t fromSeq = 0,
                                                size_t i = 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            auto m = sim(i).waitCommand(6, left, fromSeq);
            if (!m || !(m->transId & 0x80000000u))
                return m;
            fromSeq = m->seq + 1;
        }
    }
    vexohost::Host host;

    // Opens a handle on the net of setup i; fails the test on error.
    std::unique_ptr<vexohost::Handle> openHandle(int32_t net, uint32_t mode = 0,
                                                 int32_t txQueue = 256, int32_t rxQueue = 256,
                                                 int64_t txTimeoutMs = 0, int64_t rxTimeoutMs = 0);
    // Commands logged by simulator i since fromSeq, in order.
    std::vector<gwsim::Message> commands(size_t i = 0, size_t fromSeq = 0);
    std::vector<uint32_t> commandCodes(size_t i = 0, size_t fromSeq = 0);

  private:
    std::vector<std::unique_ptr<gwsim::Gateway>> sims_;
};

int enableIds(vexohost::Handle &h, int32_t first, int32_t last);

// Sends never-confirmed frames (they need no echo, so nothing holds them
// back) into a gateway that does not read, until the plug-in reports the
// link down or `limit` passes: the socket fills, and the transmit thread's
// send stalls part-way through a run. Answers the number of frames taken;
// frame k has identifier 0x41000000 + k and k in its first four data bytes.
uint32_t floodUntilLinkDown(vexohost::Handle &h, std::chrono::milliseconds limit);

} // namespace vexo::test
