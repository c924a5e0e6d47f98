// --dbc in the tools, as processes against a simulated gateway: dump prints
// and reports each frame's signals, send and gen take a message by name with
// signal values, and a malformed file is one line naming file and line before
// anything connects.
#include <nlohmann/json.hpp>

#include "support/plugin_env.h"
#include "tools/tool_process.h"

using namespace vexo::tooltest;

namespace {

const std::string kDbc = std::string(VEXO_SOURCE_DIR) + "/tests/tools/data/features.dbc";

// Engine (0x100): Speed=1200 rpm, Temp=20 degC, Gear=Drive; Torque raw 0.
const std::vector<uint8_t> kEngine = {0xC0, 0x12, 0x3C, 0x30, 0, 0, 0, 0};
const char *kEngineSignals = "Engine: Speed=1200 rpm Temp=20 degC Gear=3 (Drive) Torque=10 Nm Lamp=0";

class SignalsTest : public ToolTest {
  protected:
    std::unique_ptr<Child> startDump(std::vector<std::string> args) {
        args.insert(args.begin(), "dump");
        auto c = std::make_unique<Child>(toolArgv(args));
        EXPECT_TRUE(c->waitForErr("receiving")) << c->err();
        return c;
    }
};

TEST_F(SignalsTest, DumpPrintsTheSignalsUnderEachFrameTheFileDescribes) {
    auto d = startDump({"1", "--dbc", kDbc, "-n", "3"});
    ASSERT_EQ(gw().inject(simFrame(0x100, kEngine)), 1u);
    ASSERT_EQ(gw().inject(simFrame(0x321, {0x01})), 1u);  // not in the file
    // Body, multiplexor Mode=1 (Power): Voltage and Current, not WindowPos.
    ASSERT_EQ(gw().inject(simFrame(gwsim::kExtFlag | 0x400, {0x21, 0xB8, 0x0B, 0xFF, 0x38, 0, 0, 0})), 1u);
    ASSERT_EQ(d->wait(), 0) << d->err();
    EXPECT_EQ(splitLines(d->out()), (std::vector<std::string>{
                                        "  net1  100   [8]  C0 12 3C 30 00 00 00 00",
                                        std::string("    ") + kEngineSignals,
                                        "  net1  321   [1]  01",
                                        "  net1  00000400   [8]  21 B8 0B FF 38 00 00 00",
                                        "    Body: Mode=1 (Power) Door=2 Voltage=3 V Current=-2 A",
                                    }));
}

TEST_F(SignalsTest, DumpJsonCarriesMessageAndSignals) {
    auto d = startDump({"1", "--dbc", kDbc, "-n", "1", "--json"});
    ASSERT_EQ(gw().inject(simFrame(0x100, kEngine)), 1u);
    ASSERT_EQ(d->wait(), 0) << d->err();
    const auto lines = splitLines(d->out());
    ASSERT_GE(lines.size(), 1u);
    const auto j = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(j["message"], "Engine");
    EXPECT_EQ(j["signals"]["Speed"]["value"], 1200.0);
    EXPECT_EQ(j["signals"]["Speed"]["unit"], "rpm");
    EXPECT_EQ(j["signals"]["Gear"]["label"], "Drive");
    EXPECT_EQ(j["signals"]["Gear"]["raw"], 3);
}

// top shows each message's last signals under its line, and in its JSON.
TEST_F(SignalsTest, TopShowsEachMessagesLastSignals) {
    for (const bool json : {false, true}) {
        std::vector<std::string> args = {"top", "1", "--dbc", kDbc, "--once", "--seconds", "1"};
        if (json) args.push_back("--json");
        Child top(toolArgv(args));
        ASSERT_TRUE(top.waitForErr("receiving")) << top.err();
        std::vector<uint8_t> older = kEngine;
        older[3] = 0x10;  // Gear=Reverse: the view shows the last frame's values
        ASSERT_EQ(gw().inject(simFrame(0x100, older)), 1u);
        ASSERT_EQ(gw().inject(simFrame(0x100, kEngine)), 1u);
        ASSERT_EQ(gw().inject(simFrame(0x321, {0x01})), 1u);
        ASSERT_EQ(top.wait(), 0) << top.err();
        if (json) {
            const auto j = nlohmann::json::parse(top.out());
            ASSERT_EQ(j["ids"].size(), 2u) << top.out();
            EXPECT_EQ(j["ids"][0]["message"], "Engine");
            EXPECT_EQ(j["ids"][0]["signals"]["Gear"]["label"], "Drive");
            EXPECT_FALSE(j["ids"][1].contains("message"));
        } else {
            const auto lines = splitLines(top.out());
            ASSERT_GE(lines.size(), 7u) << top.out();
            EXPECT_EQ(lines[4].substr(0, 3), "100") << top.out();
            EXPECT_EQ(lines[5], std::string("          ") + kEngineSignals) << top.out();
            EXPECT_EQ(lines[6].substr(0, 3), "321") << top.out();
        }
    }
}

TEST_F(SignalsTest, SendTakesAMessageByNameWithSignalValues) {
    auto r = tool({"send", "1", "--dbc", kDbc, "Engine:Speed=1200,Temp=20,Gear=Drive", "321#01"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto frames = framesReceived();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(decode(frames[0]), (SentFrame{0x100, 8, kEngine}));
    EXPECT_EQ(decode(frames[1]), (SentFrame{0x321, 1, {0x01}}));
}

TEST_F(SignalsTest, SendRefusesWhatTheFileCannotMakeAndSendsNothing) {
    struct Case {
        const char *frame;
        const char *message;
    };
    const Case cases[] = {
        {"Engin:Speed=1", "'Engin' is neither ID#DATA nor a message of"},
        {"Engine:Sped=1", "Engine has no signal 'Sped'"},
        {"Engine:Speed", "'Speed' is not SIGNAL=VALUE"},
        {"Engine:Temp=200", "signal Temp: 200 is outside what its 8 bits carry"},
        {"Engine:Gear=Fast", "signal Gear: 'Fast' is neither a number nor one of its value names"},
    };
    for (const auto &c : cases) {
        auto r = tool({"send", "1", "--dbc", kDbc, "100#01", c.frame});
        EXPECT_EQ(r.code, 2) << c.frame;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.frame << ": " << r.err;
    }
    EXPECT_EQ(gw().counters().frames, 0u);
}

TEST_F(SignalsTest, GenSendsANamedMessageWithItsSignals) {
    auto r = tool({"gen", "1", "--dbc", kDbc, "-I", "Engine", "-D", "Speed=1200,Temp=20,Gear=Drive", "-n", "3",
                   "--flood"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto frames = framesReceived();
    ASSERT_EQ(frames.size(), 3u);
    for (const auto &f : frames) EXPECT_EQ(decode(f), (SentFrame{0x100, 8, kEngine}));
}

TEST_F(SignalsTest, MalformedFileIsOneLineNamingFileAndLineBeforeConnecting) {
    const std::string bad = dir_.write("bad.dbc", "VERSION \"\"\n\nBO_ 256 Engine: 8 ECU\n SG_ Speed : 0|16@3+ (1,0) [0|0] \"\" N\n");
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"dump", "1", "--dbc", bad}, {"send", "1", "--dbc", bad, "Engine"}, {"gen", "1", "--dbc", bad, "-I", "Engine"}}) {
        auto r = tool(args);
        EXPECT_EQ(r.code, 2) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(bad + ":4: '3+' is not a byte order and sign"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_TRUE(gw().connections().empty());
}

}  // namespace
