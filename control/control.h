// Control and status entry points.
#pragma once

#include "../plugin/records.h"

namespace vexo {

int canIoctlVxEth(HostHandle *h, uint32_t code, void *arg);
int canStatusVxEth(HostHandle *h, CanStatus *status);

// The pass-through record's layout is fixed: the pointer at offset 8.
static_assert(offsetof(VexoPassThrough, buffer) == 8);

} // namespace vexo
