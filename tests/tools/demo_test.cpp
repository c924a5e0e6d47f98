// vexocan demo runs with no configuration and no gateway, within its time,
// and prints what it promises.
#include <regex>

#include "tools/tool_process.h"

using namespace vexo::tooltest;

namespace {

// Each test starts the vexocan binary as a child process and judges it from outside, by its exit
// code and the text it prints. The --keep test chains two runs: the configuration path and process
// id parsed from the first run's output let a second process query the simulator, which the test
// then stops itself.
TEST(DemoTest, RunsEndToEndInUnderTenSeconds) {
    TempDir empty;  // no vexocan.conf here, and VEXOCAN_CONFIG is not passed
    const auto start = Clock::now();
    // The shell changes folder for the child alone, and exec puts vexocan in the shell's place.
    // The 20 s limit exceeds the 10 s checked below, so a run of 12 s still finishes and fails on
    // its duration.
    auto r = run({"/bin/sh", "-c", "cd " + empty.path() + " && exec " + vexocanPath() + " demo"}, {},
                 20s);
    const auto took = Clock::now() - start;
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_LT(took, 10s);
    // These are substring searches, so the order of the lines is not checked, and texts end before
    // values that vary, such as the port.
    for (const char *promised : {
             "listening on 127.0.0.1:",
             "net 1 and net 2 -> 127.0.0.1:",
             "net 1 sent 100#11223344 1ABCDEF0#AABBCC 10F#: 3 confirmed by the gateway",
             "net 2 received 3:",
             "net2  100   [4]  11 22 33 44",
             "net2  1ABCDEF0   [3]  AA BB CC",
             "net1  100   [4]  11 22 33 44   echo",
             "net2  ev:5   [2]  AB CD   event",
             "plug-in version 0x2402",
             "identification \"GWSIM-SN-00001\"",
             "read back 0x00000014 (20)",
             "reconnected after",
             "1 baud-rate setting; the gateway's baud-rate code is 0x00000014 (20)",
             "net2  105   [2]  CA FE",
             "summary: 4 frames sent and confirmed, 5 messages received on net 2 (1 event), 3 local "
             "echoes, 1 reconnection, 0 lost",
             "demo finished: all steps worked",
         })
        EXPECT_NE(r.out.find(promised), std::string::npos) << promised << "\n" << r.out;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
}

// --keep leaves a configuration and a simulator behind it that answers.
TEST(DemoTest, KeepLeavesAConfigurationWithARunningSimulator) {
    auto r = vexocan({"demo", "--keep"}, {}, 20s);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(kept: configuration (\S+/vexocan\.conf)\n)")))
        << r.out;
    // Copied out because the next search overwrites m.
    const std::string config = m[1].str();
    // The port is matched but not captured, which leaves the pid as group 1.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(a simulator stays up on 127\.0\.0\.1:\d+ \(pid (\d+),)")))
        << r.out;
    const pid_t pid = std::stoi(m[1].str());
    auto status = vexocan({"status", "net2", "--config", config});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_NE(status.out.find("link up"), std::string::npos) << status.out;
    // A result of 0 also shows that the process still existed after the demo had exited.
    EXPECT_EQ(kill(pid, SIGTERM), 0);
    std::filesystem::remove_all(std::filesystem::path(config).parent_path());
}

// --help of every subcommand exits 0 and says what it is for.
class HelpTest : public ::testing::TestWithParam<const char *> {};

TEST_P(HelpTest, HelpExitsZero) {
    auto r = vexocan({GetParam(), "--help"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
    // The parameter serves twice, as the argument and as the name the help must mention.
    EXPECT_NE(r.out.find(GetParam()), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Subcommands, HelpTest,
                         ::testing::Values("dump", "send", "gen", "replay", "status", "baud", "gwsim",
                                           "demo"));

TEST(UsageTest, NoOrUnknownSubcommandIsAUsageError) {
    EXPECT_EQ(vexocan({}).code, 2);
    EXPECT_EQ(vexocan({"frobnicate"}).code, 2);
    EXPECT_EQ(vexocan({"--help"}).code, 0);
}

}  // namespace
