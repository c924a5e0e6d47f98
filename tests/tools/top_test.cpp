// vexocan top against a simulated gateway: rates and bus load of generators
// of known rates on a paced bus, changed bytes, the refusals without a
// terminal, and the terminal view under a pseudo-terminal (keys, q, the
// terminal's settings restored).
#include <pty.h>
#include <termios.h>

#include <nlohmann/json.hpp>

#include "tools/tool_process.h"

using namespace vexo::tooltest;

namespace {

struct LoadCase {
    const char* name;
    uint32_t id;        // as gwsim::Frame takes it
    const char* idText; // as top prints it
    uint8_t len;
    int64_t gapUs;
    uint64_t bitrate;
    gwsim::Stuffing stuffing;
};

class TopLoadTest : public ToolTest, public ::testing::WithParamInterface<LoadCase> {};

const nlohmann::json* findId(const nlohmann::json& snap, const std::string& id) {
    for (const auto& e : snap["ids"])
        if (e["id"] == id) return &e;
    return nullptr;
}

// Within 5 % of the expected value.
::testing::AssertionResult near5(double got, double want) {
    if (std::fabs(got - want) <= 0.05 * want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " is not within 5 % of " << want;
}

TEST_P(TopLoadTest, RatesAndBusLoadMatchThePacedGenerators) {
    const LoadCase& lc = GetParam();
    gw().setPacing(lc.bitrate, lc.stuffing);
    const bool worst = lc.stuffing == gwsim::Stuffing::Worst;
    Child top(toolArgv({"top", "1", lc.idText, "ev:7", "--once", "--seconds", "1.5", "--json", "--bitrate",
                        std::to_string(lc.bitrate), "--stuffing", worst ? "worst" : "exact"}));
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
    // The last whole second of the run carried traffic too (it began
    // before the generators: at least half of the rate).
    EXPECT_GE(snap["current"]["seconds"].get<double>(), 1.0) << top.out();
    EXPECT_GT(snap["current"]["framesPerSecond"].get<double>(), 0.5 * rate) << top.out();
    EXPECT_GT(snap["current"]["busLoad"].get<double>(), 0.0) << top.out();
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
    EXPECT_NE(lines[1].find("frames 3,"), std::string::npos) << lines[1];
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
    gw().closeAll();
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
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);

    auto argv = toolArgv({"top", "1", "-r", "0.1"});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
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
    ASSERT_EQ(write(master, "c", 1), 1);
    EXPECT_TRUE(waitScreen("sort count")) << screen;
    ASSERT_EQ(write(master, "q", 1), 1);
    EXPECT_TRUE(waitScreen("\x1b[?1049l")) << "left the alternate screen";

    int status = -1;
    const auto deadline = Clock::now() + 10s;
    while (waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < deadline) pump();
    if (Clock::now() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "top did not quit on q";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), before.c_lflag & (ICANON | ECHO | ISIG));
    close(master);
    close(slave);
}

}  // namespace

// The current figures fall once the bus goes quiet, while the run's
// averages keep what the gateway's stamps say.
TEST_F(ToolTest, TopCurrentFiguresFallWhenTheBusGoesQuiet) {
    Child top(toolArgv({"top", "1", "--once", "--seconds", "3.5", "--json", "--bitrate", "500000"}));
    ASSERT_TRUE(top.waitForErr("receiving")) << top.err();
    // A burst in the first moments of the run, then two seconds and more
    // of silence before the snapshot.
    for (uint8_t i = 0; i < 20; ++i) ASSERT_EQ(gw().inject(simFrame(0x123, {i, 0, 0, 0, 0, 0, 0, 0})), 1u);
    ASSERT_EQ(top.wait(), 0) << top.err();
    const auto snap = nlohmann::json::parse(top.out());
    EXPECT_EQ(snap["frames"], 20);
    EXPECT_GT(snap["framesPerSecond"].get<double>(), 50.0) << top.out();
    EXPECT_GT(snap["busLoad"].get<double>(), 1.0) << top.out();
    const auto& now = snap["current"];
    EXPECT_GE(now["seconds"].get<double>(), 1.0) << top.out();
    EXPECT_EQ(now["framesPerSecond"], 0.0) << top.out();
    EXPECT_EQ(now["busLoad"], 0.0) << top.out();
}
