// vexocan status and baud as processes against a simulator with known
// information record values.
#include <nlohmann/json.hpp>

#include "api/result_codes.h"
#include "tools/tool_process.h"

using namespace vexo::tooltest;

namespace {

// Replaces the SetUp of ToolTest instead of extending it, so only this gateway is started, with
// these values. They differ from each other so that a swapped or misread field shows up in the
// output.
class StatusTest : public ToolTest {
  protected:
    void SetUp() override {
        gwsim::Config cfg;
        cfg.baudRate = 0x1C;
        cfg.info.value10 = 0x1234;
        cfg.info.value12 = 0x5678;
        cfg.info.value14 = 0x9ABC;
        // This byte becomes the top byte of the status word and value14 its low 16 bits: 0x81 and
        // 0x9ABC give 0x81009ABC.
        cfg.info.byte32 = int8_t(0x81);
        cfg.info.features = 0xFFFF;  // the plug-in keeps 0x0863 of it
        // Fourteen bytes, nine of them text. The "ident" text ends at the first zero, while
        // "identBytes" shows all fourteen as 28 hex digits.
        cfg.info.ident = {'T', 'E', 'S', 'T', '-', 'G', 'W', '-', '7', 0, 0, 0, 0, 0};
        startGateway(cfg);
    }
};

TEST_F(StatusTest, JsonCarriesTheGatewayValues) {
    auto r = tool({"status", "1", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["net"], "net1");
    EXPECT_EQ(j["gateway"], gw().address());
    EXPECT_EQ(j["link"], "up");
    EXPECT_EQ(j["pluginVersion"], 0x2402);
    // The numbering crosses over: infoValue1 is value12 and infoValue2 is value10.
    EXPECT_EQ(j["infoValue1"], 0x5678);
    EXPECT_EQ(j["infoValue2"], 0x1234);
    EXPECT_EQ(j["statusWord"], 0x81009ABCu);
    EXPECT_EQ(j["featureBits"], 0x0863);
    // Follows from bit 0x0800 of the feature bits; the plain text lists the remaining 0x0063 as
    // other bits.
    EXPECT_EQ(j["extendedIoctls"], true);
    EXPECT_EQ(j["ident"], "TEST-GW-7");
    EXPECT_EQ(j["identBytes"], "544553542D47572D370000000000");
    EXPECT_EQ(j["baudRate"], 0x1C);
    EXPECT_EQ(j["baudRateSet"], true);
    const std::string info = j["info"];
    // Two hex digits a byte, so 76 digits are a record of 38 bytes. Byte 10 therefore starts at
    // digit 20, and value10, value12 and value14 follow each other there, high byte first.
    ASSERT_EQ(info.size(), 76u);
    EXPECT_EQ(info.substr(20, 12), "123456789ABC");  // bytes 10..15
}

TEST_F(StatusTest, PlainTextInWords) {
    auto r = tool({"status", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Each part is searched for separately, so their order is free, but the column spacing inside
    // a part is checked.
    for (const char *part : {"link up", "plug-in version     0x2402 (2.4.2)",
                             "gateway version     0x5678 0x1234", "status word         0x81009ABC",
                             "features            0x0863: extended I/O controls 22..26, other bits 0x0063",
                             "identification      \"TEST-GW-7\"", "baud-rate code      0x0000001C (28)"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
}

TEST_F(StatusTest, CommandWithoutReplyNamesTheCode) {
    // The first connection's handshake does not ask for the baud rate; the
    // query does, and gets no reply.
    gwsim::Faults f;
    // Only command 3 stays unanswered; the other commands still get replies, so the connection
    // comes up and the failure belongs to the query.
    f.mute = gwsim::CodeSel::only(3);
    gw().setFaults(f);
    auto r = tool({"baud", "1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("net 1: reading the baud-rate code: gateway command failed (385)"),
              std::string::npos)
        << r.err;
}

TEST_F(StatusTest, BaudReadsAndSets) {
    auto r = tool({"baud", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "net 1: baud-rate code 0x0000001C (28)\n");
    // Each call is a new process, so the code is kept by the gateway and not by the tool.
    // Hexadecimal and decimal input are both taken.
    r = tool({"baud", "1", "0x14"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "net 1: baud-rate code 0x00000014 (20)\n");
    // Asks the simulator itself, since the printed line alone could be an echo of the argument.
    EXPECT_EQ(gw().baudRate(), 0x14u);
    // 2147483647 is 0x7FFFFFFF, the code that is printed as "not set" instead of in decimal.
    r = tool({"baud", "1", "2147483647"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "net 1: baud-rate code 0x7FFFFFFF (not set)\n");
}

TEST_F(StatusTest, BadBaudCodeIsAUsageError) {
    // 0x100000000 is 2^32, one more than 32 bits hold; "12k" starts as a number but does not end
    // as one.
    for (const char *code : {"x", "0x100000000", "-1", "12k"}) {
        auto r = tool({"baud", "1", code});
        EXPECT_EQ(r.code, 2) << code;
        EXPECT_NE(r.err.find("is not a 32-bit number"), std::string::npos) << r.err;
    }
    EXPECT_EQ(gw().counters().accepted, 0u);
}

TEST_F(StatusTest, ConfigurationFromTheEnvironment) {
    // Calls vexocan() directly because tool() would add --config. Child drops an inherited
    // VEXOCAN_CONFIG, so the one given here is the only one.
    auto r = vexocan({"baud", "1"}, {"VEXOCAN_CONFIG=" + config()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "net 1: baud-rate code 0x0000001C (28)\n");
}

TEST_F(StatusTest, MissingOrInvalidConfiguration) {
    // file() only builds the path and creates nothing, so the file does not exist. A configuration
    // problem exits with 1, not with the 2 of a usage error.
    auto r = vexocan({"status", "1", "--config", dir_.file("none.conf")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("none.conf"), std::string::npos) << r.err;
    // 99999 is above the largest port, 65535, and stands on the fourth line, which the error has
    // to name as bad.conf:4.
    const auto bad = dir_.write("bad.conf", "[gateway 0]\nnet = 1\nhost = 127.0.0.1\nport = 99999\n");
    r = vexocan({"status", "1", "--config", bad});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("bad.conf:4"), std::string::npos) << r.err;
    EXPECT_EQ(gw().counters().accepted, 0u);
}

}  // namespace
