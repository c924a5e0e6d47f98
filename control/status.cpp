// Status query: the gateway's information record, decoded into the host's
// status record together with the plug-in's version.
#include <cstring>

#include "control.h"

namespace vexo {

namespace {

constexpr uint16_t kFeatureMask = 0x0863;

} // namespace

int canStatusVxEth(HostHandle *h, CanStatus *status) {
    if (!status)
        return handleValid(h) ? VEXO_EINVAL : VEXO_EBADFD;
    std::memset(status, 0, sizeof *status);
    uint8_t info[VEXO_INFO_RECORD_SIZE] = {};
    int r = canIoctlVxEth(h, VEXO_IOCTL_GW_INFO, info);
    if (r != VEXO_OK)
        return r;
    status->infoValue1 = getBe16(info + VEXO_INFO_VALUE1);
    status->infoValue2 = getBe16(info + VEXO_INFO_VALUE2);
    status->pluginVersion = VEXO_PLUGIN_VERSION;
    status->statusWord = uint32_t(info[VEXO_INFO_STATUS_HIGH]) << 24 | getBe16(info + VEXO_INFO_STATUS_LOW);
    std::memcpy(status->identBytes, info + VEXO_INFO_IDENT, sizeof status->identBytes);
    status->featureBits = getBe16(info + VEXO_INFO_FEATURES) & kFeatureMask;
    return VEXO_OK;
}

} // namespace vexo
