// Texts of the result codes, for the command-line tools.
#include "vexohost/host.h"

namespace vexohost {
namespace {
// A named array has one address, which lets describeResult recognise an unnamed code by pointer.
const char kUnknown[] = "unknown result";
}

const char *resultName(int code) {
    switch (code) {
    case VEXO_OK: return "success";
    case VEXO_EINTR: return "transfer aborted";
    case VEXO_ENOMEM: return "out of resources";
    case VEXO_ENODEV: return "no gateway for net";
    case VEXO_EINVAL: return "invalid argument";
    case VEXO_ENOSYS: return "not implemented";
    case VEXO_EBADFD: return "invalid handle";
    case VEXO_RX_TIMEOUT: return "receive time-out";
    case VEXO_TX_TIMEOUT: return "transmit time-out";
    case VEXO_TX_ABORTED: return "transmission aborted";
    case VEXO_RING_FULL: return "transmit ring full";
    case VEXO_NO_ID: return "no identifier enabled";
    case VEXO_ID_ENABLED: return "identifier already enabled";
    case VEXO_ID_NOT_ENABLED: return "identifier not enabled";
    case VEXO_WRITE_BUSY: return "write already in progress";
    case VEXO_READ_BUSY: return "read already in progress";
    case VEXO_NOT_CONNECTED: return "gateway not connected";
    case VEXO_CLOSED: return "handle closed while waiting";
    case VEXO_UNSUPPORTED: return "not supported by the gateway";
    case VEXO_THREAD_START: return "gateway not brought up within the connect time-out";
    case VEXO_CMD_FAILED: return "gateway command failed";
    case VEXO_RESOLVE: return "gateway host name did not resolve";
    case VEXO_BAD_RANGE: return "range backwards or payload too large";
    case VEXO_CANNOT_READ: return "handle may not read";
    case kPluginNotLoaded: return "plug-in not loaded";
    case kNoEntryPoint: return "no entry point in the function table";
    }
    return kUnknown;
}

std::string describeResult(int code) {
    const char *name = resultName(code);
    // Compares addresses, not characters, which works because resultName returns this very array.
    // kPluginNotLoaded has a name and gives "plug-in not loaded (-4096)".
    if (name == kUnknown)
        return "error " + std::to_string(code);
    return std::string(name) + " (" + std::to_string(code) + ")";
}

std::string openFailureText(const Host &host, int32_t net, int code) {
    // The plug-in's reason says why the gateway could not be brought up
    // ("connection refused"); a plug-in without one, or any other failure,
    // is named by its code.
    if (std::string reason = host.openFailureReason(net); !reason.empty())
        return reason;
    const char *name = resultName(code);
    return name == kUnknown ? "error " + std::to_string(code) : std::string(name);
}

} // namespace vexohost
