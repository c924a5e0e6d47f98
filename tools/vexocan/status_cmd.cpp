// `vexocan status NET`: the gateway's status record and information in words.
#include "vexocan/subcommands.h"

#include "vexocan/tool_common.h"

#include <nlohmann/json.hpp>

#include "vexohost/c_api.h"

#include <cstdio>
#include <memory>
#include <string>

namespace vexocan {

namespace {

constexpr uint32_t kIoctlInfo = 0x8006;
constexpr uint16_t kFeatureExtendedIoctl = 0x0800;
// The ioctl call passes no length, so the buffer must hold the whole record.
constexpr size_t kInfoSize = 38;

struct StatusOptions {
    CommonOptions common;
    std::string net;
};

// digits counts the hex digits without the 0x and pads with zeros: hex(0x800, 4) gives 0x0800. A
// value that needs more digits is printed in full, and 16 digits still fit the buffer.
std::string hex(uint64_t v, int digits) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, (unsigned long long)v);
    return buf;
}

// The separator goes before every byte but the first, so 0A and FF with a space give "0A FF"; an
// empty separator gives "0AFF".
std::string hexBytes(const uint8_t *b, size_t n, const char *sep) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        if (i && *sep) s += sep;
        std::snprintf(buf, sizeof buf, "%02X", b[i]);
        s += buf;
    }
    return s;
}

// The identification bytes as text, up to the first NUL; other bytes as '.'.
std::string identText(const uint8_t *b, size_t n) {
    std::string s;
    // n bounds the loop, so the bytes need no terminating NUL. 41 07 42 00 43 gives "A.B".
    for (size_t i = 0; i < n && b[i]; ++i) s += (b[i] >= 0x20 && b[i] < 0x7F) ? char(b[i]) : '.';
    return s;
}

// The top four bits are the major number, the next four the minor, and the low byte is printed in
// decimal: 0x1234 gives 1.2.52.
std::string versionText(uint16_t v) {
    return std::to_string(v >> 12) + "." + std::to_string((v >> 8) & 0xF) + "." +
           std::to_string(v & 0xFF);
}

// 0x0801 gives "0x0801: extended I/O controls 22..26, other bits 0x0001", 0x0001 gives "0x0001:
// other bits 0x0001", and 0 gives just "0x0000".
std::string featureText(uint16_t bits) {
    std::string s = hex(bits, 4);
    if (bits & kFeatureExtendedIoctl) s += ": extended I/O controls 22..26";
    const uint16_t others = bits & ~kFeatureExtendedIoctl;
    if (others) s += std::string(bits & kFeatureExtendedIoctl ? "," : ":") + " other bits " + hex(others, 4);
    return s;
}

int runStatus(const StatusOptions &o) {
    const std::string cmd = "status";
    Session session(cmd);
    if (!session.start(o.common, {o.net})) return kExitFailure;
    const int32_t net = session.resolveNet(o.net);
    const std::string gateway = session.gatewayAddress(net);
    nlohmann::ordered_json j;
    j["net"] = "net" + std::to_string(net);
    j["gateway"] = gateway;
    if (session.configPath().empty()) j["config"] = nullptr;
    else j["config"] = session.configPath();
    // The error as the line on standard error says it, with its code's symbol.
    auto printJsonError = [&](const std::string &what, int code, const std::string &text) {
        j["link"] = code == VEXO_NOT_CONNECTED || code == VEXO_THREAD_START ? "down" : "unknown";
        j["error"] = {{"operation", what}, {"code", code}, {"name", vexohost_result_name(code)},
                      {"text", text}};
        std::printf("%s\n", j.dump().c_str());
    };
    auto fail = [&](const std::string &what, int code) {
        if (o.common.json) printJsonError(what, code, vexohost::resultName(code));
        return failResult(cmd, "net " + std::to_string(net) + ": " + what, code);
    };

    int openResult = 0;
    auto h = session.open(net, 0, 16, 16, 0, 0, &openResult);
    if (!h) {
        if (o.common.json) printJsonError("open", openResult, session.openFailureReason(net, openResult));
        return kExitFailure;
    }
    CanStatus st{};
    int r = h->status(&st);
    if (r) return fail("status", r);
    uint8_t info[kInfoSize] = {};
    r = h->ioctl(kIoctlInfo, info);
    if (r) return fail("information record", r);
    uint32_t baud = 0;
    r = h->ioctl(kIoctlGetBaud, &baud);
    if (r) return fail("baud-rate query", r);

    if (o.common.json) {
        j["link"] = "up";
        j["pluginVersion"] = st.pluginVersion;
        j["infoValue1"] = st.infoValue1;
        j["infoValue2"] = st.infoValue2;
        j["statusWord"] = st.statusWord;
        j["featureBits"] = st.featureBits;
        j["extendedIoctls"] = (st.featureBits & kFeatureExtendedIoctl) != 0;
        j["ident"] = identText(st.identBytes, sizeof st.identBytes);
        j["identBytes"] = hexBytes(st.identBytes, sizeof st.identBytes, "");
        j["baudRate"] = baud;
        j["baudRateSet"] = baud != kBaudNotSet;
        j["info"] = hexBytes(info, sizeof info, "");
        std::printf("%s\n", j.dump().c_str());
        return kExitOk;
    }
    std::printf("net %d: gateway %s, link up\n", net, gateway.c_str());
    if (session.configPath().empty())
        std::printf("  configuration       none (the gateway is named on the %s)\n",
                    session.configHow() == "--host" ? "command line with --host" : "command line");
    else
        std::printf("  configuration       %s%s\n", session.configPath().c_str(),
                    session.configHow() == "found" ? "" : (" (" + session.configHow() + ")").c_str());
    std::printf("  plug-in version     %s (%s)\n", hex(st.pluginVersion, 4).c_str(),
                versionText(st.pluginVersion).c_str());
    std::printf("  gateway version     %s %s (information bytes 12..13 and 10..11)\n",
                hex(st.infoValue1, 4).c_str(), hex(st.infoValue2, 4).c_str());
    std::printf("  status word         %s\n", hex(st.statusWord, 8).c_str());
    std::printf("  features            %s\n", featureText(st.featureBits).c_str());
    std::printf("  identification      \"%s\" (%s)\n", identText(st.identBytes, sizeof st.identBytes).c_str(),
                hexBytes(st.identBytes, sizeof st.identBytes, " ").c_str());
    std::printf("  baud-rate code      %s\n", baudCodeText(baud).c_str());
    std::printf("  information record  %s\n", hexBytes(info, sizeof info, " ").c_str());
    return kExitOk;
}

}  // namespace

Subcommand addStatusCommand(CLI::App &app) {
    // Shared with the run lambda, since parsing writes to these fields after this function has
    // returned.
    auto o = std::make_shared<StatusOptions>();
    CLI::App *c = app.add_subcommand("status", "Show the status and information of a net's gateway");
    c->footer("Show the gateway of a net: the configuration file used, link state, plug-in "
        "version, the gateway's version values, status word, feature bits, identification bytes, "
        "baud-rate code and the raw information record. Exits with 1 if the gateway cannot be "
        "reached or a query fails.");
    addNetArgument(c, &o->net);
    addJsonOption(c, &o->common, "Print one JSON object instead (also on failure, with \"error\")");
    addCommonOptions(c, &o->common);
    return Subcommand{c, [o] { return runStatus(*o); }};
}

}  // namespace vexocan
