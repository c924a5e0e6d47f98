// vexocan replay as a process: the frames of a log file reach the gateway in
// order with their relative timing, and a log written by dump replays to
// the same frames.
#include "tools/tool_process.h"

using namespace vexo::tooltest;

namespace {

// Adds nothing to ToolTest but a suite name and a base for ReplayMapping below.
class ReplayTest : public ToolTest {};

// Four of the seven lines are frames; the comments, one of them a commented-out event, and the
// blank line are passed over. In the last line the R stands apart from the frame, so it is a data
// frame without data, whereas `7FF#R` would be a remote frame.
const char kLog[] =
    "# a comment line\n"
    "(100.000000) net1 123#DEADBEEF\n"
    "\n"
    "(100.000100) net2 456#01\n"
    "# (100.000150) net1 ev:5#ABCD\n"
    "(100.000200) net1 12345678#00.11.22\n"
    "(100.000300) can0 7FF# R\n";

// With a single NET given, every frame goes to it whatever interface its line names, so the net2
// and can0 lines arrive here too.
TEST_F(ReplayTest, FastReplayReproducesEveryFrameInOrder) {
    const auto log = dir_.write("in.log", kLog);
    auto r = tool({"replay", "1", log, "--fast"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("4 of 4 frames replayed"), std::string::npos) << r.out;
    auto frames = framesReceived();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(decode(frames[0]), (SentFrame{0x123, 4, {0xDE, 0xAD, 0xBE, 0xEF}}));
    EXPECT_EQ(decode(frames[1]), (SentFrame{0x456, 1, {0x01}}));
    // Eight hex digits mean an extended identifier, which the decoded id marks with 0x20000000:
    // 0x12345678 becomes 0x32345678. The dots between the data bytes are only separators.
    EXPECT_EQ(decode(frames[2]), (SentFrame{0x32345678, 3, {0x00, 0x11, 0x22}}));
    EXPECT_EQ(decode(frames[3]), (SentFrame{0x7FF, 0, {}}));
}

TEST_F(ReplayTest, IfaceSelectsLines) {
    const auto log = dir_.write("in.log", kLog);
    // `--iface` picks lines by the interface in the log, while the 1 still says where they are
    // sent: the net2 frame goes out on net 1.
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
    // Both gaps count from the first frame, where the log has 150 ms and 300 ms. The lower bounds
    // lie 5 ms below that, so a first frame that arrives slightly late does not fail the test.
    const auto gap2 = frames[2].when - frames[0].when;
    EXPECT_GE(gap1, 145ms);
    EXPECT_GE(gap2, 295ms);
    EXPECT_LT(gap2, 2000ms);
}

TEST_F(ReplayTest, MalformedLineIsAUsageErrorAndSendsNothing) {
    // The first five lines break the time stamp or what follows it, the sixth lacks the closing
    // bracket, and the last two have a sound frame layout with a bad value: 800 is above the
    // 11-bit maximum 7FF, and three hex digits do not make whole bytes.
    struct Case {
        const char *line;
        const char *message;
    } cases[] = {
        {"(1.1234567) net1 123#00", "one to six decimals"},
        {"(.5) net1 123#00", "one to six decimals"},
        {"(1.) net1 123#00", "one to six decimals"},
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
    // The gateway lives for the whole test, so this one check covers all the runs above.
    EXPECT_EQ(gw().counters().accepted, 0u);
}

// What cannot be replayed exits 1 with the system's reason, before any
// connection.
TEST_F(ReplayTest, InputThatGivesNothingFails) {
    const auto empty = dir_.write("empty.log", "# only a comment\n\n");
    const auto other = dir_.write("other.log", "(1.000000) can7 123#01\n");
    // The arguments are shell text and not a list because one case needs a redirection.
    struct Case {
        std::string shell;  // the arguments, as a shell line
        const char *message;
    } cases[] = {
        {"replay 1 '" + dir_.file("nope.log") + "'", ": No such file or directory"},
        {"replay 1 '" + dir_.path() + "'", ": Is a directory"},
        {"replay 1 '" + empty + "'", "nothing to replay"},
        {"replay 1 - </dev/null", "nothing to replay: no frame in standard input"},
        {"replay 1 '" + other + "' --iface can0", "nothing to replay"},
        {"replay '" + other + "' 1=can0", "for the interfaces asked for"},
    };
    for (const auto &c : cases) {
        // The redirection of the standard input case lands in front of `--config`; the shell takes
        // it out wherever it stands, so the option still reaches the program.
        auto r = run({"/bin/sh", "-c",
                      "exec '" + vexocanPath() + "' " + c.shell + " --config '" + config() + "'"});
        // Exit 1 sets input that cannot be used apart from the exit 2 of a malformed log or
        // command line.
        EXPECT_EQ(r.code, 1) << c.shell << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.shell << ": " << r.err;
    }
    EXPECT_EQ(gw().counters().accepted, 0u);
}

// A log in candump's exact format, written by hand: the frames the gateway
// can send are replayed; remote, error and CAN FD frames and event lines
// are skipped with one warning that counts them, or refuse the log with --strict.
const char kCandumpLog[] =
    "(1766534400.000000) can0 123#DEADBEEF\n"
    "(1766534400.000100) can0 123#R\n"
    "(1766534400.000200) can0 20000004#0004000000000000\n"
    "(1766534400.000300) can0 123##1DEADBEEF\n"
    "(1766534400.000400) can0 12345678#0011 T\n"
    "(1766534400.000500) can0.ev 005#AB\n";

TEST_F(ReplayTest, CandumpLogSkipsWhatTheGatewayCannotSend) {
    const auto log = dir_.write("candump.log", kCandumpLog);
    auto r = tool({"replay", "1", log});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("vexocan replay: skipping 4 lines the gateway cannot send (1 CAN FD frame, "
                         "1 error frame, 1 event, 1 remote frame; the first at " + log + ":2)"),
              std::string::npos)
        << r.err;
    // Skipped lines do not count towards the total, so it reads 2 of 2 and not 2 of 6.
    EXPECT_NE(r.out.find("net1: 2 of 2 frames replayed"), std::string::npos) << r.out;
    auto frames = framesReceived();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(decode(frames[0]), (SentFrame{0x123, 4, {0xDE, 0xAD, 0xBE, 0xEF}}));
    EXPECT_EQ(decode(frames[1]), (SentFrame{0x32345678, 2, {0x00, 0x11}}));
}

TEST_F(ReplayTest, StrictRefusesTheWholeLog) {
    const auto log = dir_.write("candump.log", kCandumpLog);
    auto r = tool({"replay", "1", log, "--strict"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(log + ":2: remote frame"), std::string::npos) << r.err;
    // An error frame is named as one, not as an out-of-range identifier.
    const auto errLog = dir_.write("err.log", "(1.000000) can0 20000004#0004000000000000\n");
    r = tool({"replay", "1", errLog, "--strict"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(errLog + ":1: error frame"), std::string::npos) << r.err;
    EXPECT_EQ(gw().counters().accepted, 0u);
}

TEST_F(ReplayTest, LoopsRunTheLogAgain) {
    const auto log = dir_.write("two.log", "(1.000000) net1 001#01\n(1.000010) net1 002#02\n");
    auto r = tool({"replay", "1", log, "-l", "3"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("6 of 6 frames replayed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 runs"), std::string::npos) << r.out;
    auto frames = framesReceived();
    ASSERT_EQ(frames.size(), 6u);
    // Even positions hold the log's first frame and odd ones its second, which shows that each run
    // finishes before the next begins.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(decode(frames[i]).id, i % 2 ? 0x002u : 0x001u) << i;
}

// An endless loop ends with Ctrl-C, exit 0 as canplayer's, and says how
// far it got.
TEST_F(ReplayTest, InterruptedEndlessLoopEndsWithItsSummary) {
    const auto log = dir_.write("one.log", "(1.000000) net1 001#01\n(1.001000) net1 002#02\n");
    Child c(toolArgv({"replay", "1", log, "-l", "i"}));
    // Ten frames are five runs of the two-line log, so the signal arrives when looping is well
    // under way and not during start-up.
    ASSERT_TRUE(gw().waitFramesReceived(10, 10000ms)) << c.err();
    c.signal(SIGINT);
    EXPECT_EQ(c.wait(), 0) << c.err();
    // The number of frames is left out of the match, since it depends on when the signal arrives.
    EXPECT_NE(c.out().find(" frames (2 per run) replayed from "), std::string::npos) << c.out();
    EXPECT_NE(c.out().find("; interrupted"), std::string::npos) << c.out();
}

// -t ignores the log's time stamps, -g keeps a minimum gap.
TEST_F(ReplayTest, GapWithoutTimeStamps) {
    // Following these time stamps would take 899 s, so the replay can only end soon if they are
    // ignored.
    const auto log = dir_.write("far.log", "(1.000000) net1 001#01\n(500.000000) net1 002#02\n"
                                           "(900.000000) net1 003#03\n");
    auto r = tool({"replay", "1", log, "-t", "-g", "40"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto frames = framesReceived();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_GE(frames[1].when - frames[0].when, 40ms);
    EXPECT_GE(frames[2].when - frames[1].when, 40ms);
}

// canplayer's rule: an assignment WRITE_IF=LOG_IF sends the log's LOG_IF
// frames on WRITE_IF, only assigned interfaces are replayed, and without
// assignments every frame goes to the interface it was logged on. Here
// WRITE_IF is a net: net1 is the first simulator, net2 the second.
struct MappingCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    // Passed to the tool as they stand, after the log file.
    std::vector<std::string> mappings;
    // What each gateway must receive, in order; an empty list means that nothing may arrive there.
    std::vector<SentFrame> net1, net2;
    // Needed for the case without mappings, where a can0 line would end the replay with an error
    // because no configured net has that name.
    bool ownNamesOnly = false;  // the log without its can0 and can1 lines
};

class ReplayMapping : public ReplayTest, public ::testing::WithParamInterface<MappingCase> {};

// Each line has an identifier and a data byte of its own, so a frame sent to the wrong net or out
// of order shows up in the comparison.
const char kTwoNetLog[] =
    "(1.000000) net1 101#01\n"
    "(1.000100) net2 202#02\n"
    "(1.000200) can0 300#03\n"
    "(1.000300) can1 401#04\n"
    "(1.000400) net1 102#05\n";

TEST_P(ReplayMapping, NetEqualsLogInterface) {
    gwsim::Gateway second;
    ASSERT_TRUE(second.start());
    // Must happen before the tool runs, so that it finds both nets; the second port is known only
    // once that gateway has started.
    config_ = dir_.write("two.conf", configText({gw().port(), second.port()}));
    std::string text = kTwoNetLog;
    if (GetParam().ownNamesOnly) {
        std::string kept;
        // The leading space ties the match to the interface column. Of the five lines, 101, 202
        // and 102 remain.
        for (const auto &l : splitLines(text))
            if (l.find(" can") == std::string::npos) kept += l + "\n";
        text = kept;
    }
    const auto log = dir_.write("two.log", text);
    std::vector<std::string> args = {"replay", log, "-t"};
    args.insert(args.end(), GetParam().mappings.begin(), GetParam().mappings.end());
    auto r = tool(args);
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<SentFrame> got1, got2;
    for (auto &m : framesReceived()) got1.push_back(decode(m));
    // The second gateway's messages are not all frames, so the others are filtered out here;
    // `framesReceived()` covers only the fixture's own gateway.
    for (auto &m : second.messages())
        if (m.isFrame) got2.push_back(decode(m));
    EXPECT_EQ(got1, GetParam().net1);
    EXPECT_EQ(got2, GetParam().net2);
}

// The frames of kTwoNetLog as decoded, each named after its identifier.
const SentFrame k101{0x101, 1, {0x01}}, k202{0x202, 1, {0x02}}, k300{0x300, 1, {0x03}},
    k401{0x401, 1, {0x04}}, k102{0x102, 1, {0x05}};

// In `crossed`, `net1=net2` sends the log's net2 frame to net1 and the other pair sends 101 and
// 102 to net2, so neither mapping may be applied to the result of the other. In
// `one_net_two_interfaces` the frames of both interfaces keep the log's order on the shared net.
INSTANTIATE_TEST_SUITE_P(
    Canplayer, ReplayMapping,
    ::testing::Values(
        MappingCase{"none_by_own_names", {}, {k101, k102}, {k202}, true},
        MappingCase{"net2_takes_net1", {"net2=net1"}, {}, {k101, k102}},
        MappingCase{"net1_takes_can0", {"net1=can0"}, {k300}, {}},
        MappingCase{"numbers_for_nets", {"2=can0"}, {}, {k300}},
        MappingCase{"two_pairs", {"net1=can0", "net2=can1"}, {k300}, {k401}},
        MappingCase{"crossed", {"net1=net2", "net2=net1"}, {k202}, {k101, k102}},
        MappingCase{"one_net_two_interfaces", {"net1=can0", "net1=can1"}, {k300, k401}, {}}),
    [](const auto &i) { return std::string(i.param.name); });

// Without mappings a log interface that is no configured net is named,
// with the mapping that would replay it.
TEST_F(ReplayTest, UnmappedForeignInterfaceIsNamed) {
    const auto log = dir_.write("can.log", "(1.000000) can0 100#00\n");
    auto r = tool({"replay", log});
    EXPECT_EQ(r.code, 1);
    // The message is compared in full, so its wording, the list of configured nets and the
    // suggested mapping are all fixed here.
    EXPECT_EQ(r.err, "vexocan replay: log interface 'can0' of " + log +
                         " is not a configured net (configured: net1); map it with NET=can0\n");
    EXPECT_EQ(gw().counters().accepted, 0u);
}

// Standard input by default, as canplayer's; '-' names it too.
TEST_F(ReplayTest, ReadsStandardInput) {
    const auto log = dir_.write("in.log", "(1.000000) net1 321#0102\n");
    // No file at all, `-` after a net, `-` alone, and a mapping without a file must all read the
    // redirected log.
    for (const char *args : {"", "net1 -", "-", "net1=net1"}) {
        SCOPED_TRACE(args);
        auto r = run({"/bin/sh", "-c",
                      "exec '" + vexocanPath() + "' replay " + args + " --config '" + config() + "' < '" + log + "'"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("1 of 1 frame replayed from standard input"), std::string::npos) << r.out;
    }
    auto frames = framesReceived();
    // One frame from each of the four runs, collected by the same gateway.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(decode(frames[0]), (SentFrame{0x321, 2, {0x01, 0x02}}));
}

// -v prints each frame sent as a log line of the net it went to, with the
// log's time stamp.
TEST_F(ReplayTest, VerbosePrintsWhatIsSent) {
    const auto log = dir_.write("in.log", "(1.000000) can0 321#0102\n(1.000100) can0 12345678#\n");
    auto r = tool({"replay", log, "net1=can0", "-v", "-t"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // The interface printed is net1, where the frame went, and not the can0 of the log; the time
    // stamp is the log's even though `-t` ignores it for pacing.
    EXPECT_EQ(lines[0], "(1.000000) net1 321#0102");
    EXPECT_EQ(lines[1], "(1.000100) net1 12345678#");
    EXPECT_NE(lines[2].find("2 of 2 frames replayed"), std::string::npos) << lines[2];
}

// -s leaves a long pause of the log out and keeps the short ones.
TEST_F(ReplayTest, SkipGapsLeavesLongPausesOut) {
    // The second pause is 3600 s, so the replay would take an hour if it were kept; the first is
    // 150 ms and must stay.
    const auto log = dir_.write("gap.log",
                                "(10.000000) net1 001#01\n"
                                "(10.150000) net1 002#02\n"
                                "(3610.150000) net1 003#03\n");
    auto r = tool({"replay", "1", log, "-s", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto frames = framesReceived();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_GE(frames[1].when - frames[0].when, 145ms) << "a gap below -s is kept";
}

TEST_F(ReplayTest, BadCommandLinesAreUsageErrors) {
    const auto log = dir_.write("in.log", "(1.000000) net1 321#0102\n");
    // The net stands left of the equals sign, so `can0=net1` fails on an unknown net. The pair
    // `1=can0 2=can0` is reported as a double mapping although net 2 is not configured here, so
    // that check has to come first.
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"replay", log, "net1="}, "interface mapping 'net1=' must be NET=LOGIF"},
        {{"replay", log, "=can0"}, "interface mapping '=can0' must be NET=LOGIF"},
        {{"replay", "1", log, "1=can0"}, "give either a NET for every line or NET=LOGIF mappings"},
        {{"replay", log, "1=can0", "2=can0"}, "log interface can0 is mapped twice"},
        {{"replay", log, "can0=net1"}, "unknown net 'can0' (configured: net1)"},
        {{"replay", "1", log, "-l", "0"}, "-l 0: give a number of runs"},
        {{"replay", "1", log, "-l", "x"}, "-l x: give a number of runs"},
        {{"replay", "1", log, "-g", "-5"}, "--gap: -5 is not a number from 0 to 3600000"},
        {{"replay", "1", log, "-s", "0"}, "--skip-gaps: 0 is not a whole number from 1 to 1000000"},
        {{"replay", "1", log, "x", "y"}, "give [FILE] [NET=LOGIF...] or NET FILE"},
        {{"replay", "abc", log}, "unknown net 'abc'"},
    };
    for (const auto &c : cases) {
        auto r = tool(c.args);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // As with the number options, the error is a single line without usage text.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(gw().counters().accepted, 0u);
}

// dump -L on one net, replay of that file on another: the second gateway
// receives what the first one delivered.
TEST_F(ReplayTest, DumpLogReplaysToTheSameFrames) {
    gwsim::Gateway second;
    ASSERT_TRUE(second.start());
    config_ = dir_.write("two.conf", configText({gw().port(), second.port()}));

    Child d(toolArgv({"dump", "1", "all11", "all29", "-L", "-n", "3"}));
    // Injecting has to wait for this message, since a frame sent before dump is receiving would be
    // missed and `-n 3` would never be reached.
    ASSERT_TRUE(d.waitForErr("receiving")) << d.err();
    ASSERT_EQ(gw().inject(simFrame(0x120, {1, 2, 3})), 1u);
    ASSERT_EQ(gw().inject(simFrame(gwsim::kExtFlag | 0x0ABCDEF, {9, 8, 7, 6, 5, 4, 3, 2})), 1u);
    ASSERT_EQ(gw().inject(simFrame(0x000, {})), 1u);
    // dump ends by itself after the third frame; only then is its output complete and fit to be
    // written to a file.
    ASSERT_EQ(d.wait(), 0) << d.err();
    const auto log = dir_.write("dump.log", d.out());

    // The log names net1, but the single NET sends every line to net 2.
    auto r = tool({"replay", "2", log});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<SentFrame> got;
    for (auto &m : second.messages())
        if (m.isFrame) got.push_back(decode(m));
    // The three frames cover a short standard one, a full eight-byte extended one, and identifier
    // 0 without data, which must not be lost as empty.
    EXPECT_EQ(got, (std::vector<SentFrame>{{0x120, 3, {1, 2, 3}},
                                           {0x20ABCDEF, 8, {9, 8, 7, 6, 5, 4, 3, 2}},
                                           {0x000, 0, {}}}));
}

}  // namespace
