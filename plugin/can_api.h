/* The records exchanged between the host and the plug-in, the function
 * table and the exported open. Layouts are fixed (x86-64, little-endian). */
#ifndef VEXO_CAN_API_H
#define VEXO_CAN_API_H

#include <stddef.h>
#include <stdint.h>

#include "result_codes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEXO_HANDLE_MAGIC 0x0D3B6A17u
#define VEXO_HANDLE_CLOSED 0xFFFFFFFFu
#define VEXO_PLUGIN_VERSION 0x2402
#define VEXO_PLUGIN_TAG 0x504C5547u
#define VEXO_FN_COUNT 32

/* Identifier classes. */
#define VEXO_ID_EXT_FLAG 0x20000000u   /* 29-bit identifier */
/* This value equals VEXO_ID_NOCONF_BIT, and VEXO_ID_NOCONF_BASE contains the same bit. A test of
   bit 30 alone therefore matches events as well as the 0x41000000 class; telling them apart takes
   a range check. */
#define VEXO_ID_EVENT_BASE 0x40000000u /* events 0x40000000..0x400000FF */
#define VEXO_ID_NOCONF_BASE 0x41000000u /* sent, never confirmed */
#define VEXO_ID_NOCONF_BIT 0x40000000u /* bit 30: never confirmed */

/* Length byte flags. */
#define VEXO_LEN_DLC_MASK 0x0F
/* The flags sit above the DLC bits, so mask before using the length: 0x28 is VEXO_LEN_ECHO with a
   DLC of 8. The mask still lets through 9 to 15, while data[] holds 8 bytes. */
#define VEXO_LEN_FLAG 0x10
#define VEXO_LEN_ECHO 0x20

/* Declared ahead because HostHandle points to the table while the table's function types take a
   HostHandle. */
struct CanVtable;

/* The host's handle record; the plug-in uses only the named fields. */
typedef struct HostHandle {
    uint32_t magic;
    uint32_t hostWord1;
    const struct CanVtable *fnTable;
    int32_t fd;
    /* Fills bytes 20 to 23, so priv lands on its 8-byte boundary at 24 without hidden padding. */
    uint32_t hostWord2;
    /* The time-out callbacks receive the HostHandle itself as their argument and reach the
       per-handle state from it, so the record must outlive any callback in progress. */
    void *priv;
    uint8_t hostBytes[16];
    void *info;
} HostHandle;

typedef struct PluginInfo {
    uint64_t tag;
    uint16_t version;
    uint16_t fnCount;
    uint8_t zero[36];
} PluginInfo;

typedef struct CanMsg {
    uint32_t id;
    uint8_t len;
    uint8_t lost;
    uint16_t reserved;
    uint8_t data[8];
} CanMsg;

/* The first 16 bytes match CanMsg, but the array stride is 24: element 1 starts at byte 24, not
   16, so an array of one type cannot be walked as the other. */
typedef struct CanMsgT {
    uint32_t id;
    uint8_t len;
    uint8_t lost;
    uint16_t reserved;
    uint8_t data[8];
    uint64_t timestamp;
} CanMsgT;

typedef struct CanStatus {
    uint16_t infoValue1;
    uint16_t infoValue2;
    uint16_t pluginVersion;
    uint16_t spare;
    uint32_t statusWord;
    /* Occupies bytes 12 to 25, which leaves featureBits at 26 and the record at 28 bytes with no
       tail padding. */
    uint8_t identBytes[14];
    uint16_t featureBits;
} CanStatus;

typedef int (*CanCloseFn)(HostHandle *h);
typedef int (*CanStubFn)(HostHandle *h, void *a, void *b, void *c);
typedef int (*CanTakeFn)(HostHandle *h, CanMsg *msgs, int32_t *count);
typedef int (*CanReadFn)(HostHandle *h, CanMsg *msgs, int32_t *count, void *overlapped);
typedef int (*CanStatusFn)(HostHandle *h, CanStatus *status);
typedef int (*CanIoctlFn)(HostHandle *h, uint32_t code, void *arg);
typedef int (*CanTakeTFn)(HostHandle *h, CanMsgT *msgs, int32_t *count);
typedef int (*CanReadTFn)(HostHandle *h, CanMsgT *msgs, int32_t *count, void *overlapped);

/* 32 entry points; slots 13..31 are all the not-implemented stub. */
typedef struct CanVtable {
    /* Slot order is the binary contract: a slot's byte offset is its number times 8, so ioctl,
       slot 7, is at 56. Inserting or swapping members would redirect calls from hosts already
       built. */
    CanCloseFn close;                 /* 0 */
    CanStubFn getOverlappedResult;    /* 1 */
    CanTakeFn take;                   /* 2 */
    CanReadFn read;                   /* 3 */
    CanTakeFn send;                   /* 4 */
    CanReadFn write;                  /* 5 */
    CanStatusFn status;               /* 6 */
    CanIoctlFn ioctl;                 /* 7 */
    CanTakeTFn takeT;                 /* 8 */
    CanReadTFn readT;                 /* 9 */
    CanStubFn sendT;                  /* 10 */
    CanStubFn writeT;                 /* 11 */
    CanStubFn getOverlappedResultT;   /* 12 */
    /* 13 named slots plus 19 make 32; naming another slot means shortening this array by one. */
    CanStubFn notImplemented[19];     /* 13..31 */
} CanVtable;

typedef int (*CanOpenFn)(int32_t net, uint32_t mode, int32_t txQueueSize,
                         int32_t rxQueueSize, int64_t txTimeoutMs,
                         int64_t rxTimeoutMs, HostHandle *handle);

/* Registry functions that the host provides to the plug-in. */
typedef int (*OpenRegistryFn)(void **registry);
/* Must match the exported prototype below parameter by parameter, since a pointer obtained through
   dlsym carries no type for the compiler to compare. */
typedef int (*GetPeerDataFn)(void *registry, uint32_t index, int32_t *net,
                             char *host, int hostSize, uint16_t *port,
                             uint32_t *cmdTimeoutMs, uint32_t *connectTimeoutMs,
                             uint32_t *linkParam, uint32_t *keepAliveMs,
                             uint32_t *noDelay);
typedef int (*CloseRegistryFn)(void *registry);

#define VEXO_EXPORT __attribute__((visibility("default")))

VEXO_EXPORT int openRegistryCanIfEther(void **registry);
VEXO_EXPORT int getPeerDataFromRegistry(void *registry, uint32_t index,
                                        int32_t *net, char *host, int hostSize,
                                        uint16_t *port, uint32_t *cmdTimeoutMs,
                                        uint32_t *connectTimeoutMs,
                                        uint32_t *linkParam,
                                        uint32_t *keepAliveMs,
                                        uint32_t *noDelay);
VEXO_EXPORT int closeRegistryCanIfEther(void *registry);

#ifdef __cplusplus
}

/* Checked in C++ builds only, as the one-argument form is not valid in older C. */
static_assert(offsetof(HostHandle, magic) == 0);
static_assert(offsetof(HostHandle, fnTable) == 8);
static_assert(offsetof(HostHandle, fd) == 16);
static_assert(offsetof(HostHandle, priv) == 24);
static_assert(offsetof(HostHandle, info) == 48);
static_assert(sizeof(PluginInfo) == 48);
static_assert(offsetof(PluginInfo, version) == 8);
static_assert(offsetof(PluginInfo, fnCount) == 10);
static_assert(sizeof(CanMsg) == 16);
static_assert(sizeof(CanMsgT) == 24);
static_assert(offsetof(CanMsgT, data) == 8);
static_assert(offsetof(CanMsgT, timestamp) == 16);
static_assert(sizeof(CanStatus) == 28);
static_assert(offsetof(CanStatus, statusWord) == 8);
static_assert(offsetof(CanStatus, identBytes) == 12);
static_assert(offsetof(CanStatus, featureBits) == 26);
/* Catches a changed slot count, but not two slots that traded places. */
static_assert(sizeof(CanVtable) == 32 * sizeof(void *));
#endif

#endif
