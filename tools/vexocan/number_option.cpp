/*
 * Builds CLI11 validators from a callback that returns an empty string to accept an argument and a
 * message to reject it. The argument is left as typed, so CLI11 still does the conversion
 * afterwards. The range text is built once, from the same bounds the callback tests.
 */
#include "vexocan/number_option.h"

#include "vexocan/frame_syntax.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vexocan {

namespace {

std::string realText(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

}  // namespace

CLI::Validator wholeNumber(uint64_t min, uint64_t max) {
    const std::string range = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    return CLI::Validator(
        [=](std::string &s) {
            uint64_t v = 0;
            if (parseNumber(s, max, &v) && v >= min) return std::string();
            return s + " is not " + range;
        },
        "", range);
}

CLI::Validator realNumber(double min, double max) {
    const std::string range = "a number from " + realText(min) + " to " + realText(max);
    return CLI::Validator(
        [=](std::string &s) {
            // Decimal only: strtod would also take hex floats, "inf" and "nan".
            const bool decimal = !s.empty() && s.find_first_not_of("0123456789.eE+-") == std::string::npos;
            // Parsing has to stop at the terminator: "1-2" passes the character test but strtod
            // halts at the '-', so it is refused. "1e999" overflows to infinity and fails
            // isfinite.
            char *end = nullptr;
            const double v = decimal ? std::strtod(s.c_str(), &end) : NAN;
            if (decimal && end && *end == '\0' && std::isfinite(v) && v >= min && v <= max)
                return std::string();
            return s + " is not " + range;
        },
        "", range);
}

}  // namespace vexocan
