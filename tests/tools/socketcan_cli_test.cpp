// `vexocan bridge` and `vexocan gwsim --can`: what is refused before any
// interface is touched, and an interface that cannot be opened. Needs no
// CAN support (the SocketCAN traffic itself is tested in tests/socketcan).
#include "tools/tool_process.h"

namespace vexo::tooltest {
namespace {

struct Refusal {
    std::vector<std::string> args;
    int code;
    std::string says;  // on standard error
};

class SocketcanCli : public ToolTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SocketcanCli, RefusesWithTheReason) {
    const auto &c = GetParam();
    // gwsim takes no configuration; bridge gets the generated one.
    const auto r = c.args[0] == "gwsim" ? vexocan(c.args) : tool(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Ctrl-C stops"), std::string::npos) << "it started anyway";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SocketcanCli,
    ::testing::Values(
        Refusal{{"bridge", "net1"}, 2, "IFACE is required"},
        Refusal{{"bridge", "net9", "vcan0"}, 2, "unknown net 'net9'"},
        Refusal{{"bridge", "net1", "vcan0", "0~0"}, 2, "let no identifier through"},
        Refusal{{"bridge", "net1", "vcan0", "12X"}, 2, "12X"},
        // No such interface (or, on a kernel without CAN, no CAN sockets):
        // named, exit 1, nothing opened.
        Refusal{{"bridge", "net1", "nosuch0"}, 1, "nosuch0: "},
        Refusal{{"gwsim", "--can", "nosuch0", "--duration", "5"}, 1, "nosuch0: "},
        Refusal{{"gwsim", "--can", "vcan0", "--gen", "123:8:1000"}, 2, "--gen does not apply with --can"},
        Refusal{{"gwsim", "--can", "vcan0", "--baud", "0x14"}, 2, "--baud does not apply with --can"},
        Refusal{{"gwsim", "--can", "vcan0", "--replay", "x.pcap"}, 2, "--replay and --can exclude each other"}));

}  // namespace
}  // namespace vexo::tooltest
