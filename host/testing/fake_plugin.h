// A stand-in plug-in for the host library's own tests: it exports
// canOpenPlugin and a function table that records each call, so that the
// loader and the handle objects can be checked without the real plug-in.
#pragma once

#include <stdint.h>

#include "api/can_api.h"

#define FAKE_FAIL_NET 99      // an open of this net fails with 19
#define FAKE_STAY_OPEN_NET 98 // the close of a handle on this net answers 77
#define FAKE_SLOT_RESULT 1000 // operations answer 1000 + slot

struct FakeCall {
    int slot;
    HostHandle *handle;
    const void *a, *b, *c;
    uint32_t code;
};

struct FakeState {
    // Load time: what the registry said, read as the real plug-in does.
    int loadRegistryResult;
    int32_t loadNet[20];
    char loadHost0[256];
    uint16_t loadPort0;
    uint32_t loadValues0[5]; // cmd, connect, link, keepalive, nodelay
    // The last open.
    int opens;
    int32_t net;
    uint32_t mode;
    int32_t txQueueSize, rxQueueSize;
    int64_t txTimeoutMs, rxTimeoutMs;
    uint32_t magicSeen;
    int closes;
    FakeCall last;
};

extern "C" VEXO_EXPORT struct FakeState *fakePluginState(void);
