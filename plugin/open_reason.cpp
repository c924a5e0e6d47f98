// Why a first open could not bring its gateway up. The open answers one
// code for all of it (384, or 386 for a name that does not resolve), the
// code hosts test for; the reason is kept per gateway beside it and told in
// words by canOpenFailureReason, which hosts find with dlsym. The words are
// those the tools print.
#include <cstdio>
#include <cstring>

#include "plugin.h"

namespace vexo {

namespace {

// Guards every gateway's lastOpen. Not the gateway lock: a first open holds
// that for up to its connect time-out, and the reason is asked for while
// another open waits.
VornMutex &reasonLock() {
    static VornMutex *m = [] {
        static VornMutex lock;
        vornMutexInitX(&lock, 1);
        return &lock;
    }();
    return *m;
}

// An attempt still in progress at the deadline tells the story once it has
// lasted as long as the pause between two attempts; a shorter one (a
// connect between two refusals, a handshake between two failed ones) says
// less than how the last attempt ended.
constexpr uint64_t kTellingPhaseNs = 250 * kMs;

OpenReason reasonOfStart(const GwServer *gw, uint64_t now) {
    VEXO_CHECK_HELD(gw->lock);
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

} // namespace

void keepOpenReason(GwServer *gw, int code) {
    OpenReason r = {};
    if (code == VEXO_RESOLVE)
        r.why = OpenWhy::Unresolved;
    else if (code == VEXO_THREAD_START)
        r = reasonOfStart(gw, nowNs());
    r.waitedMs = atomicLoad(gw->config.connectTimeout);
    Hold hold(reasonLock());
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
        Hold hold(reasonLock());
        r = canEthGwSvr[index].life.lastOpen;
    }
    return formatReason(r, size > 0 ? text : nullptr, size_t(size));
}
