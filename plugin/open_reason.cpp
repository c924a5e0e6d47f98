// Why a first open could not bring its gateway up. The open answers one
// code for all of it (384, or 386 for a name that does not resolve), the
// code hosts test for; the reason is kept per gateway beside it and told in
// words by canOpenFailureReason, which hosts find with dlsym. The words are
// those the tools print. While a first open waits, the function tells what
// the gateway has answered for certain so far, so that a tool a person
// waits on may give up at a refusal without waiting out the time-out.
#include <cstdio>
#include <cstring>

#include "plugin.h"

namespace vexo {

namespace {

// An attempt still in progress at the deadline tells the story once it has
// lasted as long as the pause between two attempts; a shorter one (a
// connect between two refusals, a handshake between two failed ones) says
// less than how the last attempt ended.
constexpr uint64_t kTellingPhaseNs = 250 * kMs;

// reasonLock held.
OpenReason reasonOfStart(const GwServer *gw, uint64_t now) {
    VEXO_CHECK_HELD(gw->life.reasonLock);
    if (atomicLoad(gw->life.rx.up))
        return {OpenWhy::ThreadStart, 0, 0, 0, 0};
    const GwAttempts &a = gw->life.attempts;
    bool telling = a.now != OpenWhy::None && now - a.since >= kTellingPhaseNs;
    if (a.ended.why == OpenWhy::None || telling)
        return {a.now == OpenWhy::None ? OpenWhy::NoAnswer : a.now, 0, 0, 0, 0};
    return a.ended;
}

int formatReason(const OpenReason &r, char *text, size_t size) {
    switch (r.why) {
    case OpenWhy::None:
        break;
    case OpenWhy::Unresolved:
        return std::snprintf(text, size, "gateway host name did not resolve");
    case OpenWhy::NoAnswer:
        return std::snprintf(text, size, "no answer to the connect within %u ms", r.waitedMs);
    case OpenWhy::Refused:
        return std::snprintf(text, size, "connection refused");
    case OpenWhy::ConnectError:
        return std::snprintf(text, size, "connect failed: %s", std::strerror(r.error));
    case OpenWhy::NoHandshake:
        return std::snprintf(text, size, "connected, but no answer to the handshake within %u ms",
                             r.waitedMs);
    case OpenWhy::HandshakeFailed:
        return std::snprintf(text, size,
                             "connected, but the gateway failed command %u of the handshake "
                             "(result %d)",
                             r.command, r.result);
    case OpenWhy::ThreadStart:
        return std::snprintf(text, size, "gateway threads did not start in time");
    }
    if (size > 0)
        text[0] = '\0';
    return 0;
}

// While a first open still waits for the receive thread's first handshake,
// what the gateway has answered for certain (a refusal, a failed command of
// the handshake); nothing while it has merely not answered yet, which only
// the time-out makes a reason. reasonLock held.
OpenReason reasonSoFar(const GwServer *gw) {
    OpenReason r = reasonOfStart(gw, nowNs());
    bool certain = r.why == OpenWhy::Refused || r.why == OpenWhy::HandshakeFailed ||
                   r.why == OpenWhy::ConnectError;
    return certain ? r : OpenReason{};
}

bool firstOpenWaiting(const GwServer *gw) {
    return atomicLoad(gw->life.state) == GwState::Starting && !atomicLoad(gw->life.rx.up);
}

} // namespace

void keepOpenReason(GwServer *gw, int code) {
    Hold hold(gw->life.reasonLock);
    OpenReason r = {};
    if (code == VEXO_RESOLVE)
        r.why = OpenWhy::Unresolved;
    else if (code == VEXO_THREAD_START)
        r = reasonOfStart(gw, nowNs());
    r.waitedMs = atomicLoad(gw->config.connectTimeout);
    gw->life.lastOpen = r;
}

} // namespace vexo

using namespace vexo;

extern "C" int32_t canOpenFailureReason(int32_t net, char *text, int32_t size) {
    if (!text || size < 0)
        size = 0;
    int index = findGateway(net);
    OpenReason r = {};
    if (index >= 0) {
        GwServer *gw = &canEthGwSvr[index];
        Hold hold(gw->life.reasonLock);
        r = firstOpenWaiting(gw) ? reasonSoFar(gw) : gw->life.lastOpen;
    }
    return formatReason(r, size > 0 ? text : nullptr, size_t(size));
}
