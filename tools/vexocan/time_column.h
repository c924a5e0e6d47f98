// The time stamps of `vexocan dump`, as candump writes them.
//
// Every frame's time is the host's wall clock (CLOCK_REALTIME), mapped from
// the gateway's own stamp by vexohost::WallClock: anchored once, so that the
// spacing between frames is the gateway's, and kept monotonic across a
// gateway restart. On that base:
//   a  "(1766534400.123456)"          seconds since the epoch (logs always)
//   A  "(2026-12-24 01:20:00.123456)" the same as a local date
//   d  "(000.010000)"                 since the previous frame
//   z  "(012.345678)"                 since the first frame
#ifndef VEXOCAN_TIME_COLUMN_H
#define VEXOCAN_TIME_COLUMN_H

#include <cstdint>
#include <string>

#include "vexohost/wall_clock.h"

namespace vexocan {

class TimeColumn {
public:
    // mode: 0 (no column), 'a', 'A', 'd' or 'z'.
    explicit TimeColumn(char mode) : mode_(mode) {}
    bool shown() const { return mode_ != 0; }

    // The frame's wall-clock time in microseconds since the epoch; hostNs is
    // the host clock when it was read (0: now). Call once per frame, in order.
    uint64_t wallMicros(uint64_t gatewayStamp, uint64_t hostNs = 0);
    // True once after a frame whose gateway stamp went back.
    bool takeRestart() { return clock_.takeRestart(); }

    // The column for a frame at wallMicros (the value wallMicros gave);
    // empty without a column.
    std::string prefix(uint64_t wallMicros);

private:
    char mode_;
    vexohost::WallClock clock_;
    bool seen_ = false;
    uint64_t first_ = 0, previous_ = 0;
};

// "(SECONDS.MICROSECONDS)" relative: at least three digits of seconds.
std::string formatRelative(uint64_t micros);
// "YYYY-MM-DD HH:MM:SS.UUUUUU" in local time.
std::string formatDate(uint64_t wallMicros);

}  // namespace vexocan

#endif
