// Control and status entry points.
#pragma once

#include "../plugin/records.h"

namespace vexo {

int canIoctlVxEth(HostHandle *h, uint32_t code, void *arg);
int canStatusVxEth(HostHandle *h, CanStatus *status);

// Pass-through record of code 0x800C.
struct PassThrough {
    uint32_t length;
    uint8_t *buffer;
};
static_assert(offsetof(PassThrough, buffer) == 8);

} // namespace vexo
