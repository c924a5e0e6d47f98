// vexocan send as a process: the ID#DATA syntax reaches the gateway as the
// right frames, bad frames are usage errors that send nothing, and the
// outcome of the write is reported.
#include "tools/tool_process.h"

using namespace vexo::tooltest;

namespace {

// One accepted ID#DATA text and the frame it has to become. The expected id includes the class
// flag that decode() leaves in place: eight identifier digits add 0x20000000, so 12345678 becomes
// 0x32345678, while three digits add nothing.
struct GoodCase {
    const char *text;
    SentFrame frame;
};

// googletest prints a failing parameter through this operator; without it the report would show
// the raw bytes of the struct, which are mostly a pointer.
std::ostream &operator<<(std::ostream &os, const GoodCase &c) { return os << c.text; }

class SendGoodTest : public ToolTest, public ::testing::WithParamInterface<GoodCase> {};

TEST_P(SendGoodTest, FrameReachesTheGatewayConfirmed) {
    auto r = tool({"send", "1", GetParam().text});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "net1: 1 frame sent and confirmed by the gateway\n");
    // No wait is needed here: exit code 0 and the confirmation line mean the gateway has already
    // taken the frame.
    auto frames = framesReceived();
    // Stops the test before frames[0] is read from an empty vector.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(decode(frames[0]), GetParam().frame);
}

// The number of digits, not the value, picks the identifier class: 000 stays 0x000, but 00000000
// becomes 0x20000000. 7FF and 1FFFFFFF are the largest identifiers of the two classes. Digits may
// be in either case, and an empty data part gives length 0.
INSTANTIATE_TEST_SUITE_P(
    Syntax, SendGoodTest,
    ::testing::Values(GoodCase{"123#DEADBEEF", {0x123, 4, {0xDE, 0xAD, 0xBE, 0xEF}}},
                      GoodCase{"12345678#00.11.22", {0x32345678, 3, {0x00, 0x11, 0x22}}},
                      GoodCase{"7FF#", {0x7FF, 0, {}}},
                      GoodCase{"000#0102030405060708", {0x000, 8, {1, 2, 3, 4, 5, 6, 7, 8}}},
                      GoodCase{"1FFFFFFF#ff", {0x3FFFFFFF, 1, {0xFF}}},
                      GoodCase{"00000000#", {0x20000000, 0, {}}},
                      GoodCase{"1bc#a1.B2", {0x1BC, 2, {0xA1, 0xB2}}},
                      // cansend's dots: before any byte and at the end.
                      GoodCase{"123#11.22.", {0x123, 2, {0x11, 0x22}}},
                      GoodCase{"123#.11.22", {0x123, 2, {0x11, 0x22}}}));

// One rejected text. The message is matched as a substring, so the wording around it may change.
struct BadCase {
    const char *text;
    const char *message;  // part of the error line
};

std::ostream &operator<<(std::ostream &os, const BadCase &c) { return os << c.text; }

class SendBadTest : public ToolTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(SendBadTest, UsageErrorAndNothingSent) {
    // A good frame before the bad one is not sent either.
    auto r = tool({"send", "1", "100#01", GetParam().text});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("vexocan send: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    // Exactly one newline: the error is a single line, with no usage text after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // Not even a connection was made, so every argument has to be parsed before the tool connects.
    // Parsing and sending one by one would already have connected for 100#01.
    EXPECT_EQ(gw().counters().accepted, 0u);
    EXPECT_EQ(gw().counters().frames, 0u);
}

// Several cases sit one step past a limit: 800 follows 7FF, 20000000 follows 1FFFFFFF, and the
// long data part holds nine bytes. A single dot between bytes or at the end is accepted, but a
// doubled dot is misplaced, and a dot inside a byte leaves half a byte, which counts as bad hex.
INSTANTIATE_TEST_SUITE_P(
    Syntax, SendBadTest,
    ::testing::Values(BadCase{"123#GG", "bad hex"}, BadCase{"123#0", "bad hex"},
                      BadCase{"123#0.0", "bad hex"}, BadCase{"123#00..11", "misplaced '.'"},
                      BadCase{"123#00.11..", "misplaced '.'"},
                      BadCase{"123#000102030405060708", "too many data bytes"},
                      BadCase{"800#00", "out of range"}, BadCase{"20000000#00", "out of range"},
                      BadCase{"12#00", "3 hex digits"}, BadCase{"1234#00", "3 hex digits"},
                      BadCase{"12G#00", "not hexadecimal"}, BadCase{"#00", "missing identifier"},
                      BadCase{"123", "not ID#DATA"}, BadCase{"123#R", "remote frames"},
                      BadCase{"123##1", "CAN FD"}));

TEST_F(ToolTest, SendSeveralFramesInOrder) {
    // Mixes both identifier classes and an empty frame, so sending grouped by class or length
    // would break the order checked below.
    auto r = tool({"send", "1", "001#01", "12345678#02", "003#"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "net1: 3 frames sent and confirmed by the gateway\n");
    auto frames = framesReceived();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(decode(frames[0]), (SentFrame{0x001, 1, {1}}));
    EXPECT_EQ(decode(frames[1]), (SentFrame{0x32345678, 1, {2}}));
    EXPECT_EQ(decode(frames[2]), (SentFrame{0x003, 0, {}}));
}

TEST_F(ToolTest, SendNoWaitStillDeliversTheFrame) {
    gwsim::Faults f;
    f.echoDelay = gwsim::Micros(5'000'000);  // no confirmation while the tool runs
    gw().setFaults(f);
    auto r = tool({"send", "1", "--no-wait", "321#AA"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("not waiting for confirmation"), std::string::npos) << r.out;
    // The tool may exit before the gateway has read the frame from its socket, so the test has to
    // wait for it before looking at the messages.
    ASSERT_TRUE(gw().waitFramesReceived(1, 5000ms));
    EXPECT_EQ(decode(framesReceived().at(0)), (SentFrame{0x321, 1, {0xAA}}));
}

TEST_F(ToolTest, SendWithoutConfirmationTimesOut) {
    gwsim::Faults f;
    f.echoDelay = gwsim::Micros(5'000'000);
    gw().setFaults(f);
    // The 200 ms limit is far below the 5 s echo delay, so the confirmation cannot arrive first.
    // The result is exit code 1, a failure at run time, not the 2 of a usage error.
    auto r = tool({"send", "1", "--timeout", "200", "321#AA"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("transmit time-out (258)"), std::string::npos) << r.err;
}

TEST_F(ToolTest, SendUsageErrors) {
    // The first element spells out its type because the loop deduces the list's element type from
    // it; bare braces alone would not compile.
    for (std::vector<std::string> args : {std::vector<std::string>{"send", "1"},
                                          {"send", "0", "123#"},
                                          {"send", "x", "123#"},
                                          {"send", "1", "123#", "--timeout", "-1"},
                                          {"send", "1", "123#", "--bogus"}}) {
        auto r = tool(args);
        EXPECT_EQ(r.code, 2) << args.at(1) << " " << r.err;
    }
    // One gateway serves the whole loop and its counter accumulates, so a single check covers all
    // the cases.
    EXPECT_EQ(gw().counters().accepted, 0u);
}

// A net the configuration does not have is a usage error that names the
// ones it has, before anything connects.
TEST_F(ToolTest, SendOnAnUnconfiguredNet) {
    // The name has to match exactly: "01" is not taken as net 1, and "net" without a number is
    // unknown too.
    for (const char *net : {"7", "net7", "abc", "net", "01"}) {
        auto r = tool({"send", net, "123#"});
        EXPECT_EQ(r.code, 2) << net;
        EXPECT_EQ(r.err, "vexocan send: unknown net '" + std::string(net) + "' (configured: net1)\n");
    }
    EXPECT_EQ(gw().counters().accepted, 0u);
}

}  // namespace
