/*
 * Turns a frame's gateway stamp into wall-clock microseconds and formats them as the time column.
 * wallMicros maps the stamp through the clock, and prefix then writes the result according to the
 * mode. prefix remembers the first and the previous time for the relative columns, so frames must
 * pass through in order.
 */
#include "vexocan/time_column.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "vexocan/frame_syntax.h"

namespace vexocan {

uint64_t TimeColumn::wallMicros(uint64_t gatewayStamp, uint64_t hostNs) {
    return clock_.toWallNs(vexohost::gatewayStampNs(gatewayStamp), hostNs) / 1000;
}

std::string TimeColumn::prefix(uint64_t wall) {
    if (!mode_) return "";
    // The first frame is its own reference, so both relative modes start at (000.000000).
    if (!seen_) first_ = previous_ = wall;
    seen_ = true;
    std::string s;
    switch (mode_) {
    case 'a': s = "(" + formatSeconds(wall) + ")"; break;
    case 'A': s = "(" + formatDate(wall) + ")"; break;
    case 'd': s = formatRelative(wall - previous_); break;  // the wall clock never goes back
    default: s = formatRelative(wall - first_); break;
    }
    previous_ = wall;
    return s;
}

// 1500000 gives "(001.500000)"; seconds beyond 999 simply widen the field.
std::string formatRelative(uint64_t micros) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "(%03" PRIu64 ".%06" PRIu64 ")", micros / 1000000, micros % 1000000);
    return buf;
}

std::string formatDate(uint64_t wallMicros) {
    const time_t secs = time_t(wallMicros / 1000000);
    tm local{};
    localtime_r(&secs, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s.%06" PRIu64, date, wallMicros % 1000000);
    return buf;
}

}  // namespace vexocan
