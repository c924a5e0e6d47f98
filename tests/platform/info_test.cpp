// The version record, and the test hooks that simulate other libraries.
#include "platform/vorn.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Pattern that marks bytes as not written. A byte written with this same value would count as
// untouched.
constexpr unsigned char kFill = 0xAA;

class InfoTest : public ::testing::Test {
protected:
    // Clears both hook variables, so that a value from the calling shell can't change the results,
    // and repaints the buffer.
    void SetUp() override
    {
        unsetenv("VORN_TEST_VERSION");
        unsetenv("VORN_TEST_INFO_SIZE");
        std::memset(buf_, kFill, sizeof buf_);
    }
    // The environment belongs to the whole process, so a variable set by one test would otherwise
    // reach the next.
    void TearDown() override { SetUp(); }

    uint16_t version() const
    {
        // Copied out because a byte array needn't be aligned for a uint16_t.
        uint16_t v;
        std::memcpy(&v, buf_, sizeof v);
        return v;
    }
    // Bytes from `from` on that vornInfo left alone.
    bool untouchedFrom(int from) const
    {
        // A negative `from` would become a huge index, skip the loop and return true, so callers
        // pass a count of 0 or more.
        for (size_t i = size_t(from); i < sizeof buf_; ++i)
            if (buf_[i] != kFill)
                return false;
        return true;
    }

    // Longer than the 80 bytes a call may fill, so an overrun lands inside the array where
    // untouchedFrom can see it.
    unsigned char buf_[200];
};

// `filled` is both the expected return value and the index of the first byte that must keep the
// pattern: {81, 80} returns 80 and leaves buf_[80] alone.
struct SizeCase {
    int size;
    int filled;
};

class InfoSizeTest : public InfoTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(InfoSizeTest, FillsAtMostEightyBytesAndReturnsTheCount)
{
    const SizeCase &c = GetParam();
    EXPECT_EQ(c.filled, vornInfo(buf_, c.size));
    EXPECT_TRUE(untouchedFrom(c.filled)) << "wrote past " << c.filled;
    if (c.filled >= 2) {
        EXPECT_EQ(VORN_VERSION, version());
    } else if (c.filled == 1) {
        // With room for one byte, just the low half of the version fits, as the first byte of a
        // little-endian value.
        EXPECT_EQ(VORN_VERSION & 0xFF, buf_[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, InfoSizeTest,
                         ::testing::Values(SizeCase{80, 80}, SizeCase{200, 80}, SizeCase{81, 80},
                                           SizeCase{10, 10}, SizeCase{2, 2}, SizeCase{1, 1},
                                           SizeCase{0, 0}, SizeCase{-5, 0}));

TEST_F(InfoTest, RecordCarriesSizeAndNameAfterTheVersion)
{
    ASSERT_EQ(VORN_INFO_SIZE, vornInfo(buf_, VORN_INFO_SIZE));
    uint16_t size;
    // The size is the two bytes at offset 2, behind the two-byte version, and the name starts at
    // offset 4.
    std::memcpy(&size, buf_ + 2, sizeof size);
    EXPECT_EQ(VORN_INFO_SIZE, size);
    EXPECT_STREQ("libvorn", reinterpret_cast<const char *>(buf_ + 4));
}

TEST_F(InfoTest, NullRecordFillsNothing)
{
    EXPECT_EQ(0, vornInfo(nullptr, 80));
}

struct VersionCase {
    const char *env;
    uint16_t expected;
};

class InfoVersionHookTest : public InfoTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(InfoVersionHookTest, EnvironmentOverridesTheVersion)
{
    setenv("VORN_TEST_VERSION", GetParam().env, 1);
    EXPECT_EQ(VORN_INFO_SIZE, vornInfo(buf_, VORN_INFO_SIZE));
    EXPECT_EQ(GetParam().expected, version());
}

// Hexadecimal and decimal text both count: 8448 is 33 * 256, which is 0x2100.
INSTANTIATE_TEST_SUITE_P(Values, InfoVersionHookTest,
                         ::testing::Values(VersionCase{"0x2000", 0x2000}, VersionCase{"8448", 0x2100},
                                           VersionCase{"0x20ff", 0x20FF},
                                           VersionCase{"", VORN_VERSION},       // empty: ignored
                                           VersionCase{"junk", VORN_VERSION})); // not a number

TEST_F(InfoTest, EnvironmentOverridesTheReturnedSizeButNotTheBytesFilled)
{
    setenv("VORN_TEST_INFO_SIZE", "64", 1);
    EXPECT_EQ(64, vornInfo(buf_, VORN_INFO_SIZE));
    EXPECT_EQ(VORN_VERSION, version());
    EXPECT_TRUE(untouchedFrom(VORN_INFO_SIZE));
    setenv("VORN_TEST_INFO_SIZE", "0x60", 1);
    // 0x60 is 96, more than the 80 bytes a call fills at most, so the reported count may exceed
    // what was written.
    EXPECT_EQ(0x60, vornInfo(buf_, VORN_INFO_SIZE));
    EXPECT_TRUE(untouchedFrom(VORN_INFO_SIZE));
}

} // namespace
