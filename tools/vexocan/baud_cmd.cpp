// `vexocan baud NET [CODE]`: read or set the baud-rate code.
#include "vexocan/subcommands.h"

#include "vexocan/frame_syntax.h"
#include "vexocan/tool_common.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>

namespace vexocan {

namespace {

// Reads a gateway's baud-rate code over one handle, setting it first when a new code is given.
// CLI11 fills the options, and the returned Subcommand hands them to runBaud, which parses the
// code, starts the session, resolves the net and opens the handle before it issues an ioctl. What
// is printed is the value read back from the gateway, not the one typed.
struct BaudOptions {
    CommonOptions common;
    std::string net;
    std::string code;
};

int runBaud(const BaudOptions &o) {
    const std::string cmd = "baud";
    uint64_t code = 0;
    if (!o.code.empty() && !parseNumber(o.code, 0xFFFFFFFF, &code))
        throw UsageError("baud-rate code '" + o.code + "' is not a 32-bit number (decimal or 0x hex)");
    Session session(cmd);
    if (!session.start(o.common, {o.net})) return kExitFailure;
    const int32_t netNo = session.resolveNet(o.net);
    auto h = session.open(netNo, 0, 16, 16, 0, 0);
    if (!h) return kExitFailure;
    const std::string net = "net " + std::to_string(netNo);
    if (!o.code.empty()) {
        uint32_t value = uint32_t(code);
        const int r = h->ioctl(kIoctlSetBaud, &value);
        if (r) return failResult(cmd, net + ": setting the baud-rate code", r);
    }
    uint32_t baud = 0;
    const int r = h->ioctl(kIoctlGetBaud, &baud);
    if (r) return failResult(cmd, net + ": reading the baud-rate code", r);
    if (o.common.json) {
        nlohmann::ordered_json j;
        j["net"] = "net" + std::to_string(netNo);
        j["baudRate"] = baud;
        j["baudRateSet"] = baud != kBaudNotSet;
        if (!o.code.empty()) j["changed"] = true;
        std::printf("%s\n", j.dump().c_str());
        return kExitOk;
    }
    std::printf("%s: baud-rate code %s\n", net.c_str(), baudCodeText(baud).c_str());
    return kExitOk;
}

}  // namespace

Subcommand addBaudCommand(CLI::App &app) {
    auto o = std::make_shared<BaudOptions>();
    CLI::App *c = app.add_subcommand("baud", "Read or set the baud-rate code of a net's gateway");
    c->footer("Read the baud-rate code of a net's gateway, or set it and read it back. Codes are the "
        "gateway's own; 0x7FFFFFFF means none is set.");
    addNetArgument(c, &o->net);
    c->add_option("CODE", o->code, "New baud-rate code, decimal or 0x hex")->type_name("CODE");
    addJsonOption(c, &o->common, "Print one JSON object instead");
    addCommonOptions(c, &o->common);
    // The shared pointer in the lambda keeps the options alive, since CLI11 writes into them after
    // this function has returned.
    return Subcommand{c, [o] { return runBaud(*o); }};
}

}  // namespace vexocan
