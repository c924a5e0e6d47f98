// vexocan replay as a process: the frames of a log file reach the gateway in
// order with their relative timing, and a log written by dump replays to
// the same frames.
#include "tools/tool_process.h"

using namespace vexo::tooltest;

namespace {

class ReplayTest : public ToolTest {};

const char kLog[] =
    "# a comment line\n"
    "(100.000000) net1 123#DEADBEEF\n"
    "\n"
    "(100.000100) net2 456#01\n"
    "# (100.000150) net1 ev:5#ABCD\n"
    "(100.000200) net1 12345678#00.11.22\n"
    "(100.000300) can0 7FF# R\n";

TEST_F(ReplayTest, FastReplayReproducesEveryFrameInOrder) {
    const auto log = dir_.write("in.log", kLog);
    auto r = tool({"replay", "1", log, "--fast"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("4 of 4 frames replayed"), std::string::npos) << r.out;
    auto frames = framesReceived();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(decode(frames[0]), (SentFrame{0x123, 4, {0xDE, 0xAD, 0xBE, 0xEF}}));
    EXPECT_EQ(decode(frames[1]), (SentFrame{0x456, 1, {0x01}}));
    EXPECT_EQ(decode(frames[2]), (SentFrame{0x32345678, 3, {0x00, 0x11, 0x22}}));
    EXPECT_EQ(decode(frames[3]), (SentFrame{0x7FF, 0, {}}));
}

TEST_F(ReplayTest, IfaceSelectsLines) {
    const auto log = dir_.write("in.log", kLog);
    auto r = tool({"replay", "1", log, "--fast", "--iface", "net2"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto frames = framesReceived();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(decode(frames[0]), (SentFrame{0x456, 1, {0x01}}));
}

TEST_F(ReplayTest, KeepsRelativeTiming) {
    const auto log = dir_.write("timed.log",
                                "(5.000000) net1 001#01\n"
                                "(5.150000) net1 002#02\n"
                                "(5.300000) net1 003#03\n");
    auto r = tool({"replay", "1", log});
    ASSERT_EQ(r.code, 0) << r.err;
    auto frames = framesReceived();
    ASSERT_EQ(frames.size(), 3u);
    // Never early; late by at most a generous scheduling margin.
    const auto gap1 = frames[1].when - frames[0].when;
    const auto gap2 = frames[2].when - frames[0].when;
    EXPECT_GE(gap1, 145ms);
    EXPECT_GE(gap2, 295ms);
    EXPECT_LT(gap2, 2000ms);
}

TEST_F(ReplayTest, MalformedLineIsAUsageErrorAndSendsNothing) {
    struct Case {
        const char *line;
        const char *message;
    } cases[] = {
        {"(1.5) net1 123#00", "six decimals"},
        {"(1.000000)net1 123#00", "after the time stamp"},
        {"(1.000000) net1", "after the time stamp"},
        {"(1.000000 net1 123#00", "missing ')'"},
        {"(1.000000) net1 800#00", "out of range"},
        {"(1.000000) net1 123#123", "bad hex"},
    };
    for (const auto &c : cases) {
        const auto log = dir_.write("bad.log", std::string("(0.000000) net1 100#00\n") + c.line + "\n");
        auto r = tool({"replay", "1", log});
        EXPECT_EQ(r.code, 2) << c.line;
        EXPECT_NE(r.err.find("bad.log:2: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.line << ": " << r.err;
    }
    EXPECT_EQ(gw().counters().accepted, 0u);
}

TEST_F(ReplayTest, MissingFileFails) {
    auto r = tool({"replay", "1", dir_.file("nope.log")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot read"), std::string::npos) << r.err;
}

// dump -L on one net, replay of that file on another: the second gateway
// receives what the first one delivered.
TEST_F(ReplayTest, DumpLogReplaysToTheSameFrames) {
    gwsim::Gateway second;
    ASSERT_TRUE(second.start());
    config_ = dir_.write("two.conf", configText({gw().port(), second.port()}));

    Child d(toolArgv({"dump", "1", "all11", "all29", "-L", "-n", "3"}));
    ASSERT_TRUE(d.waitForErr("receiving")) << d.err();
    ASSERT_EQ(gw().inject(simFrame(0x120, {1, 2, 3})), 1u);
    ASSERT_EQ(gw().inject(simFrame(gwsim::kExtFlag | 0x0ABCDEF, {9, 8, 7, 6, 5, 4, 3, 2})), 1u);
    ASSERT_EQ(gw().inject(simFrame(0x000, {})), 1u);
    ASSERT_EQ(d.wait(), 0) << d.err();
    const auto log = dir_.write("dump.log", d.out());

    auto r = tool({"replay", "2", log});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<SentFrame> got;
    for (auto &m : second.messages())
        if (m.isFrame) got.push_back(decode(m));
    EXPECT_EQ(got, (std::vector<SentFrame>{{0x120, 3, {1, 2, 3}},
                                           {0x20ABCDEF, 8, {9, 8, 7, 6, 5, 4, 3, 2}},
                                           {0x000, 0, {}}}));
}

}  // namespace
