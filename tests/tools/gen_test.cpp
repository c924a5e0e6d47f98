// vexocan gen as a process: identifier, length, data modes, gaps, count and
// Ctrl-C.
#include <cstdio>
#include <functional>

#include <nlohmann/json.hpp>

#include "tools/tool_process.h"

using namespace vexo::tooltest;

namespace {

class GenTest : public ToolTest {};

TEST_F(GenTest, IncrementingDataInBursts) {
    auto r = tool({"gen", "1", "-n", "300", "--flood", "-I", "321", "-L", "2", "-D", "i"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("net1: 300 frames sent, 300 confirmed"), std::string::npos) << r.out;
    auto frames = framesReceived();
    ASSERT_EQ(frames.size(), 300u);
    for (size_t i = 0; i < frames.size(); ++i)
        ASSERT_EQ(decode(frames[i]), (SentFrame{0x321, 2, {uint8_t(i), uint8_t(i >> 8)}})) << i;
}

TEST_F(GenTest, FixedDataOn29BitWithAGap) {
    auto r = tool({"gen", "1", "-n", "5", "--gap-us", "20000", "-I", "00ABCDEF", "-D", "DEADBEEF"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto frames = framesReceived();
    ASSERT_EQ(frames.size(), 5u);
    for (auto &f : frames) EXPECT_EQ(decode(f), (SentFrame{0x20ABCDEF, 4, {0xDE, 0xAD, 0xBE, 0xEF}}));
    EXPECT_GE(frames[4].when - frames[0].when, 78ms);  // four gaps of 20 ms, never early
}

TEST_F(GenTest, RandomDataHasTheLength) {
    auto r = tool({"gen", "1", "-n", "20", "--flood", "-D", "r", "-L", "5", "--seed", "7"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto frames = framesReceived();
    ASSERT_EQ(frames.size(), 20u);
    size_t distinct = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(decode(frames[i]).len, 5);
        distinct += i && decode(frames[i]).data != decode(frames[i - 1]).data;
    }
    EXPECT_GT(distinct, 15u);
}

TEST_F(GenTest, CtrlCEndsAnEndlessRunWithASummary) {
    Child g(toolArgv({"gen", "1", "-g", "1"}));
    // Past the first second, whose waiting write confirms what went before.
    ASSERT_TRUE(gw().waitFramesReceived(1500, 20000ms)) << g.err();
    g.signal(SIGINT);
    // A normal end, as for cangen; the summary says how far it got.
    ASSERT_EQ(g.wait(), 0) << g.err();
    EXPECT_NE(g.out().find("; interrupted"), std::string::npos) << g.out();
    unsigned long sent = 0, confirmed = 0;
    ASSERT_EQ(std::sscanf(g.out().c_str(), "net1: %lu frames sent, %lu confirmed by the gateway", &sent, &confirmed),
              2)
        << g.out();
    EXPECT_GE(sent, 1500u);
    EXPECT_EQ(confirmed, sent) << "a healthy gateway confirmed every frame, not only the checkpoints";
}

// A run cut short before its first checkpoint (one a second) still counts
// what the gateway confirmed, and states the rate of what was sent.
TEST_F(GenTest, ShortRunCountsEveryConfirmation) {
    Child g(toolArgv({"gen", "1", "-g", "10", "--json"}));
    ASSERT_TRUE(gw().waitFramesReceived(20, 20000ms)) << g.err();
    g.signal(SIGINT);
    ASSERT_EQ(g.wait(), 0) << g.err();
    auto j = nlohmann::json::parse(g.out());
    EXPECT_GE(j["sent"].get<uint64_t>(), 20u);
    EXPECT_EQ(j["confirmed"], j["sent"]);
    EXPECT_EQ(j["interrupted"], true);
    const double rate = j["rate"].get<double>(), secs = j["seconds"].get<double>();
    EXPECT_NEAR(rate, double(j["sent"].get<uint64_t>()) / secs, 0.01);
}

// cangen's defaults (random identifier, length and data, 200 ms), -v, -c
// bursts, fixed data padded by -L, and any hex for -I.
TEST_F(GenTest, CangenDefaultsVerboseAndBursts) {
    auto r = tool({"gen", "1", "-n", "3", "-v", "--seed", "5"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto frames = framesReceived();
    ASSERT_EQ(frames.size(), 3u);
    auto lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_GE(frames[2].when - frames[0].when, 395ms) << "200 ms apart";
    for (size_t i = 0; i < 3; ++i) {
        const SentFrame f = decode(frames[i]);
        EXPECT_LE(f.id, 0x7FFu);
        char head[32];
        std::snprintf(head, sizeof head, "  net1  %03X   [%u]", f.id, unsigned(f.len));
        EXPECT_EQ(lines[i].rfind(head, 0), 0u) << lines[i] << " for " << f;
    }
    EXPECT_FALSE(decode(frames[0]) == decode(frames[1]) && decode(frames[1]) == decode(frames[2]))
        << "random frames";

    gw().clearMessages();
    r = tool({"gen", "1", "-n", "6", "-c", "3", "-g", "300", "-I", "1", "-D", "1122", "-L", "4"});
    ASSERT_EQ(r.code, 0) << r.err;
    frames = framesReceived();
    ASSERT_EQ(frames.size(), 6u);
    for (auto &f : frames) EXPECT_EQ(decode(f), (SentFrame{0x001, 4, {0x11, 0x22, 0x00, 0x00}}));
    EXPECT_LT(frames[2].when - frames[0].when, 250ms) << "a burst goes back to back";
    EXPECT_GE(frames[3].when - frames[0].when, 295ms) << "the next burst after the gap";

    struct IdCase {
        const char *id;
        uint32_t expect;
    } ids[] = {{"1", 0x001}, {"7FF", 0x7FF}, {"800", 0x20000800}, {"00000123", 0x20000123},
               {"1FFFFFFF", 0x3FFFFFFF}};
    for (const auto &c : ids) {
        SCOPED_TRACE(c.id);
        gw().clearMessages();
        r = tool({"gen", "1", "-n", "1", "-I", c.id, "-L", "0"});
        ASSERT_EQ(r.code, 0) << r.err;
        frames = framesReceived();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(decode(frames[0]).id, c.expect);
    }
}

// cangen's -I, -L and -D modes and -e.
TEST_F(GenTest, CangenModes) {
    struct Case {
        std::vector<std::string> args;
        std::function<void(size_t, const SentFrame &)> check;
    } cases[] = {
        {{"-I", "i", "-L", "1", "-D", "AA"},
         [](size_t i, const SentFrame &f) { EXPECT_EQ(f, (SentFrame{uint32_t(i), 1, {0xAA}})); }},
        {{"-I", "i", "-e", "-L", "0"},
         [](size_t i, const SentFrame &f) { EXPECT_EQ(f, (SentFrame{0x20000000u | uint32_t(i), 0, {}})); }},
        {{"-I", "1ABCDEF", "-e", "-L", "i", "-D", "i"},
         [](size_t i, const SentFrame &f) {
             EXPECT_EQ(f.id, 0x21ABCDEFu);
             EXPECT_EQ(f.len, (i + 1) % 9);  // as cangen: from 1, never a first frame without data
             if (f.len) EXPECT_EQ(f.data[0], uint8_t(i));
         }},
        {{"-I", "r", "-L", "r", "--seed", "3"},
         [](size_t, const SentFrame &f) {
             EXPECT_LE(f.id, 0x7FFu);
             EXPECT_LE(f.len, 8);
         }},
        {{"-I", "r", "-e", "--seed", "3"},
         [](size_t, const SentFrame &f) { EXPECT_EQ(f.id & 0xE0000000u, 0x20000000u); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.at(1));
        gw().clearMessages();
        std::vector<std::string> args{"gen", "1", "-n", "12", "--flood"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = tool(args);
        ASSERT_EQ(r.code, 0) << r.err;
        auto frames = framesReceived();
        ASSERT_EQ(frames.size(), 12u);
        for (size_t i = 0; i < frames.size(); ++i) c.check(i, decode(frames[i]));
    }
}

// On a terminal a progress line appears, but only in a run longer than 2 s.
TEST_F(GenTest, ProgressLineOnlyForLongRunsOnATerminal) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script (bsdutils) missing: no terminal to run on";
    struct Case {
        const char *count;
        bool progress;
    } cases[] = {{"5", false}, {"2300", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        const std::string cmd = "'" + vexocanPath() + "' gen 1 -g 1 -n " + c.count + " --config '" + config() + "'";
        auto r = run({"/usr/bin/script", "-q", "-e", "-c", cmd, "/dev/null"}, {}, 60s);
        if (r.code != 0 && r.err.find("pseudo-terminal") != std::string::npos)
            GTEST_SKIP() << "no pseudo-terminal here: " << r.err;
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        const bool shown = r.out.find("\r\033[Knet1: ") != std::string::npos;
        EXPECT_EQ(shown, c.progress) << r.out;
        EXPECT_NE(r.out.find("net1: " + std::string(c.count) + " frames sent"), std::string::npos) << r.out;
    }
}

TEST_F(GenTest, SummaryWordsAndJson) {
    auto r = tool({"gen", "1", "-n", "1", "-g", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    // One frame: no plural, and no rate from a span that allows none.
    EXPECT_EQ(r.out.rfind("net1: 1 frame sent, 1 confirmed by the gateway in ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("/s"), std::string::npos) << r.out;
    r = tool({"gen", "1", "-n", "3", "--flood", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("{\"net\":\"net1\",\"sent\":3,\"confirmed\":3,", 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

TEST_F(GenTest, BadOptionsAreUsageErrors) {
    for (std::vector<std::string> args : {std::vector<std::string>{"gen", "1", "-I", "20000000"},
                                          {"gen", "1", "-I", "12G"},
                                          {"gen", "1", "-D", "XYZ"},
                                          {"gen", "1", "-L", "9"},
                                          {"gen", "1", "-L", "x"},
                                          {"gen", "1", "-g", "-1"},
                                          {"gen", "1", "--gap-us", "0"},
                                          {"gen", "1", "-n", "0"},
                                          {"gen", "1", "-n", "-5"},
                                          {"gen", "1", "-e", "-I", "20000000"},
                                          {"gen", "1", "--flood", "-g", "5"},
                                          {"gen", "1", "-g", "1", "--gap-us", "5"}}) {
        auto r = tool(args);
        EXPECT_EQ(r.code, 2) << args.at(2) << " " << args.at(3) << ": " << r.err;
    }
    EXPECT_EQ(gw().counters().accepted, 0u);
}

// A paced run does not wait for each confirmation: while the gateway holds
// the echoes back, the 16 frames a handle may have in flight go out (a
// waiting write would have sent one), and the run ends once they come.
TEST_F(GenTest, KeepsTheWindowFullWhileConfirmationsAreLate) {
    for (const char *gap : {"1", "0"}) {
        SCOPED_TRACE(std::string("-g ") + gap);
        gwsim::Faults f;
        f.holdEchoes = true;
        gw().setFaults(f);
        gw().clearMessages();
        const uint64_t before = gw().counters().frames;
        Child g(toolArgv({"gen", "1", "-g", gap, "-n", "40", "--timeout", "0"}));
        ASSERT_TRUE(gw().waitFramesReceived(before + 16, 10000ms)) << g.err();
        gw().setFaults({});
        // Echoes held while the fault was being lifted are released too.
        ASSERT_TRUE(g.waitFor([&] {
            gw().releaseEchoes();
            return gw().counters().frames >= before + 40 && g.out().find("confirmed") != std::string::npos;
        }, 10000ms)) << g.err();
        ASSERT_EQ(g.wait(), 0) << g.err();
        EXPECT_NE(g.out().find("net1: 40 frames sent, 40 confirmed"), std::string::npos) << g.out();
        EXPECT_EQ(framesReceived().size(), 40u);
    }
}

// --timeout bounds the wait for each 16 frames a waiting write covers: a
// slow bus that keeps confirming finishes the run, a gateway that stops
// confirming fails it.
TEST_F(GenTest, TheTimeOutTellsASlowGatewayFromASilentOne) {
    struct Case {
        const char *name;
        bool silent;
        const char *count;
        int code;
    } cases[] = {{"slow", false, "400", 0}, {"silent", true, "20", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gwsim::Faults f;
        f.holdEchoes = c.silent;
        gw().setFaults(f);
        gw().setPacing(50000);  // about 2.6 ms a frame: 400 frames take over a second
        auto r = tool({"gen", "1", "-g", "0", "-n", c.count, "--timeout", "300"});
        gw().setPacing(0);
        gw().setFaults({});
        gw().releaseEchoes();
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.silent)
            EXPECT_NE(r.err.find("transmit time-out (258)"), std::string::npos) << r.err;
        else
            EXPECT_NE(r.out.find("net1: 400 frames sent, 400 confirmed"), std::string::npos) << r.out;
    }
}

TEST_F(GenTest, ALostLinkFailsTheRun) {
    gwsim::Faults f;
    f.closeAfterMessages = 30;  // handshake and a few frames
    gw().setFaults(f);
    auto r = tool({"gen", "1", "-g", "1", "-n", "100000"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("vexocan gen: net1: write: "), std::string::npos) << r.err;
}

}  // namespace
