/* Result codes of every entry point. Positive codes below 256 are Linux
 * error numbers; 257 and up are the plug-in's own. */
#ifndef VEXO_RESULT_CODES_H
#define VEXO_RESULT_CODES_H

enum VexoResult {
    VEXO_OK = 0,
    VEXO_EINTR = 4,          /* waiting read or write aborted */
    VEXO_ENOMEM = 12,        /* out of memory, descriptors, timers, slots, list room */
    VEXO_ENODEV = 19,        /* no gateway record for the net */
    VEXO_EINVAL = 22,        /* invalid argument */
    VEXO_ENOSYS = 38,        /* not implemented */
    VEXO_EBADFD = 77,        /* invalid handle */
    VEXO_CONNECT_TIMEOUT = 110, /* first open: no answer to the connect */
    VEXO_CONN_REFUSED = 111, /* first open: the gateway refused the connection */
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
    VEXO_THREAD_START = 384,
    VEXO_CMD_FAILED = 385,
    VEXO_RESOLVE = 386,
    VEXO_NO_HANDSHAKE = 387, /* first open: connected, no answer to the handshake */
    VEXO_BAD_RANGE = -1,     /* range given backwards, payload over 1024 bytes */
    VEXO_CANNOT_READ = -5
};

#endif
