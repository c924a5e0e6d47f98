// vexocan dump as a process against a simulated gateway: the plain and the
// log format for 11-bit, 29-bit and event messages, markers, time stamps,
// Ctrl-C, bad selections, and a log accepted by the distribution's log2asc.
#include <regex>

#include "support/plugin_env.h"
#include "tools/tool_process.h"

using namespace vexo::tooltest;

namespace {

class DumpTest : public ToolTest {
  protected:
    // Starts dump with args and waits until it says it is receiving: by then
    // every identifier is enabled on the gateway.
    std::unique_ptr<Child> startDump(std::vector<std::string> args) {
        args.insert(args.begin(), "dump");
        auto c = std::make_unique<Child>(toolArgv(args));
        EXPECT_TRUE(c->waitForErr("receiving")) << c->err();
        return c;
    }
    // The frames of the standard story: 11-bit, 29-bit, event 5, a frame
    // with a lost count.
    void injectStory() {
        ASSERT_EQ(gw().inject(simFrame(0x123, {0xDE, 0xAD, 0xBE, 0xEF})), 1u);
        ASSERT_EQ(gw().inject(simFrame(gwsim::kExtFlag | 0x12345678, {0x00, 0x11, 0x22})), 1u);
        ASSERT_EQ(gw().injectEvent(5, 2, {0xAB, 0xCD}), 1u);
        ASSERT_EQ(gw().inject(simFrame(0x7FF, {}, 3)), 1u);
    }
};

TEST_F(DumpTest, PlainLinesFor11Bit29BitEventsAndLostCounts) {
    auto d = startDump({"1", "all11", "all29", "ev:5", "-n", "4"});
    injectStory();
    ASSERT_EQ(d->wait(), 0) << d->err();
    EXPECT_EQ(splitLines(d->out()), (std::vector<std::string>{
                                        "  net1  123   [4]  DE AD BE EF",
                                        "  net1  12345678   [3]  00 11 22",
                                        "  net1  ev:5   [2]  AB CD   event",
                                        "  net1  7FF   [0]   lost=3",
                                    }));
    EXPECT_NE(d->err().find("4 messages (events: 1, echoes: 0), lost: 3"), std::string::npos) << d->err();
}

// A log holds CAN frames only, unless --events asks for events as frames
// of netN.ev; the summary still counts every message.
TEST_F(DumpTest, LogLinesUseTheCompactFormatAndEventsOnlyOnRequest) {
    struct Case {
        std::vector<std::string> extra;
        std::vector<const char *> expected;
    } cases[] = {
        {{},
         {R"(\(\d{10}\.\d{6}\) net1 123#DEADBEEF)", R"(\(\d{10}\.\d{6}\) net1 12345678#001122)",
          R"(\(\d{10}\.\d{6}\) net1 7FF#)"}},
        {{"--events"},
         {R"(\(\d{10}\.\d{6}\) net1 123#DEADBEEF)", R"(\(\d{10}\.\d{6}\) net1 12345678#001122)",
          R"(\(\d{10}\.\d{6}\) net1\.ev 005#ABCD)", R"(\(\d{10}\.\d{6}\) net1 7FF#)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.extra.empty() ? "frames only" : "with events");
        std::vector<std::string> args{"1", "all11", "all29", "ev:5", "-L", "-n", "4"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto d = startDump(args);
        injectStory();
        ASSERT_EQ(d->wait(), 0) << d->err();
        auto lines = splitLines(d->out());
        ASSERT_EQ(lines.size(), c.expected.size()) << d->out();
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.expected[i]))) << lines[i];
        EXPECT_NE(d->err().find("4 messages (events: 1"), std::string::npos) << d->err();
    }
}

TEST_F(DumpTest, LengthFlagsShowAsEchoAndFlagMarkers) {
    auto d = startDump({"1", "100-10F", "-n", "2"});
    ASSERT_EQ(gw().inject(simFrame(0x100, {0x01}, 0, 0x20)), 1u);
    ASSERT_EQ(gw().inject(simFrame(0x10F, {0x02}, 0, 0x10)), 1u);
    ASSERT_EQ(d->wait(), 0) << d->err();
    EXPECT_EQ(splitLines(d->out()), (std::vector<std::string>{
                                        "  net1  100   [1]  01   echo",
                                        "  net1  10F   [1]  02   flag",
                                    }));
}

TEST_F(DumpTest, OnlySelectedIdentifiersArrive) {
    auto d = startDump({"1", "200-2FF", "-n", "1"});
    // Enabled on the gateway: exactly 0x200..0x2FF.
    auto conns = gw().connections();
    ASSERT_EQ(conns.size(), 1u);
    auto state = gw().connection(conns[0]);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->enabled.size(), 256u);
    EXPECT_EQ(state->enabled.front(), 0x200u);
    EXPECT_EQ(state->enabled.back(), 0x2FFu);
    EXPECT_EQ(gw().inject(simFrame(0x1FF, {1})), 0u);  // not forwarded by the gateway
    ASSERT_EQ(gw().inject(simFrame(0x2FF, {2})), 1u);
    ASSERT_EQ(d->wait(), 0) << d->err();
    EXPECT_EQ(splitLines(d->out()), std::vector<std::string>{"  net1  2FF   [1]  02"});
}

struct TimeCase {
    const char *mode;
    const char *pattern;  // of the first line
};
class DumpTimeTest : public DumpTest, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(DumpTimeTest, TimeStampColumn) {
    auto d = startDump({"1", "-t", GetParam().mode, "-n", "2"});
    ASSERT_EQ(gw().inject(simFrame(0x001, {1})), 1u);
    ASSERT_EQ(gw().inject(simFrame(0x002, {2})), 1u);
    ASSERT_EQ(d->wait(), 0) << d->err();
    auto lines = splitLines(d->out());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(GetParam().pattern))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\(\d+\.\d{6}\)  net1  002   \[1\]  02)"))) << lines[1];
}

INSTANTIATE_TEST_SUITE_P(Modes, DumpTimeTest,
                         ::testing::Values(TimeCase{"a", R"(\(\d+\.\d{6}\)  net1  001   \[1\]  01)"},
                                           TimeCase{"z", R"(\(000\.000000\)  net1  001   \[1\]  01)"},
                                           TimeCase{"d", R"(\(000\.000000\)  net1  001   \[1\]  01)"}),
                         [](const auto &info) { return std::string(info.param.mode); });

TEST_F(DumpTest, CtrlCStopsCleanlyWithASummary) {
    auto d = startDump({"1"});
    ASSERT_EQ(gw().inject(simFrame(0x010, {1})), 1u);
    ASSERT_EQ(gw().inject(simFrame(0x011, {2})), 1u);
    ASSERT_TRUE(d->waitForOutLines(2)) << d->out();
    d->signal(SIGINT);
    ASSERT_EQ(d->wait(), 0) << d->err();
    EXPECT_NE(d->err().find("2 messages"), std::string::npos) << d->err();
    EXPECT_TRUE(gw().waitConnectionCount(0, 5000ms));  // the handle was closed
}

TEST_F(DumpTest, GoesOnAcrossAReconnection) {
    auto d = startDump({"1", "010-011", "-n", "2"});
    ASSERT_EQ(gw().inject(simFrame(0x010, {1})), 1u);
    ASSERT_TRUE(d->waitForOutLines(1)) << d->out();
    const auto before = gw().connections();
    gw().closeAll();
    ASSERT_TRUE(gw().waitAccepted(2, 10000ms));
    // The plug-in announces the dump's identifiers again on the new
    // connection. Frames that arrive during that handshake reach no handle,
    // so inject only once the last enable is answered.
    ASSERT_TRUE(vexo::test::eventually(
        [&] {
            auto conns = gw().connections();
            if (conns.size() != 1 || conns == before) return false;
            auto state = gw().connection(conns[0]);
            const auto c = gw().counters();
            return state && state->enabled == std::vector<uint32_t>{0x010, 0x011} &&
                   c.replies == c.commands;
        },
        10000ms));
    ASSERT_EQ(gw().inject(simFrame(0x011, {2})), 1u);
    ASSERT_EQ(d->wait(), 0) << d->err();
    EXPECT_EQ(splitLines(d->out()),
              (std::vector<std::string>{"  net1  010   [1]  01", "  net1  011   [1]  02"}));
}

TEST_F(DumpTest, BadSelectionIsAUsageErrorAndConnectsNowhere) {
    for (const char *sel : {"800", "1FF-100", "ev:256", "12", "100-12345678", "xyz"}) {
        auto r = tool({"dump", "1", sel});
        EXPECT_EQ(r.code, 2) << sel << ": " << r.err;
        EXPECT_NE(r.err.find("vexocan dump: "), std::string::npos) << r.err;
    }
    EXPECT_EQ(gw().counters().accepted, 0u);
}

// A refusing gateway is named as such, well before the connect time-out
// (60 s here, so a run that waited for it would hit the test's deadline).
TEST_F(DumpTest, RefusingGatewayIsReportedAtOnce) {
    gwsim::Faults f;
    f.refuseConnections = true;
    gw().setFaults(f);
    dir_.write("down.conf", configText({gw().port()}, 60000));
    auto r = vexocan({"dump", "1", "--config", dir_.file("down.conf")}, {}, 20s);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("vexocan dump: cannot open net 1: connection refused by 127.0.0.1:" +
                         std::to_string(gw().port())),
              std::string::npos)
        << r.err;
}

// A log written by dump goes through log2asc of the distribution's CAN
// utilities and gives the same frames back.
TEST_F(DumpTest, LogIsAcceptedByLog2asc) {
    const std::string log2asc = "/usr/bin/log2asc";
    ASSERT_EQ(access(log2asc.c_str(), X_OK), 0) << "log2asc missing: install can-utils (scripts/setup.sh)";
    auto d = startDump({"1", "all11", "all29", "ev:5", "-L", "-n", "4"});
    injectStory();
    ASSERT_EQ(d->wait(), 0) << d->err();
    const std::string logFile = dir_.write("dump.log", d->out());

    auto r = run({log2asc, "-I", logFile, "net1"});
    ASSERT_EQ(r.code, 0) << r.err;
    // "   0.000000 1  123             Rx   d 4 DE AD BE EF"; 29-bit ids end in 'x'.
    std::regex frame(R"(^\s*\d+\.\d+ 1\s+([0-9A-F]+)(x?)\s+Rx\s+d (\d)((?: [0-9A-F]{2})*)\s*$)");
    std::vector<std::string> got;
    for (const auto &line : splitLines(r.out)) {
        std::smatch m;
        if (std::regex_match(line, m, frame))
            got.push_back(m[1].str() + (m[2].length() ? " ext" : "") + " [" + m[3].str() + "]" + m[4].str());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"123 [4] DE AD BE EF", "12345678 ext [3] 00 11 22", "7FF [0]"}))
        << r.out;
}

}  // namespace
