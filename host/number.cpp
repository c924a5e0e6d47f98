/*
 * Reads text in two passes, one that checks every character and one that adds up the value, and
 * parseNumber reduces scanNumber's three-way answer to a bool.
 */
#include "vexohost/number.h"

namespace vexohost {

namespace {

int digitValue(char c, unsigned base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

NumberStatus scanNumber(std::string_view text, uint64_t max, uint64_t *out) {
    unsigned base = 10;
    // A bare "0x" stays in base 10, where the x fails as a digit.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return NumberStatus::Malformed;
    for (char c : text)
        if (digitValue(c, base) < 0) return NumberStatus::Malformed;
    uint64_t v = 0;
    // The test comes before the multiplication so that v cannot wrap: with max 31, "32" reaches v
    // = 3, d = 2, and 3 > (31 - 2) / 10 = 2.
    for (char c : text) {
        const unsigned d = unsigned(digitValue(c, base));
        // Leading zeros are fine; only the value counts against max.
        if (d > max || v > (max - d) / base) return NumberStatus::TooLarge;
        v = v * base + d;
    }
    *out = v;
    return NumberStatus::Ok;
}

bool parseNumber(std::string_view text, uint64_t max, uint64_t *out) {
    return scanNumber(text, max, out) == NumberStatus::Ok;
}

}  // namespace vexohost
