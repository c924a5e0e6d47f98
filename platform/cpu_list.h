/* The CPU-list syntax of the configuration ("0-3,8,10-11", as the kernel's
 * cpuset files and taskset -c write it): one parser, for the host's
 * configuration file, which refuses a bad list, and for the plug-in, which
 * reads it from the registry. Header-only C++; the set is libvorn's. */
#ifndef VORN_CPU_LIST_H
#define VORN_CPU_LIST_H

#include <stdint.h>

#include <string_view>

#include "platform/vorn.h"

namespace vorn_cpu_list {

constexpr unsigned kMaxCpu = sizeof(VornCpuSet) * 8 - 1;

/* Parses text into *out (which it clears first); false for anything but
 * comma-separated CPU numbers and ranges a-b (a <= b) within 0..kMaxCpu.
 * Blanks around numbers are allowed; an empty list is not. */
inline bool parse(std::string_view text, VornCpuSet *out)
{
    *out = VornCpuSet{};
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    auto number = [&](std::string_view &s, unsigned *n) {
        while (!s.empty() && blank(s.front()))
            s.remove_prefix(1);
        if (s.empty() || s.front() < '0' || s.front() > '9')
            return false;
        unsigned v = 0;
        while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
            v = v * 10 + unsigned(s.front() - '0');
            if (v > kMaxCpu)
                return false;
            s.remove_prefix(1);
        }
        while (!s.empty() && blank(s.front()))
            s.remove_prefix(1);
        *n = v;
        return true;
    };
    for (;;) {
        unsigned first, last;
        if (!number(text, &first))
            return false;
        last = first;
        if (!text.empty() && text.front() == '-') {
            text.remove_prefix(1);
            if (!number(text, &last) || last < first)
                return false;
        }
        for (unsigned c = first; c <= last; ++c)
            out->bits[c / 64] |= uint64_t{1} << (c % 64);
        if (text.empty())
            return true;
        if (text.front() != ',')
            return false;
        text.remove_prefix(1);
    }
}

} // namespace vorn_cpu_list

#endif
