// A frame's signals: where each signal's bits lie, their value, and back.
//
// Intel (little-endian) signals start at their least significant bit and
// count up through the bytes. Motorola (big-endian) signals start at their
// most significant bit, numbered as the file numbers bits (bit 7 of byte 0
// is 7, bit 0 of byte 1 is 8), and run down within a byte, then on to bit 7
// of the next byte.
#include "vexocan/dbc.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace vexocan::dbc {

namespace {

// The place of the signal's k-th bit, counted from its least significant.
// Calls f(byte, bit) for each, from the least significant up.
template <typename F>
bool forEachBit(const Signal &s, unsigned bytes, F f) {
    if (s.order == ByteOrder::Intel) {
        for (unsigned k = 0; k < s.length; ++k) {
            const unsigned p = s.start + k;
            if (p / 8 >= bytes) return false;
            f(k, p / 8, p % 8);
        }
        return true;
    }
    unsigned p = s.start;
    for (unsigned i = 0; i < s.length; ++i) {
        if (p / 8 >= bytes) return false;
        f(s.length - 1 - i, p / 8, p % 8);
        p = p % 8 == 0 ? p + 15 : p - 1;
    }
    return true;
}

int64_t signExtended(const Signal &s, uint64_t raw) {
    if (!s.isSigned || s.length == 64) return int64_t(raw);
    const uint64_t sign = uint64_t(1) << (s.length - 1);
    return int64_t((raw ^ sign) - sign);
}

double valueOf(const Signal &s, uint64_t raw) {
    switch (s.type) {
    case ValueType::Float32: {
        const uint32_t bits = uint32_t(raw);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    case ValueType::Float64: {
        double d;
        std::memcpy(&d, &raw, sizeof d);
        return d;
    }
    default: return s.isSigned ? double(signExtended(s, raw)) : double(raw);
    }
}

uint64_t mask(unsigned length) { return length >= 64 ? ~uint64_t(0) : (uint64_t(1) << length) - 1; }

std::string number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

}  // namespace

bool get(const Signal &s, const uint8_t *data, unsigned len, uint64_t *raw) {
    uint64_t v = 0;
    const bool fits = forEachBit(s, len, [&](unsigned k, unsigned byte, unsigned bit) {
        v |= uint64_t((data[byte] >> bit) & 1) << k;
    });
    if (fits) *raw = v;
    return fits;
}

void put(const Signal &s, uint64_t raw, uint8_t *data) {
    forEachBit(s, 64, [&](unsigned k, unsigned byte, unsigned bit) {
        const uint8_t b = uint8_t(1u << bit);
        data[byte] = ((raw >> k) & 1) ? uint8_t(data[byte] | b) : uint8_t(data[byte] & ~b);
    });
}

std::vector<Decoded> decode(const Message &m, const uint8_t *data, unsigned len) {
    std::optional<uint64_t> mux;
    for (const auto &s : m.signals) {
        uint64_t raw;
        if (s.isMultiplexor && get(s, data, len, &raw)) mux = raw;
    }
    std::vector<Decoded> out;
    for (const auto &s : m.signals) {
        if (s.muxValue && s.muxValue != mux) continue;
        Decoded d;
        if (!get(s, data, len, &d.raw)) continue;
        d.signal = &s;
        d.physical = valueOf(s, d.raw) * s.factor + s.offset;
        const auto it = s.values.find(s.type == ValueType::Integer ? signExtended(s, d.raw) : int64_t(d.raw));
        if (it != s.values.end()) d.valueName = &it->second;
        out.push_back(d);
    }
    return out;
}

std::string formatSignals(const std::vector<Decoded> &signals) {
    std::string out;
    for (const auto &d : signals) {
        if (!out.empty()) out += ' ';
        out += d.signal->name + "=" + number(d.physical);
        if (d.valueName) out += " (" + *d.valueName + ")";
        else if (!d.signal->unit.empty()) out += " " + d.signal->unit;
    }
    return out;
}

bool rawOf(const Signal &s, std::string_view value, uint64_t *raw, std::string *why) {
    for (const auto &[v, name] : s.values) {
        if (name == value) {
            *raw = uint64_t(v) & mask(s.length);
            return true;
        }
    }
    const std::string text(value);
    char *end = nullptr;
    const double phys = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(phys)) {
        *why = "signal " + s.name + ": '" + text + "' is neither a number nor one of its value names";
        return false;
    }
    const double scaled = (phys - s.offset) / (s.factor == 0 ? 1 : s.factor);
    if (s.type == ValueType::Float32) {
        const float f = float(scaled);
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        *raw = bits;
        return true;
    }
    if (s.type == ValueType::Float64) {
        std::memcpy(raw, &scaled, sizeof *raw);
        return true;
    }
    const double r = std::nearbyint(scaled);
    const double lo = s.isSigned ? -std::ldexp(1.0, int(s.length) - 1) : 0.0;
    // Exclusive, so that a 64-bit bound is exact in a double.
    const double above = s.isSigned ? std::ldexp(1.0, int(s.length) - 1) : std::ldexp(1.0, int(s.length));
    const double hi = above - 1;
    if (!(r >= lo && r < above)) {
        *why = "signal " + s.name + ": " + text + " is outside what its " + std::to_string(s.length) +
               " bits carry (" + number(lo * s.factor + s.offset) + " to " + number(hi * s.factor + s.offset) + ")";
        return false;
    }
    *raw = (s.isSigned ? uint64_t(int64_t(r)) : uint64_t(r)) & mask(s.length);
    return true;
}

}  // namespace vexocan::dbc
