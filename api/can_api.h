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
#define VEXO_ID_EVENT_BASE 0x40000000u /* events 0x40000000..0x400000FF */
#define VEXO_ID_NOCONF_BASE 0x41000000u /* sent, never confirmed */
#define VEXO_ID_NOCONF_BIT 0x40000000u /* bit 30: never confirmed */

/* Length byte flags. */
#define VEXO_LEN_DLC_MASK 0x0F
#define VEXO_LEN_FLAG 0x10
#define VEXO_LEN_ECHO 0x20

/* I/O-control codes: the code argument of the ioctl entry. */
#define VEXO_IOCTL_FLUSH_RX 1u         /* empty the receive queue */
#define VEXO_IOCTL_RX_PENDING 2u       /* out int32: messages waiting */
#define VEXO_IOCTL_GET_RX_TIMEOUT 3u   /* out uint32: milliseconds */
#define VEXO_IOCTL_GET_TX_TIMEOUT 4u   /* out uint32: milliseconds */
#define VEXO_IOCTL_QUERY32 6u          /* in/out 32-bit gateway value */
#define VEXO_IOCTL_QUERY64A 7u         /* in/out 64-bit gateway value */
#define VEXO_IOCTL_QUERY64B 8u         /* in/out 64-bit gateway value */
#define VEXO_IOCTL_ABORT_RX 9u         /* a blocked read ends with 4 */
#define VEXO_IOCTL_ABORT_TX 10u        /* a blocked write ends with 4 */
#define VEXO_IOCTL_SET_RX_TIMEOUT 11u  /* in int32: milliseconds, 0 none */
#define VEXO_IOCTL_SET_TX_TIMEOUT 12u  /* in int32: milliseconds, 0 none */
#define VEXO_IOCTL_SET32 22u           /* codes 22..26 need feature bit 0x0800 */
#define VEXO_IOCTL_QUERY32B 23u
#define VEXO_IOCTL_RECORD80 24u        /* 80-byte record, or none */
#define VEXO_IOCTL_EXCHANGE4 25u
#define VEXO_IOCTL_RECORD40 26u        /* 40-byte record */
#define VEXO_IOCTL_SET_BAUD 0x8003u    /* in int32: baud-rate code */
#define VEXO_IOCTL_GET_BAUD 0x8004u    /* out int32: baud-rate code */
#define VEXO_IOCTL_CHANGE_IDS 0x8005u  /* int32[2]: first, last; bit 31 of first disables */
#define VEXO_IOCTL_GW_INFO 0x8006u     /* 38-byte information record, as received */
#define VEXO_IOCTL_PASS_THROUGH 0x800Cu /* VexoPassThrough */
#define VEXO_IOCTL_RX_COALESCE 0x8010u  /* in VexoRxCoalesce: a blocked read's wake-up */
#define VEXO_CHANGE_IDS_DISABLE 0x80000000u

/* Open-mode bits: the mode argument of the open. The length-flag tests
 * compare the whole word for data frames and single bits for local echoes. */
#define VEXO_MODE_NO_READ 0x2u           /* the handle may not read (-5) */
#define VEXO_MODE_NO_FLAGGED 0x10u       /* no frames with length flag 0x10 */
#define VEXO_MODE_ONLY_FLAGGED 0x20u     /* only frames with length flag 0x10 */
#define VEXO_MODE_NO_ECHOES 0x100u       /* no frames marked 0x20, no local echoes */
#define VEXO_MODE_MARK_ECHOES 0x200u     /* keep the 0x20 mark in the length byte */
#define VEXO_MODE_NO_READ_2 0x10000000u  /* the handle may not read (-5) */

/* The 38-byte gateway information record of VEXO_IOCTL_GW_INFO: the byte
 * offsets the status query reads, big-endian fields. */
#define VEXO_INFO_VALUE2 10       /* 16-bit */
#define VEXO_INFO_VALUE1 12       /* 16-bit */
#define VEXO_INFO_STATUS_LOW 14   /* 16-bit: status word bits 0..15 */
#define VEXO_INFO_IDENT 16        /* 14 bytes */
#define VEXO_INFO_FEATURES 30     /* 16-bit feature bits */
#define VEXO_INFO_STATUS_HIGH 32  /* 8-bit: status word bits 24..31 */

struct CanVtable;

/* The record of VEXO_IOCTL_PASS_THROUGH: the payload's length (1..1024) and
 * a buffer of at least 1024 bytes that holds the request and receives the
 * reply; length then holds the reply's length. */
typedef struct VexoPassThrough {
    uint32_t length;
    uint8_t *buffer;
} VexoPassThrough;

/* The record of VEXO_IOCTL_RX_COALESCE: a blocking read of this handle
 * that finds its queue empty is woken once it holds `frames` messages (at
 * most what the read has room for), or `delayUs` microseconds after the
 * first of them arrived, whichever comes first. frames 0 or 1, or delayUs
 * 0: every message wakes it (the default). delayUs at most 10,000,000, frames
 * at most 16384; else 22. Takes effect at the next blocking read. */
typedef struct VexoRxCoalesce {
    uint32_t frames;
    uint32_t delayUs;
} VexoRxCoalesce;

/* The host's handle record; the plug-in uses only the named fields. */
typedef struct HostHandle {
    uint32_t magic;
    uint32_t hostWord1;
    const struct CanVtable *fnTable;
    int32_t fd;
    uint32_t hostWord2;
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
    CanStubFn notImplemented[19];     /* 13..31 */
} CanVtable;

typedef int (*CanOpenFn)(int32_t net, uint32_t mode, int32_t txQueueSize,
                         int32_t rxQueueSize, int64_t txTimeoutMs,
                         int64_t rxTimeoutMs, HostHandle *handle);

/* Registry functions that the host provides to the plug-in. */
typedef int (*OpenRegistryFn)(void **registry);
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
/* An extension of this host: one value of a gateway's entry beyond the
 * eleven above, by key (the configuration file's name, "thread_policy"), as
 * a NUL-terminated string cut to valueSize - 1 bytes. 0 when the entry has
 * the key, VEXO_ENODEV when it has not, VEXO_EBADFD for a foreign registry
 * handle. The plug-in finds it weakly: with a host that lacks it, every such
 * key keeps its default. */
VEXO_EXPORT int getPeerValueFromRegistry(void *registry, uint32_t index, const char *key,
                                         char *value, int valueSize);

#ifdef __cplusplus
}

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
static_assert(sizeof(VexoRxCoalesce) == 8);
static_assert(offsetof(CanStatus, statusWord) == 8);
static_assert(offsetof(CanStatus, identBytes) == 12);
static_assert(offsetof(CanStatus, featureBits) == 26);
static_assert(sizeof(CanVtable) == 32 * sizeof(void *));
#endif

#endif
