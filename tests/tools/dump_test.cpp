// vexocan dump as a process against a simulated gateway: the plain and the
// log format for 11-bit, 29-bit and event messages, markers, time stamps,
// Ctrl-C, bad selections, and a log accepted by the distribution's log2asc.
#include <regex>
#include <time.h>

#include "support/plugin_env.h"
#include "tools/tool_process.h"

using namespace vexo::tooltest;

namespace {

uint64_t wallMicrosNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

// The time stamps of log lines, in microseconds.
std::vector<uint64_t> logTimes(const std::string &log) {
    std::vector<uint64_t> out;
    std::regex stamp(R"(^\((\d+)\.(\d{6})\) .*)");
    for (const auto &line : splitLines(log)) {
        std::smatch m;
        if (std::regex_match(line, m, stamp))
            out.push_back(std::stoull(m[1].str()) * 1000000 + std::stoull(m[2].str()));
    }
    return out;
}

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
    // The gateway's connections once the dump is receiving. A slow open has
    // the tool try a connection of its own to learn why (it is closed at
    // once); wait until the gateway has seen it go.
    std::vector<uint64_t> dumpConnections() {
        vexo::test::eventually([&] { return gw().connections().size() == 1; }, 5000ms);
        return gw().connections();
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

// Log times are the host's wall clock when the first frame was read, not the
// gateway's uptime (which log2asc would date 1970).
TEST_F(DumpTest, LogTimesAreHostWallClock) {
    const uint64_t before = wallMicrosNow();
    auto d = startDump({"1", "-L", "-n", "2"});
    ASSERT_EQ(gw().inject(simFrame(0x001, {1})), 1u);
    ASSERT_EQ(gw().inject(simFrame(0x002, {2})), 1u);
    ASSERT_EQ(d->wait(), 0) << d->err();
    const uint64_t after = wallMicrosNow();
    auto times = logTimes(d->out());
    ASSERT_EQ(times.size(), 2u) << d->out();
    EXPECT_GE(times[0], before);
    EXPECT_LE(times[0], after);
    EXPECT_GE(times[1], times[0]);
    EXPECT_LE(times[1], after + 1000000);  // gateway spacing, within the drift bound
}

// A gateway that restarts starts its stamps from 0 again: the log's time
// goes on forwards, on the host clock, and stderr says why.
TEST_F(DumpTest, GatewayRestartKeepsTimeMonotonic) {
    auto d = startDump({"1", "-L", "-n", "2"});
    // The first gateway's clock well ahead of where the next one will start.
    ASSERT_TRUE(vexo::test::eventually([&] { return gw().nowMicros() >= 1'000'000; }, 10000ms));
    ASSERT_EQ(gw().inject(simFrame(0x001, {1})), 1u);
    const uint64_t firstStamp = gw().nowMicros();
    ASSERT_TRUE(d->waitForOutLines(1)) << d->err();
    const uint16_t port = gw().port();
    gw().stop();
    gwsim::Config cfg;
    cfg.port = port;
    startGateway(cfg);
    ASSERT_TRUE(vexo::test::eventually(
        [&] {
            auto conns = gw().connections();
            if (conns.size() != 1) return false;
            auto state = gw().connection(conns[0]);
            const auto c = gw().counters();
            return state && state->enabled.size() == 2049 && c.replies == c.commands;
        },
        10000ms));
    ASSERT_LT(gw().nowMicros(), firstStamp) << "the new gateway's clock must start behind the old one";
    ASSERT_EQ(gw().inject(simFrame(0x002, {2})), 1u);
    ASSERT_EQ(d->wait(), 0) << d->err();
    auto times = logTimes(d->out());
    ASSERT_EQ(times.size(), 2u) << d->out();
    EXPECT_GE(times[1], times[0]);
    EXPECT_NE(d->err().find("the gateway's clock went back"), std::string::npos) << d->err();
}

TEST_F(DumpTest, TimeAndLogOptionsThatContradictAreUsageErrors) {
    for (std::vector<std::string> args : {std::vector<std::string>{"-L", "-t", "d"},
                                          {"-L", "-t", "z"},
                                          {"-L", "-t", "A"},
                                          {"-f", "x.log", "-t", "d"},
                                          {"--events"},
                                          {"-L", "--json"},
                                          {"-L", "-x"},
                                          {"-t", "x"}}) {
        args.insert(args.begin(), {"dump", "1"});
        auto r = tool(args);
        EXPECT_EQ(r.code, 2) << args[2] << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(gw().counters().accepted, 0u);
}

// -l writes candump -l's file in the current folder; a signal flushes and
// closes it. Nothing goes to standard output.
TEST_F(DumpTest, LogFileIsNamedAsCandumpsAndCompleteAfterASignal) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        TempDir cwd;
        Child d({"/bin/sh", "-c", "cd '" + cwd.path() + "' && exec '" + vexocanPath() +
                                      "' dump 1 -l --config '" + config() + "'"});
        ASSERT_TRUE(d.waitForErr("receiving")) << d.err();
        EXPECT_NE(d.err().find("logging to vexocan-"), std::string::npos) << d.err();
        ASSERT_EQ(gw().inject(simFrame(0x010, {1})), 1u);
        ASSERT_EQ(gw().inject(simFrame(0x011, {2})), 1u);
        std::string path;
        auto contents = [&] {
            for (auto &e : std::filesystem::directory_iterator(cwd.path())) path = e.path().string();
            std::ifstream in(path);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        ASSERT_TRUE(vexo::test::eventually([&] { return splitLines(contents()).size() == 2; }, 10000ms));
        d.signal(sig);
        ASSERT_EQ(d.wait(), 0) << d.err();
        EXPECT_TRUE(std::regex_match(std::filesystem::path(path).filename().string(),
                                     std::regex(R"(vexocan-\d{4}-\d\d-\d\d_\d{6}\.log)")))
            << path;
        auto lines = splitLines(contents());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\(\d{10}\.\d{6}\) net1 011#02)"))) << lines[1];
        EXPECT_EQ(d.out(), "");
    }
}

// The generated name is created exclusively: a log of another run (the same
// second) is never overwritten.
TEST_F(DumpTest, LogFileNeverReplacesAnExistingOne) {
    TempDir cwd;
    // Every name the dump can choose within the next minute exists already.
    const time_t now = time(nullptr);
    for (time_t t = now - 1; t < now + 60; ++t) {
        tm local{};
        localtime_r(&t, &local);
        char name[64];
        strftime(name, sizeof name, "vexocan-%Y-%m-%d_%H%M%S.log", &local);
        cwd.write(name, "someone else's log\n");
    }
    auto r = run({"/bin/sh", "-c", "cd '" + cwd.path() + "' && exec '" + vexocanPath() +
                                       "' dump 1 -l --config '" + config() + "'"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(": File exists"), std::string::npos) << r.err;
    for (auto &e : std::filesystem::directory_iterator(cwd.path())) {
        std::ifstream in(e.path());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's log\n") << e.path();
    }
    EXPECT_EQ(gw().counters().accepted, 0u);
}

TEST_F(DumpTest, LogFileThatCannotBeCreatedFailsBeforeConnecting) {
    auto r = tool({"dump", "1", "-f", dir_.file("no/such/dir/x.log")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot create " + dir_.file("no/such/dir/x.log") + ": No such file or directory"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(gw().counters().accepted, 0u);
}

// The simulator's generator takes events in the form the dump writes them.
TEST(DumpEvents, SimulatorGeneratesEventsWrittenAsDumpWritesThem) {
    Child sim({vexocanPath(), "gwsim", "--port", "0", "--gen", "ev:5:2:2000"});
    ASSERT_TRUE(sim.waitFor([&] { return sim.out().find('\n') != std::string::npos; }, 10s)) << sim.err();
    std::smatch m;
    const std::string first = sim.out();
    ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) << first;
    TempDir dir;
    const auto cfg = dir.write("sim.conf", configText({uint16_t(std::stoi(m[1].str()))}));
    auto r = vexocan({"dump", "1", "ev:5", "-L", "--events", "-n", "2", "--config", cfg});
    ASSERT_EQ(r.code, 0) << r.err;
    auto lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    for (const auto &l : lines)
        EXPECT_TRUE(std::regex_match(l, std::regex(R"(\(\d{10}\.\d{6}\) net1\.ev 005#[0-9A-F]{4})"))) << l;
    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait(), 0) << sim.err();
}

// With -x, candump's column: TX for a local echo, RX for the rest.
TEST_F(DumpTest, LengthFlagsShowAsEchoAndFlagMarkers) {
    struct Case {
        bool extra;
        std::vector<std::string> lines;
    } cases[] = {
        {false, {"  net1  100   [1]  01   echo", "  net1  10F   [1]  02   flag"}},
        {true, {"  net1  TX - -  100   [1]  01   echo", "  net1  RX - -  10F   [1]  02   flag"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"1", "100-10F", "-n", "2"};
        if (c.extra) args.push_back("-x");
        auto d = startDump(args);
        ASSERT_EQ(gw().inject(simFrame(0x100, {0x01}, 0, 0x20)), 1u);
        ASSERT_EQ(gw().inject(simFrame(0x10F, {0x02}, 0, 0x10)), 1u);
        ASSERT_EQ(d->wait(), 0) << d->err();
        EXPECT_EQ(splitLines(d->out()), c.lines);
        ASSERT_TRUE(gw().waitConnectionCount(0, 5000ms));
    }
}

TEST_F(DumpTest, OnlySelectedIdentifiersArrive) {
    auto d = startDump({"1", "200-2FF", "-n", "1"});
    // Enabled on the gateway: exactly 0x200..0x2FF.
    auto conns = dumpConnections();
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

// candump's filters: the gateway enables the smallest cover, the dump shows
// only what matches.
struct FilterCase {
    std::vector<std::string> filters;
    size_t enabled11;  // 11-bit identifiers enabled on the gateway
    bool all29;        // the 29-bit group enabled
    std::vector<std::string> shown;
};
class DumpFilterTest : public DumpTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(DumpFilterTest, ShowsOnlyMatchingFrames) {
    const auto &c = GetParam();
    // A first filter with a comma is candump's NET,FILTER form.
    std::vector<std::string> args{"1"};
    if (!c.filters.empty() && c.filters[0].find(',') != std::string::npos) args.clear();
    args.insert(args.end(), c.filters.begin(), c.filters.end());
    // The last injected frame, 7FF, ends every case: the marker after it.
    args.insert(args.end(), {"-n", std::to_string(c.shown.size())});
    auto d = startDump(args);
    auto conns = dumpConnections();
    ASSERT_EQ(conns.size(), 1u);
    auto state = gw().connection(conns[0]);
    ASSERT_TRUE(state);
    size_t std11 = 0;
    bool ext = false;
    for (uint32_t id : state->enabled) {
        if (id <= 0x7FF) ++std11;
        if (id == gwsim::kExtFlag) ext = true;
    }
    EXPECT_EQ(std11, c.enabled11);
    EXPECT_EQ(ext, c.all29);
    for (uint32_t id : {0x123u, 0x124u, gwsim::kExtFlag | 0x123u, gwsim::kExtFlag | 0x12345678u,
                        gwsim::kExtFlag | 0x18FEF100u, 0x7FFu})
        gw().inject(simFrame(id, {}));
    ASSERT_EQ(d->wait(), 0) << d->err();
    std::vector<std::string> got;
    for (const auto &line : splitLines(d->out())) got.push_back(line.substr(0, line.find("   [")));
    EXPECT_EQ(got, c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Filters, DumpFilterTest,
    ::testing::Values(
        // The default: every 11-bit and every 29-bit identifier.
        FilterCase{{}, 2048, true,
                   {"  net1  123", "  net1  124", "  net1  00000123", "  net1  12345678",
                    "  net1  18FEF100", "  net1  7FF"}},
        // A mask without the 29-bit flag matches both classes, as in candump.
        FilterCase{{"123:7FF", "7FF:7FF"}, 2, true, {"  net1  123", "  net1  00000123", "  net1  7FF"}},
        FilterCase{{"123:C00007FF", "7FF"}, 2, false, {"  net1  123", "  net1  7FF"}},
        FilterCase{{"12345678:DFFFFFFF", "7FF"}, 1, true, {"  net1  12345678", "  net1  7FF"}},
        // One 29-bit identifier shows that one, not every 29-bit frame.
        FilterCase{{"12345678", "7FF"}, 1, true, {"  net1  12345678", "  net1  7FF"}},
        FilterCase{{"18FEF100:1FFFFF00", "7FF"}, 1, true, {"  net1  18FEF100", "  net1  7FF"}},
        FilterCase{{"123~7FF"}, 2047, true,
                   {"  net1  124", "  net1  12345678", "  net1  18FEF100", "  net1  7FF"}},
        FilterCase{{"net1,120-124"}, 5, false, {"  net1  123", "  net1  124"}},
        FilterCase{{"all11"}, 2048, false, {"  net1  123", "  net1  124", "  net1  7FF"}}),
    [](const auto &info) { return "Case" + std::to_string(info.index); });

TEST_F(DumpTest, BadFiltersAreUsageErrors) {
    for (const char *f : {"123:", ":7FF", "123:7FFG", "123456789:7FF", "#FFFFFFFF", "123~"}) {
        auto r = tool({"dump", "1", f});
        EXPECT_EQ(r.code, 2) << f << ": " << r.err;
    }
    EXPECT_EQ(gw().counters().accepted, 0u);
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
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\(.+\)  net1  002   \[1\]  02)"))) << lines[1];
}

INSTANTIATE_TEST_SUITE_P(Modes, DumpTimeTest,
                         ::testing::Values(TimeCase{"a", R"(\(\d{10}\.\d{6}\)  net1  001   \[1\]  01)"},
                                           TimeCase{"A", R"(\(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\)  net1  001   \[1\]  01)"},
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

// A log written by dump goes through log2asc of the distribution's CAN
// utilities and gives the same frames back, under one header with today's
// date; event lines of --events are skipped (their interface is not asked for).
TEST_F(DumpTest, LogIsAcceptedByLog2asc) {
    const std::string log2asc = "/usr/bin/log2asc";
    if (access(log2asc.c_str(), X_OK) != 0) GTEST_SKIP() << "log2asc missing: install can-utils (scripts/setup.sh)";
    auto d = startDump({"1", "all11", "all29", "ev:5", "-L", "--events", "-n", "4"});
    injectStory();
    ASSERT_EQ(d->wait(), 0) << d->err();
    const std::string logFile = dir_.write("dump.log", d->out());

    auto r = run({log2asc, "-I", logFile, "net1"});
    ASSERT_EQ(r.code, 0) << r.err;
    // "   0.000000 1  123             Rx   d 4 DE AD BE EF"; 29-bit ids end in 'x'.
    std::regex frame(R"(^\s*\d+\.\d+ 1\s+([0-9A-F]+)(x?)\s+Rx\s+d (\d)((?: [0-9A-F]{2})*)\s*$)");
    std::vector<std::string> got;
    size_t dates = 0;
    for (const auto &line : splitLines(r.out)) {
        std::smatch m;
        if (std::regex_match(line, m, frame))
            got.push_back(m[1].str() + (m[2].length() ? " ext" : "") + " [" + m[3].str() + "]" + m[4].str());
        if (line.rfind("date ", 0) == 0) {
            ++dates;
            EXPECT_EQ(line.find("1970"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"123 [4] DE AD BE EF", "12345678 ext [3] 00 11 22", "7FF [0]"}))
        << r.out;
    EXPECT_EQ(dates, 1u) << r.out;
}

// python-can's log reader (Debian's python3-can) reads the whole log, the
// event lines of --events included.
TEST_F(DumpTest, LogIsReadByPythonCan) {
    const std::string python = "/usr/bin/python3";
    auto probe = run({python, "-c", "import can"});
    if (probe.code != 0) GTEST_SKIP() << "python3-can missing: install it (scripts/setup.sh): " << probe.err;
    auto d = startDump({"1", "all11", "all29", "ev:5", "-L", "--events", "-n", "4"});
    injectStory();
    ASSERT_EQ(d->wait(), 0) << d->err();
    const std::string logFile = dir_.write("dump.log", d->out());
    const uint64_t now = wallMicrosNow();

    auto r = run({python, "-c",
                  "import can, sys\n"
                  "for m in can.LogReader(sys.argv[1]):\n"
                  "    print(m.channel, '%X' % m.arbitration_id, int(m.is_extended_id), m.dlc,\n"
                  "          m.data.hex().upper(), int(m.timestamp))\n",
                  logFile});
    ASSERT_EQ(r.code, 0) << r.err;
    auto lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    const char *want[] = {"net1 123 0 4 DEADBEEF", "net1 12345678 1 3 001122", "net1.ev 5 0 2 ABCD",
                          "net1 7FF 0 0 "};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].rfind(want[i], 0), 0u) << lines[i];
        // Seconds since the epoch, not since the gateway started.
        const uint64_t secs = std::stoull(lines[i].substr(lines[i].rfind(' ') + 1));
        EXPECT_LE(secs, now / 1000000);
        EXPECT_GE(secs + 60, now / 1000000);
    }
}

}  // namespace
