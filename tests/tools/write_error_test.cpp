// Every subcommand that writes checks its writes: with standard output (or
// the log file) on a full device it says what failed and exits 1, instead of
// a summary of what was never written.
#include "tools/tool_process.h"

using namespace vexo::tooltest;

namespace {

struct WriteCase {
    const char *name;
    std::vector<std::string> args;  // after "vexocan", before --config
    bool injectFrames;              // a dump waiting for 3 frames
    const char *message;
};

class WriteErrorTest : public ToolTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteErrorTest, FullDeviceFailsLoudly) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full on this machine";
    const auto &c = GetParam();
    const std::string log = dir_.write("in.log", "(1.000000) net1 123#01\n(1.000100) net1 124#02\n");
    std::string cmd = "exec '" + vexocanPath() + "'";
    for (auto a : c.args) {
        if (a == "LOG") a = log;
        cmd += " '" + a + "'";
    }
    cmd += " --config '" + config() + "' >/dev/full";
    Child t({"/bin/sh", "-c", cmd});
    if (c.injectFrames) {
        ASSERT_TRUE(t.waitForErr("receiving")) << t.err();
        // The first failed write ends the dump, so later frames may find
        // no one listening.
        ASSERT_EQ(gw().inject(simFrame(0x001, {1})), 1u);
        for (uint32_t id : {0x002u, 0x003u}) gw().inject(simFrame(id, {1}));
    }
    EXPECT_EQ(t.wait(), 1) << t.err();
    EXPECT_NE(t.err().find(c.message), std::string::npos) << t.err();
    // One line says it, not one per layer that noticed.
    size_t said = 0;
    for (const auto &l : splitLines(t.err())) said += l.find("writing ") != std::string::npos;
    EXPECT_EQ(said, 1u) << t.err();
}

INSTANTIATE_TEST_SUITE_P(
    Subcommands, WriteErrorTest,
    ::testing::Values(
        WriteCase{"DumpLog", {"dump", "1", "-L", "-n", "3"}, true,
                  "vexocan dump: writing standard output: No space left on device"},
        WriteCase{"DumpConsole", {"dump", "1", "-n", "3"}, true,
                  "vexocan dump: writing standard output: No space left on device"},
        WriteCase{"DumpJson", {"dump", "1", "--json", "-n", "3"}, true,
                  "vexocan dump: writing standard output: No space left on device"},
        WriteCase{"DumpFile", {"dump", "1", "-f", "/dev/full", "-n", "3"}, true,
                  "vexocan dump: writing /dev/full: No space left on device"},
        WriteCase{"Send", {"send", "1", "123#01"}, false,
                  "vexocan send: writing standard output: No space left on device"},
        WriteCase{"Gen", {"gen", "1", "-n", "2", "-g", "1"}, false,
                  "vexocan gen: writing standard output: No space left on device"},
        WriteCase{"Replay", {"replay", "1", "LOG", "-t"}, false,
                  "vexocan replay: writing standard output: No space left on device"},
        WriteCase{"Status", {"status", "1"}, false,
                  "vexocan status: writing standard output: No space left on device"},
        WriteCase{"StatusJson", {"status", "1", "--json"}, false,
                  "vexocan status: writing standard output: No space left on device"},
        WriteCase{"Baud", {"baud", "1"}, false,
                  "vexocan baud: writing standard output: No space left on device"}),
    [](const auto &info) { return std::string(info.param.name); });

// The summary of a dump whose writes failed does not claim them.
TEST_F(ToolTest, DumpStopsAtTheFirstFailedWrite) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full on this machine";
    Child t({"/bin/sh", "-c", "exec '" + vexocanPath() + "' dump 1 -L --config '" + config() + "' >/dev/full"});
    ASSERT_TRUE(t.waitForErr("receiving")) << t.err();
    ASSERT_EQ(gw().inject(simFrame(0x001, {1})), 1u);
    // No Ctrl-C: the failed write alone ends it.
    EXPECT_EQ(t.wait(), 1) << t.err();
    EXPECT_NE(t.err().find("1 message "), std::string::npos) << t.err();
}

}  // namespace
