// Control and status entry points.
#pragma once

#include "../datapath/records.h"

namespace vexo {

int canIoctlVxEth(HostHandle *h, uint32_t code, void *arg);
int canStatusVxEth(HostHandle *h, CanStatus *status);
// VEXO_IOCTL_CHANGE_IDS: range[0]..range[1] enable/disable (bit 31).
int changeIdRange(HostHandle *h, const int32_t *range);

// The pass-through record's layout is fixed: the pointer at offset 8.
static_assert(offsetof(VexoPassThrough, buffer) == 8);

} // namespace vexo
