// vexocan dump on several nets at once (candump's several interfaces and
// "any"), with each net's own filters, candump's j, -x, -T, filters that
// let nothing through, and a gateway that is down.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "tools/tool_process.h"

using namespace vexo::tooltest;

namespace {

class DumpNetsTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        second_ = std::make_unique<gwsim::Gateway>();
        ASSERT_TRUE(second_->start());
        config_ = dir_.write("two.conf", configText({gw().port(), second_->port()}));
    }
    // The same frames on both gateways: 101 and 202 (11-bit), 00000303
    // (29-bit). A gateway forwards only what the dump enabled on it.
    void injectOnBoth() {
        for (gwsim::Gateway *g : {&gw(), second_.get()})
            for (const auto &f : {simFrame(0x101, {1}), simFrame(0x202, {2}), simFrame(gwsim::kExtFlag | 0x303, {3})})
                EXPECT_LE(g->inject(f), 1u);
    }
    std::unique_ptr<gwsim::Gateway> second_;
};

struct NetsCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // in any order: the nets are read side by side
};

class DumpNets : public DumpNetsTest, public ::testing::WithParamInterface<NetsCase> {};

TEST_P(DumpNets, EachLineNamesItsNet) {
    std::vector<std::string> args = {"dump"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    args.insert(args.end(), {"-n", std::to_string(GetParam().lines.size())});
    Child d(toolArgv(args));
    ASSERT_TRUE(d.waitForErr("Ctrl-C stops")) << d.err();
    injectOnBoth();
    ASSERT_EQ(d.wait(), 0) << d.err();
    auto got = splitLines(d.out()), want = GetParam().lines;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << d.err();
}

INSTANTIATE_TEST_SUITE_P(
    Candump, DumpNets,
    ::testing::Values(
        NetsCase{"two_nets", {"net1", "net2,202:7FF"},
                 {"  net1  101   [1]  01", "  net1  202   [1]  02", "  net1  00000303   [1]  03",
                  "  net2  202   [1]  02"}},
        NetsCase{"bare_filters_follow_their_net", {"1", "101", "2", "00000303"},
                 {"  net1  101   [1]  01", "  net2  00000303   [1]  03"}},
        NetsCase{"any_with_filter", {"any,200:700"}, {"  net1  202   [1]  02", "  net2  202   [1]  02"}},
        NetsCase{"joined", {"net1,100:700,101~7FF,j", "net2,100:700,101~7FF"},
                 {"  net2  101   [1]  01", "  net2  00000303   [1]  03", "  net2  202   [1]  02"}},
        NetsCase{"extra_column", {"net1,101:7FF", "-x"}, {"  net1  RX - -  101   [1]  01"}}),
    [](const auto &i) { return std::string(i.param.name); });

// The joined filter of net1 above lets nothing of the story through; these
// let nothing through at all, and are refused before anything connects.
TEST_F(DumpNetsTest, FiltersThatLetNothingThroughAreRefused) {
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"dump", "net1,0~0"}, "vexocan dump: filters '0~0' of net1 let no identifier through"},
        {{"dump", "net1", "net2,123,124,j"}, "filters '123 124' (joined) of net2 let no identifier through"},
        {{"dump", "net1", "1"}, "net1 is given twice"},
        {{"dump", "any", "net2"}, "net2 is given twice"},
        {{"dump", "net1", "net9"}, "unknown net 'net9' (configured: net1, net2)"},
    };
    for (const auto &c : cases) {
        auto r = tool(c.args);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(gw().counters().accepted + second_->counters().accepted, 0u);
}

// -T ends the dump once no message came for that long, counted from the
// last one: exit 0, with the summary.
TEST_F(DumpNetsTest, SilenceEndsTheDump) {
    Child d(toolArgv({"dump", "any", "-T", "2000", "--json"}));
    ASSERT_TRUE(d.waitForErr("ends after 2000 ms without a message")) << d.err();
    ASSERT_EQ(gw().inject(simFrame(0x101, {1})), 1u);
    ASSERT_TRUE(d.waitForOutLines(1)) << d.err();
    ASSERT_EQ(d.wait(20s), 0) << d.err();
    auto lines = splitLines(d.out());
    ASSERT_EQ(lines.size(), 2u) << d.out();
    auto frame = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(frame["net"], "net1");
    EXPECT_TRUE(frame["time"].is_number_float()) << lines[0];
    auto summary = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(summary["type"], "summary");
    EXPECT_EQ(summary["nets"], nlohmann::json::array({"net1", "net2"}));
    EXPECT_EQ(summary["messages"], 1);
}

// With several nets a gateway that is down does not stop the dump: it is
// named with its reason, tried again, and dumped once it answers. One net
// named alone, or every net down, still fails.
TEST_F(DumpNetsTest, GoesOnWithoutAGatewayThatIsDownAndTakesItUpLater) {
    second_->refuseConnectionsFor(10min);
    Child d(toolArgv({"dump", "any", "-n", "3", "--json"}));
    ASSERT_TRUE(d.waitForErr("Ctrl-C stops")) << d.err();
    EXPECT_NE(d.err().find("net2 (gateway " + second_->address() + "): down, connection refused (384)"),
              std::string::npos) << d.err();
    ASSERT_EQ(gw().inject(simFrame(0x101, {1})), 1u);
    ASSERT_TRUE(d.waitForOutLines(1)) << d.err();
    second_->refuseConnectionsFor(0ms);
    ASSERT_TRUE(d.waitForErr("net2 (gateway " + second_->address() + "): up, receiving", 20s)) << d.err();
    ASSERT_EQ(second_->inject(simFrame(0x202, {2})), 1u);
    ASSERT_EQ(gw().inject(simFrame(0x103, {3})), 1u);
    ASSERT_EQ(d.wait(), 0) << d.err();
    std::vector<std::string> got;
    for (const auto &line : splitLines(d.out())) {
        auto j = nlohmann::json::parse(line);
        if (j["type"] == "frame") got.push_back(j["net"].get<std::string>() + " " + j["id"].get<std::string>());
        else EXPECT_FALSE(j.contains("down")) << line;
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"net1 101", "net1 103", "net2 202"})) << d.err();
}

TEST_F(DumpNetsTest, AGatewayThatNeverAnswersIsNamedInTheSummary) {
    second_->refuseConnectionsFor(10min);
    Child d(toolArgv({"dump", "net1", "net2", "--json"}));
    ASSERT_TRUE(d.waitForErr("Ctrl-C stops")) << d.err();
    d.signal(SIGINT);
    ASSERT_EQ(d.wait(), 0) << d.err();
    auto lines = splitLines(d.out());
    ASSERT_EQ(lines.size(), 1u) << d.out();
    EXPECT_EQ(nlohmann::json::parse(lines[0])["down"], nlohmann::json::array({"net2"})) << lines[0];
    EXPECT_NE(d.err().find("never answered: net2"), std::string::npos) << d.err();
}

TEST_F(DumpNetsTest, ADownGatewayFailsWhenNamedAloneOrWhenEveryNetIsDown) {
    gw().refuseConnectionsFor(10min);
    second_->refuseConnectionsFor(10min);
    for (const auto &args : std::vector<std::vector<std::string>>{{"dump", "net2"}, {"dump", "any"}}) {
        SCOPED_TRACE(args.back());
        auto r = tool(args);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find("cannot open net 2 (gateway " + second_->address() + "): connection refused (384)"),
                  std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Ctrl-C stops"), std::string::npos) << r.err;
    }
}

}  // namespace

// Nets of one and two digits: the identifier column stays aligned.
TEST_F(DumpNetsTest, ColumnsStayAlignedWithNet10) {
    std::string text = configText({gw().port(), second_->port()});
    const size_t at = text.find("net = 2");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 7, "net = 10");
    config_ = dir_.write("ten.conf", text);
    Child d(toolArgv({"dump", "net1,101", "net10,101", "-n", "2"}));
    ASSERT_TRUE(d.waitForErr("Ctrl-C stops")) << d.err();
    injectOnBoth();
    ASSERT_EQ(d.wait(), 0) << d.err();
    auto got = splitLines(d.out());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"  net1   101   [1]  01", "  net10  101   [1]  01"}));
}
