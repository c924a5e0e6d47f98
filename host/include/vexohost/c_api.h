/* vexohost C interface: the host library for C and for foreign-function
 * interfaces (Python's ctypes, and any language that can call C).
 *
 * A bus is one net opened through the plug-in, reached through an opaque
 * pointer. Every function returns a result code: 0, a code of the plug-in
 * (api/result_codes.h, e.g. 275 "gateway not connected") or one of the
 * VEXOHOST_E_* codes below, which only this library produces.
 *
 * The plug-in and the gateway table it reads are process-wide. A bus opened
 * from a configuration file uses that file's entry for its net; a bus opened
 * for one gateway by host and port takes a free place in the table. While a
 * bus is open, the table entry it uses is fixed: opening the same net with a
 * different entry (another file that gives the net another gateway) fails
 * with VEXOHOST_E_CONFIG_IN_USE until that bus is closed. The plug-in is
 * loaded by the first open and unloaded by the close of the last bus.
 *
 * Threads: every function may be called from any thread. On one bus, reads
 * are serialised among themselves and so are writes; a read and a write run
 * at the same time. vexohost_shutdown may be called while other threads wait
 * in a read or a write on the same bus: it ends those waits. vexohost_close
 * frees the bus; no other call on it may be in progress or start after it.
 */
#ifndef VEXOHOST_C_API_H
#define VEXOHOST_C_API_H

#include <stddef.h>
#include <stdint.h>

#include "api/can_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results that never come from the plug-in. */
#define VEXOHOST_E_NOT_LOADED (-4096)    /* the plug-in is not loaded */
#define VEXOHOST_E_CONFIG (-4098)        /* configuration file missing, unreadable or invalid */
#define VEXOHOST_E_CONFIG_IN_USE (-4099) /* an open bus uses another entry for this net */
#define VEXOHOST_E_LOAD (-4100)          /* the plug-in could not be loaded */
#define VEXOHOST_E_TABLE_FULL (-4101)    /* every place of the gateway table is in use */

/* vexohost_open_* flags. */
/* Deliver this bus's own frames, once the gateway confirmed them, with
 * VEXOHOST_FRAME_OWN. Costs a second plug-in handle. */
#define VEXOHOST_OPEN_OWN_MESSAGES 0x1u

/* vexohost_frame.flags */
#define VEXOHOST_FRAME_EXT 0x01u   /* 29-bit identifier */
#define VEXOHOST_FRAME_EVENT 0x02u /* a gateway event; id is its number, 0..255 */
#define VEXOHOST_FRAME_OWN 0x04u   /* sent by this bus, confirmed by the gateway */
#define VEXOHOST_FRAME_LENFLAG 0x08u /* the gateway set length flag 0x10 */

/* Identifier values of vexohost_enable / vexohost_disable. */
#define VEXOHOST_ID_ALL_EXT 0x20000000u /* every 29-bit identifier: the gateway filters them as one group */
#define VEXOHOST_ID_EVENT(n) (0x40000000u + (uint32_t)(n)) /* event n, 0..255 */

/* One message, decoded. */
typedef struct vexohost_frame {
    uint32_t id;          /* 11- or 29-bit identifier (no flag bits), or the event number */
    uint8_t dlc;          /* 0..8 (a received length code above 8 is kept; data holds 8 bytes) */
    uint8_t flags;        /* VEXOHOST_FRAME_* */
    uint8_t lost;         /* messages lost before this one (saturates at 255) */
    uint8_t reserved;
    uint8_t data[8];
    uint64_t wall_ns;     /* host wall-clock time (ns since the epoch) of the gateway's stamp */
    uint64_t gateway_us;  /* the gateway's own stamp, microseconds of its clock */
} vexohost_frame;

typedef struct vexohost_bus vexohost_bus;

/* The configuration file used when none is named: $VEXOCAN_CONFIG if set
 * and not empty, else the first that exists of ./vexocan.conf,
 * $XDG_CONFIG_HOME/vexocan/vexocan.conf (~/.config/vexocan/vexocan.conf when
 * XDG_CONFIG_HOME is unset) and /etc/vexocan.conf. Writes the path with its
 * NUL into path; VEXO_ENODEV when no file exists, VEXO_EINVAL when size is
 * too small. */
int vexohost_find_config(char *path, size_t size);

/* The nets a configuration file configures (config NULL or "": the one
 * vexohost_find_config finds), in file order. *count: room in nets on entry,
 * nets configured on return (also when more than the room). */
int vexohost_list_nets(const char *config, int32_t *nets, int32_t *count);

/* Opens net as the configuration file config describes it (NULL or "":
 * vexohost_find_config). rx_queue: receive queue entries (0: 4096). No
 * identifier is enabled yet. Connects and runs the handshake, which may take
 * the gateway's connect time-out. */
int vexohost_open_net(const char *config, int32_t net, uint32_t flags, int32_t rx_queue,
                      vexohost_bus **bus);

/* Opens the one gateway at host:port, without a configuration file.
 * connect_timeout_ms: 0 for the default (2000). */
int vexohost_open_gateway(const char *host, uint16_t port, uint32_t connect_timeout_ms,
                          uint32_t flags, int32_t rx_queue, vexohost_bus **bus);

/* The net the bus is on (for a gateway opened by address, the place it took). */
int32_t vexohost_bus_net(const vexohost_bus *bus);

/* Enables or disables identifiers on the bus: an 11-bit range (0..0x7FF),
 * VEXOHOST_ID_ALL_EXT alone, or a range of events. Identifiers already in
 * the asked state are left as they are. A gateway that cannot be reached
 * meanwhile answers 275 (or 385), but the change is kept and announced again
 * after the reconnection. VEXO_BAD_RANGE for first > last, VEXO_EINVAL for a
 * range outside one class. */
int vexohost_enable(vexohost_bus *bus, uint32_t first, uint32_t last);
int vexohost_disable(vexohost_bus *bus, uint32_t first, uint32_t last);

/* Reads up to *count messages, oldest first; *count gets the number read.
 * timeout_ms < 0: waits until a message arrives; 0: takes what is there
 * (vexohost_take); > 0: waits at most that long, then answers
 * VEXO_RX_TIMEOUT (257) with *count 0. A waiting read goes on across a
 * dropped link until its time is up (answering 275 if the link is still down
 * then); a take on a dropped link answers 275 at once.
 * With no identifier enabled a waiting read waits out its time (257), a take
 * answers 265. Each message carries its host wall-clock time. */
int vexohost_read(vexohost_bus *bus, vexohost_frame *frames, int32_t *count, int32_t timeout_ms);
int vexohost_take(vexohost_bus *bus, vexohost_frame *frames, int32_t *count);

/* Writes *count frames and waits until the gateway confirmed all of them:
 * timeout_ms < 0 without a limit, > 0 at most that long (VEXO_TX_TIMEOUT);
 * 0 is vexohost_send. *count gets the number confirmed. Only data frames:
 * VEXO_EINVAL for an event, an identifier out of range or a dlc above 8. */
int vexohost_write(vexohost_bus *bus, const vexohost_frame *frames, int32_t *count,
                   int32_t timeout_ms);
/* Hands the frames over without waiting; *count gets the number taken. */
int vexohost_send(vexohost_bus *bus, const vexohost_frame *frames, int32_t *count);

/* The plug-in's I/O control on the bus's receiving handle.
 * VEXO_IOCTL_CHANGE_IDS (identifier range, bit 31 to disable) goes through
 * vexohost_enable and vexohost_disable, so that the bus keeps track of its
 * identifiers; the time-outs (VEXO_IOCTL_SET_RX/TX_TIMEOUT) are per call
 * and answer VEXO_EINVAL here. */
int vexohost_ioctl(vexohost_bus *bus, uint32_t code, void *arg);

/* The gateway's status (one command to the gateway). */
int vexohost_status(vexohost_bus *bus, CanStatus *status);

/* 1 while the gateway is connected, 0 while it is not (also while it
 * reconnects), a negative code for a bus that was shut down. */
int vexohost_connected(vexohost_bus *bus);

/* Closes the bus's plug-in handles and ends every read and write waiting on
 * it (they answer 276 or 77); later calls answer VEXO_EBADFD. The bus stays
 * allocated, and keeps its place in the gateway table, until vexohost_close. */
int vexohost_shutdown(vexohost_bus *bus);
/* Shuts the bus down if not done yet, then frees it. NULL is accepted. */
int vexohost_close(vexohost_bus *bus);

/* "VEXO_NOT_CONNECTED", "VEXOHOST_E_CONFIG"; "unknown" for other codes. */
const char *vexohost_result_name(int code);
/* "gateway not connected"; "unknown result" for other codes. */
const char *vexohost_result_text(int code);
/* What the last failed call of this thread said beyond its code, e.g.
 * "vexocan.conf:3: unknown key 'hots'" or "net 7 is not configured in
 * vexocan.conf (configured: net1, net2)"; "" when nothing was said. */
const char *vexohost_last_error(void);

#ifdef __cplusplus
}
static_assert(sizeof(vexohost_frame) == 32);
#endif

#endif
