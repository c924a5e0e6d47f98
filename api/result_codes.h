/* Result codes of every entry point. Positive codes below 256 are Linux
 * error numbers; 257 and up are the plug-in's own. */
#ifndef VEXO_RESULT_CODES_H
#define VEXO_RESULT_CODES_H

#include <stdint.h>

enum VexoResult {
    VEXO_OK = 0,
    VEXO_EINTR = 4,          /* waiting read or write aborted */
    VEXO_ENOMEM = 12,        /* out of memory, descriptors, timers, slots, list room */
    VEXO_ENODEV = 19,        /* no gateway record for the net */
    VEXO_EINVAL = 22,        /* invalid argument */
    VEXO_ENOSYS = 38,        /* not implemented */
    VEXO_EBADFD = 77,        /* invalid handle */
    VEXO_RX_TIMEOUT = 257,
    VEXO_TX_TIMEOUT = 258,
    VEXO_TX_ABORTED = 260,   /* aborted by the gateway or by a reconnection */
    VEXO_RING_FULL = 262,
    VEXO_NO_ID = 265,        /* read with no identifier enabled */
    VEXO_ID_ENABLED = 266,
    VEXO_ID_NOT_ENABLED = 267,
    VEXO_WRITE_BUSY = 272,
    VEXO_READ_BUSY = 273,
    VEXO_NOT_CONNECTED = 275,
    VEXO_CLOSED = 276,
    VEXO_UNSUPPORTED = 277,
    VEXO_THREAD_START = 384, /* first open: gateway not brought up in time (reason below) */
    VEXO_CMD_FAILED = 385,
    VEXO_RESOLVE = 386,
    VEXO_BAD_RANGE = -1,     /* range given backwards, payload over 1024 bytes */
    VEXO_CANNOT_READ = -5
};

/* Why the last first open of a net that answered 384 or 386 could not
 * bring its gateway up, in the words the tools print: "connection
 * refused", "no answer to the connect within 2000 ms", "connected, but no
 * answer to the handshake within 2000 ms", "gateway host name did not
 * resolve", "connected, but the gateway failed command 4 of the handshake
 * (result -2)". Exported by the plug-in beside its open and found with
 * dlsym (the function table is unchanged): a host that does not know it
 * loses nothing. Writes at most size bytes of text, always NUL-terminated
 * when size > 0, and answers the length of the whole reason; 0 and an empty
 * text when the net's last first open succeeded or failed otherwise, when
 * none has run, or for a net without a gateway. While a first open of the
 * net still waits, what the gateway has answered for certain so far (a
 * refusal, a failed command of the handshake), else nothing: a host that a
 * person waits on may give up at once. Never blocks on an open. */
#define VEXO_OPEN_FAILURE_REASON "canOpenFailureReason"
typedef int32_t (*CanOpenFailureReasonFn)(int32_t net, char *text, int32_t size);

#endif
