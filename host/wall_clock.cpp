// Gateway time stamps on the host's wall clock.
//
// Guarantees: between two anchors the spacing of the results is exactly the
// spacing of the gateway's stamps; a result is never smaller than the one
// before it (a re-anchor, or the host clock stepping back, holds the time at
// the last result rather than going back); a stamp smaller than the one
// before is a gateway restart and is reported once through takeRestart().
#include "vexohost/wall_clock.h"

#include <ctime>

namespace vexohost {

uint64_t wallNowNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

void WallClock::anchor(uint64_t gatewayNs, uint64_t hostNowNs) {
    // Unsigned wrap-around keeps the offset exact whichever clock is ahead.
    offsetNs_ = hostNowNs - gatewayNs;
    anchored_ = true;
}

uint64_t WallClock::toWallNs(uint64_t gatewayNs, uint64_t hostNowNs) {
    if (hostNowNs == 0)
        hostNowNs = wallNowNs();
    if (!anchored_) {
        anchor(gatewayNs, hostNowNs);
    } else if (gatewayNs < lastGatewayNs_) {
        anchor(gatewayNs, hostNowNs);
        restart_ = true;
        ++reanchors_;
    } else {
        int64_t drift = int64_t(gatewayNs + offsetNs_ - hostNowNs);
        if (drift > int64_t(kMaxDriftNs) || drift < -int64_t(kMaxDriftNs)) {
            anchor(gatewayNs, hostNowNs);
            ++reanchors_;
        }
    }
    lastGatewayNs_ = gatewayNs;
    uint64_t wall = gatewayNs + offsetNs_;
    if (wall < lastWallNs_)
        wall = lastWallNs_;
    lastWallNs_ = wall;
    return wall;
}

bool WallClock::takeRestart() {
    bool r = restart_;
    restart_ = false;
    return r;
}

void WallClock::reset() { *this = WallClock{}; }

} // namespace vexohost
