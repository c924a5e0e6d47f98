// The shared frame syntax module of vexocan, tested directly (the tool is
// an executable, so its source is compiled into this test).
#include <gtest/gtest.h>

#include "tools/vexocan/frame_syntax.cpp"

using namespace vexocan;

namespace {

// Checks that the text forms of frames, log lines, identifier selections and numbers parse to the
// expected values, that frames and log lines also print back, and that bad text is refused with a
// reason. A frame's id carries its class in high bits: 0x20000000 marks a 29-bit identifier and
// 0x40000000 an event, while a plain 11-bit one has neither. Parsers report failure through their
// return value and put the explanation in a string the caller passes, which the tests print when
// an expectation fails. The table-driven suites feed one row at a time to a single test body.
struct RoundTrip {
    const char *text;       // as given
    const char *canonical;  // as printed again
    // Includes the class bit, so the text 12345678 is expected as 0x12345678 | 0x20000000 =
    // 0x32345678.
    uint32_t id;
    uint8_t len;
};

class FrameRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(FrameRoundTrip, ParsesAndPrintsBack) {
    std::string why;
    auto f = parseFrame(GetParam().text, &why);
    // Must stop the test here, since the lines below dereference the result.
    ASSERT_TRUE(f) << why;
    EXPECT_EQ(f->id, GetParam().id);
    EXPECT_EQ(f->len, GetParam().len);
    EXPECT_EQ(formatFrame(f->id, f->len, f->data.data()), GetParam().canonical);
    // The canonical form parses to the same frame.
    EXPECT_EQ(parseFrame(GetParam().canonical, &why), f);
}

// The number of digits, not the value, picks the class: 000 gives 0 but 00000000 gives 0x20000000.
// Printing drops the dots between bytes and turns hex digits to upper case, which is why some
// canonical texts differ from the input.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameRoundTrip,
    ::testing::Values(RoundTrip{"123#DEADBEEF", "123#DEADBEEF", 0x123, 4},
                      RoundTrip{"12345678#00.11.22", "12345678#001122", 0x32345678, 3},
                      RoundTrip{"7ff#", "7FF#", 0x7FF, 0},
                      RoundTrip{"1FFFFFFF#0001020304050607", "1FFFFFFF#0001020304050607", 0x3FFFFFFF, 8},
                      RoundTrip{"00000000#aa", "00000000#AA", 0x20000000, 1},
                      RoundTrip{"000#", "000#", 0, 0}));

// Only the low four bits of the length count as a length, and they are capped at the eight bytes a
// frame can hold: 0x0F means 15 and prints 8 bytes, 0x22 means 2.
TEST(FrameSyntax, LengthNibbleAboveEightPrintsEightBytes) {
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(formatFrame(0x10, 0x0F, data), "010#0102030405060708");
    EXPECT_EQ(formatFrame(0x10, 0x22, data), "010#0102");  // flags are not data
}

// The number 5 prints with three or eight digits depending on the class bit alone, so the printed
// width keeps the class. Events print in decimal.
TEST(FrameSyntax, IdentifierClasses) {
    EXPECT_EQ(formatId(0x005), "005");
    EXPECT_EQ(formatId(0x20000005), "00000005");
    EXPECT_EQ(formatId(0x40000000 + 200), "ev:200");
}

TEST(LogLine, FormatAndParseAreInverse) {
    CanMsg m{};
    m.id = 0x20000ABC;
    m.len = 2;
    m.data[0] = 0x12;
    m.data[1] = 0x34;
    // Microseconds split into seconds and a six-digit fraction that keeps its leading zeros:
    // 12,000,345 becomes 12.000345.
    const std::string line = formatLogLine(12'000'345, "net3", m);
    EXPECT_EQ(line, "(12.000345) net3 00000ABC#1234");
    LogRecord rec;
    std::string why;
    // The added newline shows that a line may be passed just as it was read from a file.
    ASSERT_EQ(parseLogLine(line + "\n", &rec, &why), LogParse::Record) << why;
    EXPECT_EQ(rec.micros, 12'000'345u);
    EXPECT_EQ(rec.iface, "net3");
    EXPECT_EQ(rec.frame.id, m.id);
    EXPECT_EQ(rec.frame.len, 2);
}

// Events are frame lines of the IFACE.ev pseudo-interface, so that every
// reader of the format takes them; they parse back as events.
TEST(LogLine, EventsAreFramesOfTheirOwnInterface) {
    CanMsg ev{};
    ev.id = 0x40000000 + 200;
    ev.len = 2;
    ev.data[0] = 0xAB;
    ev.data[1] = 0xCD;
    const std::string line = formatLogLine(1, "net1", ev);
    // Here the event number is hex, 200 = 0C8, unlike the decimal ev:200 that formatId gives.
    EXPECT_EQ(line, "(0.000001) net1.ev 0C8#ABCD");
    LogRecord rec;
    std::string why;
    ASSERT_EQ(parseLogLine(line, &rec, &why), LogParse::Record) << why;
    EXPECT_TRUE(rec.event);
    EXPECT_EQ(rec.iface, "net1");
    EXPECT_EQ(rec.frame.id, ev.id);
    EXPECT_EQ(rec.frame.len, 2);
    // Blank lines and # comments are skipped, so neither output pointer is needed.
    EXPECT_EQ(parseLogLine("", nullptr, nullptr), LogParse::Skip);
    EXPECT_EQ(parseLogLine("# (0.000001) net1 ev:5#", nullptr, nullptr), LogParse::Skip);
    // Only 0..FF are event numbers.
    EXPECT_EQ(parseLogLine("(0.000001) net1.ev 100#", nullptr, &why), LogParse::Error);
    // The value 5 is in range, but eight digits make it a 29-bit identifier, which no event has.
    EXPECT_EQ(parseLogLine("(0.000001) net1.ev 00000005#", nullptr, &why), LogParse::Error);
    // Not an event interface: a plain frame.
    ASSERT_EQ(parseLogLine("(0.000001) .ev 005#", &rec, &why), LogParse::Record) << why;
    // With nothing before the .ev suffix there is no interface for the event to belong to.
    EXPECT_FALSE(rec.event);
}

// Frames the format carries that the gateway cannot send are named as such,
// not as malformed identifiers.
TEST(LogLine, UnsupportedFramesAreNamed) {
    struct Case {
        const char *line;
        const char *kind;
    } cases[] = {
        {"(1.000000) can0 123#R", "remote frame"},
        {"(1.000000) can0 123#R8", "remote frame"},
        {"(1.000000) can0 12345678#r", "remote frame"},
        {"(1.000000) can0 123##1DEADBEEF", "CAN FD frame"},
        {"(1.000000) can0 20000004#0004000000000000", "error frame"},
        {"(1.000000) can0 200000A0#", "error frame"},
    };
    for (const auto &c : cases) {
        std::string why;
        EXPECT_EQ(parseLogLine(c.line, nullptr, &why), LogParse::Unsupported) << c.line;
        // Compares the whole text, so the reason has to be exactly the kind of frame.
        EXPECT_EQ(why, c.kind) << c.line;
    }
    // Out of range without the error flag alone stays an error.
    std::string why;
    EXPECT_EQ(parseLogLine("(1.000000) can0 40000000#", nullptr, &why), LogParse::Error);
    EXPECT_NE(why.find("out of range"), std::string::npos) << why;
}

// As canplayer takes them: what cannot change the frame is lenient, what
// can (the identifier's width, an odd hex digit) stays an error.
TEST(LogLine, LenientWhereTheFrameCannotChange) {
    // A short fraction is padded on the right, not read as a count of microseconds: 1.5 is
    // 1,500,000 and 12.34 is 12,340,000.
    struct Case {
        const char *line;
        uint64_t micros;
        const char *iface;
        Frame frame;
    } cases[] = {
        {"(1.5) can0 123#11", 1'500'000, "can0", {0x123, 1, {0x11}}},
        {"(12.34) can0 123#11", 12'340'000, "can0", {0x123, 1, {0x11}}},
        {"(1.000001) can0 123#11 \t ", 1'000'001, "can0", {0x123, 1, {0x11}}},
        {"(1.000001) can0 123#11\r\n", 1'000'001, "can0", {0x123, 1, {0x11}}},
        {"(1.000001)  can0\t123#11", 1'000'001, "can0", {0x123, 1, {0x11}}},
        {"(1.000001) can0 123#11.22.", 1'000'001, "can0", {0x123, 2, {0x11, 0x22}}},
        {"(1.000001) can0 12345678#.AA", 1'000'001, "can0", {0x32345678, 1, {0xAA}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Fresh for each line, so a field left unset cannot pass with the previous line's value.
        LogRecord rec;
        std::string why;
        ASSERT_EQ(parseLogLine(c.line, &rec, &why), LogParse::Record) << why;
        EXPECT_EQ(rec.micros, c.micros);
        EXPECT_EQ(rec.iface, c.iface);
        EXPECT_EQ(rec.frame, c.frame);
    }
    // A single dot before, between or after bytes is accepted, but two in a row are not. The time
    // needs a fraction, of at most six digits.
    for (const char *bad : {"(1.000001) can0 12#11", "(1.000001) can0 1234#11", "(1.000001) can0 123#112",
                            "(1.000001) can0 123#11..22", "(1.1234567) can0 123#11", "(1) can0 123#11"}) {
        std::string why;
        EXPECT_EQ(parseLogLine(bad, nullptr, &why), LogParse::Error) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

// The space matters: this R follows a complete frame, whereas 123#R is a remote frame.
TEST(LogLine, TrailingAnnotationIsIgnored) {
    LogRecord rec;
    std::string why;
    ASSERT_EQ(parseLogLine("(1.000000) can0 123#01 R", &rec, &why), LogParse::Record) << why;
    EXPECT_EQ(rec.frame.len, 1);
}

// Both ends of the range are inclusive and carry the class bits; a single identifier gives first
// equal to last.
struct SelectionCase {
    const char *text;
    int32_t first, last;
};

class Selection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(Selection, GivesTheRange) {
    std::string why;
    auto r = parseIdSelection(GetParam().text, &why);
    ASSERT_TRUE(r) << why;
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(*r, (IdRange{GetParam().first, GetParam().last}));
}

// Every 29-bit selection, single, range or all29, collapses to the one value 0x20000000, so the
// identifier typed does not survive in the result. Event numbers are decimal: ev:0-255 ends at
// 0x400000FF.
INSTANTIATE_TEST_SUITE_P(
    Ids, Selection,
    ::testing::Values(SelectionCase{"123", 0x123, 0x123}, SelectionCase{"100-1FF", 0x100, 0x1FF},
                      SelectionCase{"all11", 0, 0x7FF}, SelectionCase{"all29", 0x20000000, 0x20000000},
                      SelectionCase{"12345678", 0x20000000, 0x20000000},
                      SelectionCase{"00000001-00000100", 0x20000000, 0x20000000},
                      SelectionCase{"ev:5", 0x40000005, 0x40000005},
                      SelectionCase{"ev:0-255", 0x40000000, 0x400000FF}));

TEST(Selection, Rejects) {
    // Covers values above the class's limit (800, ev:256), reversed ranges, a wrong digit count,
    // ends of different widths, and missing or incomplete text.
    for (const char *bad : {"800", "1FF-100", "ev:256", "ev:9-3", "ev:", "12", "100-12345678", "", "all"}) {
        std::string why;
        EXPECT_FALSE(parseIdSelection(bad, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

TEST(Numbers, HexDecimalAndLimits) {
    uint64_t v = 0;
    EXPECT_TRUE(parseNumber("0x1F", 0xFF, &v));
    EXPECT_EQ(v, 0x1Fu);
    EXPECT_TRUE(parseNumber("4294967295", 0xFFFFFFFF, &v));
    // One above the limit passed in, which is itself still accepted.
    EXPECT_FALSE(parseNumber("4294967296", 0xFFFFFFFF, &v));
    // Too big for 64 bits, so it must be caught as overflow; with UINT64_MAX as the limit, a
    // wrapped value would pass the range check.
    EXPECT_FALSE(parseNumber("99999999999999999999", UINT64_MAX, &v));
    EXPECT_FALSE(parseNumber("0x", 0xFF, &v));
    EXPECT_FALSE(parseNumber("-1", 0xFF, &v));
}

}  // namespace
