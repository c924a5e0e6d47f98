// The number parser shared by the configuration file and the tools: what
// is well formed, and where a well-formed value stops fitting.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vexohost/number.h"

using vexohost::NumberStatus;
using vexohost::parseNumber;
using vexohost::scanNumber;

namespace {

struct NumberCase {
    const char *text;
    uint64_t max;
    NumberStatus status;
    uint64_t value;  // when Ok
};

class NumberCases : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberCases, ScansAsExpected) {
    const NumberCase &c = GetParam();
    constexpr uint64_t kUntouched = 0xDEADBEEFu;
    uint64_t v = kUntouched;
    EXPECT_EQ(scanNumber(c.text, c.max, &v), c.status) << '"' << c.text << '"';
    EXPECT_EQ(v, c.status == NumberStatus::Ok ? c.value : kUntouched) << '"' << c.text << '"';
    uint64_t w = 0;
    EXPECT_EQ(parseNumber(c.text, c.max, &w), c.status == NumberStatus::Ok) << '"' << c.text << '"';
}

constexpr uint64_t kU64 = UINT64_MAX;
constexpr NumberStatus kOk = NumberStatus::Ok, kBad = NumberStatus::Malformed,
                       kBig = NumberStatus::TooLarge;

INSTANTIATE_TEST_SUITE_P(
    Table, NumberCases,
    ::testing::Values(
        NumberCase{"0", 0, kOk, 0}, NumberCase{"31", kU64, kOk, 31},
        NumberCase{"0x1F", kU64, kOk, 0x1F}, NumberCase{"0X1f", kU64, kOk, 0x1F},
        // Leading zeros are no octal and do not count against the size.
        NumberCase{"010", kU64, kOk, 10},
        NumberCase{"0x00000000000000000001", kU64, kOk, 1},
        NumberCase{"18446744073709551615", kU64, kOk, kU64},
        NumberCase{"0xFFFFFFFFFFFFFFFF", kU64, kOk, kU64},
        NumberCase{"255", 255, kOk, 255},
        NumberCase{"256", 255, kBig, 0}, NumberCase{"1", 0, kBig, 0},
        NumberCase{"0x100", 0xFF, kBig, 0},
        NumberCase{"18446744073709551616", kU64, kBig, 0},
        NumberCase{"0x10000000000000000", kU64, kBig, 0},
        NumberCase{"", kU64, kBad, 0}, NumberCase{"0x", kU64, kBad, 0},
        NumberCase{"x1", kU64, kBad, 0}, NumberCase{"-1", kU64, kBad, 0},
        NumberCase{"+1", kU64, kBad, 0}, NumberCase{" 1", kU64, kBad, 0},
        NumberCase{"1 ", kU64, kBad, 0}, NumberCase{"1F", kU64, kBad, 0},
        NumberCase{"0x1G", kU64, kBad, 0}, NumberCase{"0x0x1", kU64, kBad, 0},
        // The form is judged first: junk after too many digits is junk.
        NumberCase{"99999999999999999999x", 255, kBad, 0}));

}  // namespace
