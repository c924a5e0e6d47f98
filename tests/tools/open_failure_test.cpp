// A gateway that fails the open is named the same way by every subcommand,
// in the text form and in --json, with the plug-in's code (384) and its
// reason: refused (at once, by the tool's own try, well before a 60 s
// connect time-out), no answer to the connect, or connected without an
// answer to the handshake, each with the time-out that ran out.
#include <nlohmann/json.hpp>

#include "api/result_codes.h"
#include "tools/raw_gateway.h"
#include "tools/tool_process.h"

using namespace vexo::tooltest;

namespace {

struct OpenFailureCase {
    const char *name;
    RawGateway::Kind kind;
    uint32_t connectTimeoutMs;
    int code;
    const char *symbol;
    const char *reason;
};

const OpenFailureCase kCases[] = {
    {"refused", RawGateway::Refuse, 60000, VEXO_THREAD_START, "VEXO_THREAD_START", "connection refused"},
    {"backlog_full", RawGateway::Full, 400, VEXO_THREAD_START, "VEXO_THREAD_START",
     "no answer to the connect within 400 ms"},
    {"never_answers", RawGateway::Mute, 400, VEXO_THREAD_START, "VEXO_THREAD_START",
     "connected, but no answer to the handshake within 400 ms"},
};

class OpenFailure : public ::testing::TestWithParam<OpenFailureCase> {
  protected:
    TempDir dir_;
};

TEST_P(OpenFailure, OneMessageInTextAndJson) {
    const auto &c = GetParam();
    RawGateway gw(c.kind);
    const auto cfg = dir_.write("gw.conf", configText({gw.port()}, c.connectTimeoutMs));
    const std::string line = "cannot open net 1 (gateway 127.0.0.1:" + std::to_string(gw.port()) +
                             "): " + c.reason + " (" + std::to_string(c.code) + ")\n";
    for (const char *sub : {"status", "dump", "send"}) {
        SCOPED_TRACE(sub);
        std::vector<std::string> args = {sub, "1"};
        if (std::string(sub) == "send") args.push_back("123#01");
        args.insert(args.end(), {"--config", cfg});
        auto r = vexocan(args, {}, 20s);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "vexocan " + std::string(sub) + ": " + line);
        EXPECT_EQ(r.out, "");
    }
    auto r = vexocan({"status", "1", "--json", "--config", cfg}, {}, 20s);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "vexocan status: " + line);
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["net"], "net1");
    EXPECT_EQ(j["link"], "down");
    EXPECT_EQ(j["error"]["operation"], "open");
    EXPECT_EQ(j["error"]["code"], c.code);
    EXPECT_EQ(j["error"]["name"], c.symbol);
    EXPECT_EQ(j["error"]["text"], c.reason);
}

INSTANTIATE_TEST_SUITE_P(Gateways, OpenFailure, ::testing::ValuesIn(kCases),
                         [](const auto &i) { return std::string(i.param.name); });

}  // namespace
