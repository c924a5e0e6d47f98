// `vexocan send NET FRAME...`: transmit frames given as ID#DATA.
#include "vexocan/subcommands.h"

#include "vexocan/frame_syntax.h"
#include "vexocan/signal_view.h"
#include "vexocan/tool_common.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vexocan {

namespace {

struct SendOptions {
    CommonOptions common;
    std::string net;
    std::vector<std::string> frames;
    bool noWait = false;
    int64_t timeoutMs = 2000;
    std::string dbcFile;  // --dbc: frames may name a message and its signals
};

// Frames handed over without waiting go out through the plug-in's transmit
// thread; closing the last handle stops that thread, so give it a moment.
constexpr uint64_t kNoWaitGraceNs = 100'000'000;

int runSend(const SendOptions &o) {
    const std::string cmd = "send";
    // Every frame is checked before anything is loaded or sent.
    std::vector<CanMsg> msgs;
    const std::shared_ptr<const SignalView> signals = o.dbcFile.empty() ? nullptr : SignalView::load(o.dbcFile);
    for (const auto &text : o.frames) {
        std::string why;
        auto f = parseFrame(text, &why);
        // Not ID#DATA: with a DBC file, a message by name with its signals.
        if (!f && signals && text.find('#') == std::string::npos) f = signals->frame(text, &why);
        if (!f) throw UsageError(why);
        msgs.push_back(f->toMsg());
    }
    if (msgs.size() > 255) throw UsageError("at most 255 frames in one call");

    StopSignals::install();
    Session session(cmd);
    if (!session.start(o.common, {o.net})) return kExitFailure;
    const int32_t net = session.resolveNet(o.net);
    auto h = session.open(net, 0, 256, 16, o.noWait ? 0 : o.timeoutMs, 0);
    if (!h) return kExitFailure;
    vexohost::Handle *raw = h.get();
    StopSignals::onStop([raw] { raw->ioctl(10); });  // ends a waiting write with 4

    const std::string iface = "net" + std::to_string(net);
    int32_t n = int32_t(msgs.size());
    const int r = o.noWait ? h->send(msgs.data(), &n) : h->write(msgs.data(), &n);
    StopSignals::clearCallbacks();
    if (r != 0) return failResult(cmd, iface + ": " + (o.noWait ? "send" : "write"), r);
    if (size_t(n) < msgs.size()) {
        printError(cmd, iface + ": only " + std::to_string(n) + " of " +
                            std::to_string(msgs.size()) + " frames were taken");
        return kExitFailure;
    }
    if (o.noWait) sleepUntilNs(monotonicNs() + kNoWaitGraceNs);
    if (o.common.json) {
        nlohmann::ordered_json j;
        j["net"] = iface;
        j["frames"] = n;
        j["confirmed"] = !o.noWait;
        std::printf("%s\n", j.dump().c_str());
    } else if (o.noWait) {
        std::printf("%s: %d frame%s handed over (not waiting for confirmation)\n", iface.c_str(), n,
                    n == 1 ? "" : "s");
    } else {
        std::printf("%s: %d frame%s sent and confirmed by the gateway\n", iface.c_str(), n,
                    n == 1 ? "" : "s");
    }
    return kExitOk;
}

}  // namespace

Subcommand addSendCommand(CLI::App &app) {
    auto o = std::make_shared<SendOptions>();
    CLI::App *c = app.add_subcommand("send", "Send frames given as ID#DATA");
    c->footer("Send CAN frames given as ID#DATA: 123#DEADBEEF (11-bit, 3 hex digits), "
        "12345678#00.11.22 (29-bit, 8 hex digits), 123# (no data). Waits until the gateway has "
        "confirmed every frame unless --no-wait. With --dbc FILE a frame may also be a message of "
        "the file by name with signal values, NAME:SIGNAL=VALUE,... (physical values, or names of "
        "the signal's value descriptions; signals not given are sent as raw 0): "
        "Engine:Speed=1200,Gear=Drive. Every frame is checked first: a bad one sends "
        "nothing and exits with 2.");
    addNetArgument(c, &o->net);
    c->add_option("FRAME", o->frames, "Frames, ID#DATA, up to 8 data bytes (or NAME:SIGNAL=VALUE,... with --dbc)")
        ->required();
    c->add_option("--dbc", o->dbcFile, "A DBC file whose messages FRAME may name")->type_name("FILE");
    c->add_flag("--no-wait", o->noWait,
                "Hand the frames to the plug-in and return without waiting for the gateway's "
                "confirmation");
    addConfirmTimeoutOption(c, &o->timeoutMs, "Milliseconds to wait for the confirmation (0: no limit)");
    addJsonOption(c, &o->common, "Print one JSON object as the result");
    addCommonOptions(c, &o->common);
    return Subcommand{c, [o] { return runSend(*o); }};
}

}  // namespace vexocan
