// Gateway stamps mapped to the host's wall clock.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "vexohost/wall_clock.h"

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kS = 1'000'000'000;
constexpr uint64_t kEpoch = 1'766'000'000ull * kS; // some host wall time

// One frame: the gateway's stamp, the host clock when it was read, and what
// the mapping must give.
struct Step {
    uint64_t gatewayNs;
    uint64_t hostNs;
    uint64_t wantWallNs;
    bool wantRestart;
};

struct Case {
    const char *name;
    std::vector<Step> steps;
};

const Case kCases[] = {
    {"first frame takes the host time",
     {{5 * kS, kEpoch, kEpoch, false}}},
    {"steady spacing stays the gateway's, not the read jitter",
     {{5 * kS, kEpoch, kEpoch, false},
      {5 * kS + 10 * kMs, kEpoch + 13 * kMs, kEpoch + 10 * kMs, false},
      {5 * kS + 20 * kMs, kEpoch + 21 * kMs, kEpoch + 20 * kMs, false},
      // A burst read late at once keeps its 1 ms spacing.
      {5 * kS + 21 * kMs, kEpoch + 300 * kMs, kEpoch + 21 * kMs, false},
      {5 * kS + 22 * kMs, kEpoch + 300 * kMs, kEpoch + 22 * kMs, false}}},
    {"gateway restart re-anchors to the host and is reported",
     {{500 * kS, kEpoch, kEpoch, false},
      {501 * kS, kEpoch + 1 * kS, kEpoch + 1 * kS, false},
      {2 * kMs, kEpoch + 3 * kS, kEpoch + 3 * kS, true},
      {12 * kMs, kEpoch + 3 * kS + 10 * kMs, kEpoch + 3 * kS + 10 * kMs, false}}},
    {"drift over a second re-anchors, without a restart",
     {{0, kEpoch, kEpoch, false},
      // Gateway clock runs slow: 1.5 s later on the host it says 0.4 s.
      {400 * kMs, kEpoch + 1500 * kMs, kEpoch + 1500 * kMs, false},
      {410 * kMs, kEpoch + 1510 * kMs, kEpoch + 1510 * kMs, false}}},
    {"drift within a second keeps the anchor",
     {{0, kEpoch, kEpoch, false},
      {100 * kMs, kEpoch + 1050 * kMs, kEpoch + 100 * kMs, false}}},
    {"gateway clock running ahead re-anchors too",
     {{0, kEpoch, kEpoch, false},
      {3 * kS, kEpoch + 1 * kS, kEpoch + 1 * kS, false}}},
    {"never runs backwards when the host clock steps back at a restart",
     {{10 * kS, kEpoch, kEpoch, false},
      {11 * kS, kEpoch + 1 * kS, kEpoch + 1 * kS, false},
      {1 * kS, kEpoch - 60 * kS, kEpoch + 1 * kS, true},
      {1 * kS + 5 * kMs, kEpoch - 60 * kS + 5 * kMs, kEpoch + 1 * kS, false}}},
    {"equal stamps are no restart",
     {{7 * kS, kEpoch, kEpoch, false},
      {7 * kS, kEpoch + 1 * kMs, kEpoch, false}}},
};

class WallClockCases : public ::testing::TestWithParam<Case> {};

TEST_P(WallClockCases, MapsEveryStep) {
    vexohost::WallClock clock;
    const Case &c = GetParam();
    for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step &s = c.steps[i];
        EXPECT_EQ(clock.toWallNs(s.gatewayNs, s.hostNs), s.wantWallNs);
        EXPECT_EQ(clock.takeRestart(), s.wantRestart);
        EXPECT_FALSE(clock.takeRestart()) << "reported twice";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WallClockCases, ::testing::ValuesIn(kCases),
                         [](const auto &info) {
                             std::string n;
                             for (const char *p = info.param.name; *p; ++p)
                                 n += std::isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

TEST(WallClock, ResetAnchorsAgainAtTheNextFrame) {
    vexohost::WallClock clock;
    EXPECT_EQ(clock.toWallNs(100 * kS, kEpoch), kEpoch);
    clock.reset();
    // Without the reset this would be a restart held at kEpoch.
    EXPECT_EQ(clock.toWallNs(1 * kS, kEpoch - 5 * kS), kEpoch - 5 * kS);
    EXPECT_FALSE(clock.takeRestart());
}

TEST(WallClock, ReadsTheHostClockWhenNotGiven) {
    vexohost::WallClock clock;
    uint64_t before = vexohost::wallNowNs();
    uint64_t wall = clock.toWallNs(42 * kS);
    uint64_t after = vexohost::wallNowNs();
    EXPECT_GE(wall, before);
    EXPECT_LE(wall, after);
}

TEST(WallClock, GatewayStampsAreMicroseconds) {
    // 10 ms of gateway time between two frames stays 10 ms on the wall clock.
    vexohost::WallClock clock;
    uint64_t a = clock.toWallNs(vexohost::gatewayStampNs(5'000'000), kEpoch);
    uint64_t b = clock.toWallNs(vexohost::gatewayStampNs(5'010'000), kEpoch + 10 * kMs);
    EXPECT_EQ(b - a, 10 * kMs);
}

} // namespace
