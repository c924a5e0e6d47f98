// Many simulated gateways behind the host stand-in, configured for long
// runs (the simulators keep only a short log), for the stress tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gwsim/gwsim.h"
#include "vexohost/host.h"

namespace vexo::test {

struct FleetSetup {
    size_t gateways = 1;
    uint32_t cmdTimeoutMs = 400;
    uint32_t connectTimeoutMs = 2000;
    uint32_t keepAliveMs = 1000;
    uint64_t bitrate = 0;  // bus pacing of every simulator; 0: unpaced
};

class SimFleet : public ::testing::Test {
  protected:
    // Simulators on registry indices 0..n-1 with nets 1..n, then the plug-in.
    void bringUp(const FleetSetup &setup);
    void TearDown() override;

    gwsim::Gateway &sim(size_t i) { return *sims_.at(i); }
    size_t size() const { return sims_.size(); }
    vexohost::Host host;

  private:
    std::vector<std::unique_ptr<gwsim::Gateway>> sims_;
};

// A positive integer from the environment, or fallback.
long envNumber(const char *name, long fallback);

// True in builds with the address or thread sanitizer.
bool sanitized();

} // namespace vexo::test
