// vexocan top against a simulated gateway: rates and bus load of generators
// of known rates on a paced bus, the last interval's figures beside the
// run's, several nets, changed bytes, the refusals without a terminal, and
// the terminal view under a pseudo-terminal (keys, q, the terminal's
// settings restored).
#include <pty.h>
#include <termios.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "tools/tool_process.h"

using namespace vexo::tooltest;

namespace {

// One generator setup on a paced bus. The gap between frames sets the expected rate: 1000 us gives
// 1000 frames per second, 400 us gives 2500.
struct LoadCase {
    // Becomes the suffix of the test name, so it has to be unique and may hold only letters,
    // digits and underscores.
    const char* name;
    uint32_t id;        // as gwsim::Frame takes it
    const char* idText; // as top prints it
    uint8_t len;
    int64_t gapUs;
    uint64_t bitrate;
    gwsim::Stuffing stuffing;
};

class TopLoadTest : public ToolTest, public ::testing::WithParamInterface<LoadCase> {};

// Returns the entry of one identifier, or nullptr when top did not list it. The pointer leads into
// snap, so snap has to outlive it.
const nlohmann::json* findId(const nlohmann::json& snap, const std::string& id) {
    for (const auto& e : snap["ids"])
        if (e["id"] == id) return &e;
    return nullptr;
}

// Within 5 % of the expected value.
::testing::AssertionResult near5(double got, double want) {
    // The tolerance scales with the expected value, so want has to be positive. For 1000 anything
    // from 950 to 1050 passes.
    if (std::fabs(got - want) <= 0.05 * want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " is not within 5 % of " << want;
}

TEST_P(TopLoadTest, RatesAndBusLoadMatchThePacedGenerators) {
    const LoadCase& lc = GetParam();
    gw().setPacing(lc.bitrate, lc.stuffing);
    const bool worst = lc.stuffing == gwsim::Stuffing::Worst;
    // Intervals of 0.5 s: the last one, from 1 s to 1.5 s, is all traffic.
    Child top(toolArgv({"top", "1", lc.idText, "ev:7", "--once", "--seconds", "1.5", "-r", "0.5", "--json",
                        "--bitrate", std::to_string(lc.bitrate), "--stuffing", worst ? "worst" : "exact"}));
    ASSERT_TRUE(top.waitForErr("receiving")) << top.err();
    // Counting data, from sequence number 0 on, and an event that takes no bus time.
    gwsim::GenSpec data;
    data.frame.id = lc.id;
    data.frame.len = lc.len;
    data.gap = gwsim::Micros(lc.gapUs);
    gwsim::GenSpec event;
    event.frame.id = gwsim::kEventBase + 7;
    event.frame.len = 2;
    event.gap = gwsim::Micros(5000);
    gw().startGenerator(data);
    gw().startGenerator(event);
    ASSERT_EQ(top.wait(), 0) << top.err();
    gw().stopGenerators();

    const auto snap = nlohmann::json::parse(top.out(), nullptr, false);
    ASSERT_FALSE(snap.is_discarded()) << top.out();
    EXPECT_EQ(snap["link"], "up");
    EXPECT_EQ(snap["reconnections"], 0);
    EXPECT_EQ(snap["lost"], 0);
    EXPECT_EQ(snap["bitrate"], lc.bitrate);
    const auto* f = findId(snap, lc.idText);
    ASSERT_NE(f, nullptr) << top.out();
    const auto* ev = findId(snap, "ev:7");
    ASSERT_NE(ev, nullptr) << top.out();
    EXPECT_EQ((*ev)["event"], true);
    EXPECT_EQ((*f)["extended"], (lc.id & gwsim::kExtFlag) != 0);

    const double rate = 1e6 / double(lc.gapUs);
    const uint64_t count = (*f)["count"];
    ASSERT_GT(count, 100u) << top.out();
    EXPECT_TRUE(near5((*f)["rate"], rate));
    EXPECT_TRUE(near5((*f)["periodMs"], double(lc.gapUs) / 1000));
    EXPECT_TRUE(near5((*ev)["rate"], 200));
    EXPECT_TRUE(near5(snap["framesPerSecond"], rate)) << "events are not bus frames";
    EXPECT_EQ(snap["events"], (*ev)["count"]);

    // What the pacing gives: each frame's bits (the generator's counting
    // data for exact stuffing) over the bit rate.
    double bits = 0;
    for (uint64_t k = 0; k < count; ++k) {
        uint8_t d[8] = {};
        for (int i = 0; i < 8; ++i) d[i] = uint8_t(k >> (8 * i));
        bits += gwsim::frameBits(lc.id, lc.len, d, lc.stuffing);
    }
    bits /= double(count);
    EXPECT_TRUE(near5(snap["busLoad"], 100.0 * rate * bits / double(lc.bitrate)));
    // The last interval's figures, on the host clock: a steady bus gives
    // the same within the batching at the interval's ends.
    EXPECT_NEAR(snap["intervalSeconds"].get<double>(), 0.5, 0.15) << top.out();
    EXPECT_NEAR(snap["framesPerSecondNow"].get<double>(), rate, 0.15 * rate) << top.out();
    EXPECT_NEAR((*f)["rateNow"].get<double>(), rate, 0.15 * rate) << top.out();
    EXPECT_NEAR(snap["busLoadNow"].get<double>(), snap["busLoad"].get<double>(),
                0.15 * snap["busLoad"].get<double>()) << top.out();

    // Counting data: the low byte changes with every frame, the high bytes never.
    const auto& changed = (*f)["changed"];
    ASSERT_EQ(changed.size(), lc.len);
    EXPECT_EQ(changed[0], true);
    for (size_t i = 3; i < lc.len; ++i) EXPECT_EQ(changed[i], false) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TopLoadTest,
    ::testing::Values(LoadCase{"Std8BytesWorstStuffing", 0x100, "100", 8, 1000, 500000, gwsim::Stuffing::Worst},
                      LoadCase{"Ext4BytesExactStuffing", gwsim::kExtFlag | 0x1234567, "01234567", 4, 700, 250000,
                               gwsim::Stuffing::Exact},
                      LoadCase{"Std1ByteFastBus", 0x7FF, "7FF", 1, 400, 1000000, gwsim::Stuffing::Exact}),
    [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

class TopTest : public ToolTest {};

// Two nets, as dump takes them: net1's bus goes quiet early, net2's stays
// busy. The last interval's figures of net1 fall to zero while its run's
// stay; net2's follow its generator.
TEST_F(TopTest, TheLastIntervalFallsToZeroWhenABusGoesQuiet) {
    gwsim::Gateway second;
    ASSERT_TRUE(second.start());
    const std::string two = dir_.write("two.conf", configText({gw().port(), second.port()}));
    Child top({vexocanPath(), "top", "any", "--once", "--seconds", "3", "-r", "0.5", "--json", "--bitrate",
               "500000", "--config", two});
    ASSERT_TRUE(top.waitForErr("a snapshot in 3 s")) << top.err();
    gwsim::GenSpec burst;
    burst.frame.id = 0x100;
    burst.frame.len = 8;
    burst.count = 200;
    const gwsim::GenId id = gw().startGenerator(burst);
    gwsim::GenSpec steady;
    steady.frame.id = 0x200;
    steady.frame.len = 8;
    second.startGenerator(steady);
    const auto deadline = Clock::now() + 2s;
    while (gw().generatorRunning(id) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(gw().generatorRunning(id)) << "the burst ends well before the last interval";
    ASSERT_EQ(top.wait(), 0) << top.err();
    second.stopGenerators();

    const auto lines = splitLines(top.out());
    ASSERT_EQ(lines.size(), 2u) << top.out();
    const auto quiet = nlohmann::json::parse(lines[0], nullptr, false);
    const auto busy = nlohmann::json::parse(lines[1], nullptr, false);
    ASSERT_FALSE(quiet.is_discarded() || busy.is_discarded()) << top.out();
    EXPECT_EQ(quiet["net"], "net1");
    EXPECT_EQ(busy["net"], "net2");

    EXPECT_EQ(quiet["frames"], 200);
    EXPECT_TRUE(near5(quiet["framesPerSecond"], 1000));
    EXPECT_GT(quiet["busLoad"].get<double>(), 10.0) << lines[0];
    EXPECT_EQ(quiet["framesPerSecondNow"], 0.0) << lines[0];
    EXPECT_EQ(quiet["busLoadNow"], 0.0) << lines[0];
    const auto* q = findId(quiet, "100");
    ASSERT_NE(q, nullptr) << lines[0];
    EXPECT_EQ((*q)["rateNow"], 0.0) << lines[0];
    EXPECT_EQ(findId(quiet, "200"), nullptr) << "each net shows its own bus";

    EXPECT_NEAR(busy["framesPerSecondNow"].get<double>(), 1000, 150) << lines[1];
    EXPECT_GT(busy["busLoadNow"].get<double>(), 10.0) << lines[1];
    EXPECT_EQ(findId(busy, "100"), nullptr) << lines[1];
}

TEST_F(TopTest, OnceMarksTheBytesThatChangedAndKnowsNoLoadWithoutABitRate) {
    Child top(toolArgv({"top", "1", "--once", "--seconds", "1"}));
    ASSERT_TRUE(top.waitForErr("receiving")) << top.err();
    gwsim::Frame a{0x123, 3, {0x11, 0x22, 0x33}, 0};
    gwsim::Frame b{0x123, 3, {0x11, 0x99, 0x33}, 2};
    gwsim::Frame c{gwsim::kExtFlag | 0x1ABCDEF, 2, {0xAA, 0xBB}, 0};
    ASSERT_EQ(gw().inject(a), 1u);
    ASSERT_EQ(gw().inject(b), 1u);
    ASSERT_EQ(gw().inject(c), 1u);
    ASSERT_EQ(top.wait(), 0) << top.err();
    const auto lines = splitLines(top.out());
    ASSERT_GE(lines.size(), 6u) << top.out();
    EXPECT_NE(lines[1].find("bus load -- (give --bitrate)"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("frames 3, now "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("/s, run "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("lost 2"), std::string::npos) << lines[1];
    // 11-bit before 29-bit; the first frame of an identifier has nothing to differ from.
    EXPECT_EQ(lines[4].substr(0, 3), "123") << lines[4];
    EXPECT_NE(lines[4].find("[3]  11  99* 33"), std::string::npos) << lines[4];
    EXPECT_NE(lines[4].find(" 2  [3]"), std::string::npos) << "lost count: " << lines[4];
    EXPECT_EQ(lines[5].substr(0, 8), "01ABCDEF") << lines[5];
    EXPECT_NE(lines[5].find("[2]  AA  BB"), std::string::npos) << lines[5];
}

TEST_F(TopTest, CountsAReconnectionAndGoesOnCounting) {
    Child top(toolArgv({"top", "1", "123", "--once", "--seconds", "2.5", "--json"}));
    ASSERT_TRUE(top.waitForErr("receiving")) << top.err();
    ASSERT_EQ(gw().inject(gwsim::Frame{0x123, 1, {0x01}, 0}), 1u);
    const size_t from = gw().messageCount();
    // The frame goes out before the link drops: an abort would lose it.
    gw().closeAll(gwsim::CloseMode::BetweenMessages);
    // The plug-in connects again and enables 0x123 again.
    ASSERT_TRUE(gw().waitAccepted(2, 5s));
    ASSERT_TRUE(gw().waitCommand(7, 5s, from));
    ASSERT_EQ(gw().inject(gwsim::Frame{0x123, 1, {0x02}, 0}), 1u);
    ASSERT_EQ(top.wait(), 0) << top.err();
    const auto snap = nlohmann::json::parse(top.out(), nullptr, false);
    ASSERT_FALSE(snap.is_discarded()) << top.out();
    EXPECT_EQ(snap["link"], "up");
    EXPECT_EQ(snap["reconnections"], 1);
    const auto* f = findId(snap, "123");
    ASSERT_NE(f, nullptr) << top.out();
    EXPECT_EQ((*f)["count"], 2);
    EXPECT_EQ((*f)["data"], "02");
    EXPECT_EQ((*f)["changed"], nlohmann::json::array({true}));
}

TEST_F(TopTest, RefusesWhatItCannotDoBeforeConnecting) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    for (const auto& c : std::vector<Case>{
             {{"top", "1"}, "standard output is not a terminal: use --once"},
             {{"top", "1", "--json"}, "standard output is not a terminal"},
             {{"top", "1", "--once", "--seconds", "0"}, "--seconds"},
             {{"top", "1", "--once", "-s", "age"}, "--sort"},
             {{"top", "1", "--once", "bogus"}, "bogus"},
             {{"top", "1", "--once", "1,0~0"}, "let no identifier through"},
             {{"top", "any", "1", "--once"}, "net1 is given twice"},
         }) {
        const auto r = tool(c.args);
        EXPECT_EQ(r.code, 2) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(gw().counters().accepted, 0u) << "nothing connects on a usage error";
}

// The terminal view in a pseudo-terminal: the lines, a highlighted changed
// byte, a sort key, q; afterwards the terminal is as it was.
TEST_F(TopTest, TerminalViewTakesKeysAndRestoresTheTerminal) {
    int master = -1, slave = -1;
    // Some environments offer no pseudo-terminals; that is a skip and not a failure of top.
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    // Line mode has to be on beforehand, or the comparison at the end could not show that top
    // restored it.
    ASSERT_TRUE(before.c_lflag & ICANON);

    auto argv = toolArgv({"top", "1", "-r", "0.1"});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Forks by hand because Child connects pipes, and top refuses to run without a terminal. The
    // child makes only system calls and leaves through _exit, so no googletest code runs twice.
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string screen;
    // One read of what the terminal shows, waiting up to 100 ms.
    auto pump = [&] {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) return;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) screen.append(buf, size_t(n));
    };
    // The text collects everything written since the start, not the current picture, so a match
    // may be old. Each text waited for has to be one that has not appeared before.
    auto waitScreen = [&](const std::string& text) {
        const auto deadline = Clock::now() + 10s;
        while (screen.find(text) == std::string::npos && Clock::now() < deadline) pump();
        return screen.find(text) != std::string::npos;
    };
    EXPECT_TRUE(waitScreen("sort id")) << screen;
    ASSERT_EQ(gw().inject(gwsim::Frame{0x123, 2, {0x01, 0x02}, 0}), 1u);
    ASSERT_EQ(gw().inject(gwsim::Frame{0x123, 2, {0x01, 0x03}, 0}), 1u);
    // The changed byte in bold red, the other plain.
    EXPECT_TRUE(waitScreen("01 \x1b[1;31m03\x1b[0m")) << screen;
    // One byte without a newline: in line mode it would not reach top, so the reaction also shows
    // that keys are read one at a time.
    ASSERT_EQ(write(master, "c", 1), 1);
    EXPECT_TRUE(waitScreen("sort count")) << screen;
    ASSERT_EQ(write(master, "q", 1), 1);
    EXPECT_TRUE(waitScreen("\x1b[?1049l")) << "left the alternate screen";

    int status = -1;
    // Output is still read while waiting for the exit, so top cannot block on a full terminal
    // buffer during its last writes.
    const auto deadline = Clock::now() + 10s;
    while (waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < deadline) pump();
    if (Clock::now() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "top did not quit on q";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    termios after{};
    // The test has kept its own slave descriptor open, so the settings can still be read after top
    // has gone.
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), before.c_lflag & (ICANON | ECHO | ISIG));
    close(master);
    close(slave);
}

}  // namespace
