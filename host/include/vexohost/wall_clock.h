// Host wall-clock time for frames stamped by a gateway's own clock.
#pragma once

#include <cstdint>

namespace vexohost {

// Maps a gateway's frame time stamps (CanMsgT.timestamp, nanoseconds of the
// gateway's clock) to host wall-clock time (CLOCK_REALTIME, ns since the epoch).
// Anchored once, at the first frame, to the host clock read when that frame was
// read, so that the spacing between frames stays the gateway's; re-anchored when
// the gateway's stamp goes back (a gateway restart) or drifts away from the host
// clock by more than a second; the result never runs backwards.
//
// Not thread-safe: one reader owns one instance.
class WallClock {
public:
    // How far the mapped time may run from the host clock before re-anchoring.
    static constexpr uint64_t kMaxDriftNs = 1'000'000'000;

    // hostNowNs: the host's CLOCK_REALTIME when the frame was read (0: read it now).
    uint64_t toWallNs(uint64_t gatewayNs, uint64_t hostNowNs = 0);
    // True once after toWallNs re-anchored because the gateway's clock went back.
    bool takeRestart();
    void reset();

    // Times toWallNs re-anchored after the first frame (restarts and drift).
    uint64_t reanchors() const { return reanchors_; }

private:
    void anchor(uint64_t gatewayNs, uint64_t hostNowNs);

    bool anchored_ = false;
    bool restart_ = false;
    uint64_t offsetNs_ = 0;     // wall - gateway, modulo 2^64
    uint64_t lastGatewayNs_ = 0;
    uint64_t lastWallNs_ = 0;   // last result, the floor of the next
    uint64_t reanchors_ = 0;
};

uint64_t wallNowNs(); // CLOCK_REALTIME in ns

// The gateway counts CanMsgT.timestamp in microseconds of its uptime (the
// simulator does the same); WallClock works in nanoseconds, so callers pass
// gatewayStampNs(msg.timestamp).
constexpr uint64_t kGatewayStampUnitNs = 1000;
constexpr uint64_t gatewayStampNs(uint64_t stamp) { return stamp * kGatewayStampUnitNs; }

} // namespace vexohost
