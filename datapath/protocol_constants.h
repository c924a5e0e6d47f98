/* Constants of the gateway protocol: magics, sizes, command codes, frame
 * kinds. Shared with the simulator, which has its own encoder. */
#ifndef VEXO_PROTOCOL_CONSTANTS_H
#define VEXO_PROTOCOL_CONSTANTS_H

#include <stdint.h>

#define VEXO_MAGIC_CMD 0x4345434Du /* "CECM" */
#define VEXO_MAGIC_RX 0x4352584Du  /* "CRXM" */
#define VEXO_MAGIC_TX 0x4354584Du  /* "CTXM" */

#define VEXO_CMD_HEADER_SIZE 24
#define VEXO_CMD_MAX_PAYLOAD 1024
#define VEXO_MSG_BUFFER_SIZE (VEXO_CMD_HEADER_SIZE + VEXO_CMD_MAX_PAYLOAD)
#define VEXO_FRAME_SIZE 36
#define VEXO_INFO_RECORD_SIZE 38

#define VEXO_RESULT_NOT_CONNECTED 0xFFFFFFFEu /* gateway result word -2 */
#define VEXO_BAUD_UNKNOWN 0x7FFFFFFF

enum VexoCommand {
    VEXO_CMD_SET_BAUD = 2,
    VEXO_CMD_GET_BAUD = 3,
    VEXO_CMD_INFO = 4,
    VEXO_CMD_HANDLE_TAG = 5,
    VEXO_CMD_KEEPALIVE = 6,
    VEXO_CMD_ENABLE_ID = 7,
    VEXO_CMD_DISABLE_ID = 8,
    VEXO_CMD_QUERY32 = 10,
    VEXO_CMD_PASSTHROUGH = 11,
    VEXO_CMD_LINK_PARAM = 12,
    VEXO_CMD_QUERY64A = 13,
    VEXO_CMD_QUERY64B = 14,
    VEXO_CMD_RX_FLUSH = 15,
    VEXO_CMD_RECORD80 = 16,
    VEXO_CMD_EXCHANGE4 = 17,
    VEXO_CMD_RECORD40 = 18,
    VEXO_CMD_SET32 = 19,
    VEXO_CMD_QUERY32B = 20
};

/* Kinds of received frames ("CRXM" byte 8). */
enum VexoRxKind {
    VEXO_RX_STD = 0,
    VEXO_RX_STD_ECHO = 5,
    VEXO_RX_EVENT_HI = 10, /* events 128..255 */
    VEXO_RX_TX_ABORT = 12,
    VEXO_RX_EVENT_LO = 13, /* events 0..127 */
    VEXO_RX_EXT = 15,
    VEXO_RX_EXT_ECHO = 16,
    VEXO_RX_TX_ABORT2 = 17
};

/* Kinds of transmitted frames ("CTXM" byte 8). */
enum VexoTxKind {
    VEXO_TX_STD = 0,
    VEXO_TX_EVENT_HI = 10,
    VEXO_TX_EVENT_LO = 13,
    VEXO_TX_EXT = 15,
    VEXO_TX_NOCONF = 64
};

/* Identifier filter entries. */
#define VEXO_ID_ENTRIES 2305
#define VEXO_ID_LIST_WORDS 16
#define VEXO_ID_LIST_MAX 15
#define VEXO_ID_ENTRY_EVENT0 2048
#define VEXO_ID_ENTRY_EXT 2304

#define VEXO_KEEPALIVE_PAYLOAD {0xAF, 0xFE, 0xBA, 0xFF}

#endif
