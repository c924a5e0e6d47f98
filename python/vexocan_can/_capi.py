"""ctypes binding of the host library's C interface (vexohost/c_api.h).

The library is found, in this order: $VEXOCAN_LIBVEXOHOST (a path to
libvexohost.so), beside a build tree's python/ copy (<build>/lib/), in the
library directory of an installation prefix (<prefix>/lib/ for
<prefix>/lib/python3/dist-packages/), then by the dynamic loader's own
search ("libvexohost.so.1", what the Debian package installs).
"""

import ctypes
import os
import threading

# Result codes (api/result_codes.h and vexohost/c_api.h).
OK = 0
EINTR = 4
ENODEV = 19
EINVAL = 22
EBADFD = 77
RX_TIMEOUT = 257
TX_TIMEOUT = 258
TX_ABORTED = 260
RING_FULL = 262
NO_ID = 265
NOT_CONNECTED = 275
CLOSED = 276
THREAD_START = 384
RESOLVE = 386
E_CONFIG = -4098
E_CONFIG_IN_USE = -4099
E_LOAD = -4100
E_TABLE_FULL = -4101

OPEN_OWN_MESSAGES = 0x1

FRAME_EXT = 0x01
FRAME_EVENT = 0x02
FRAME_OWN = 0x04
FRAME_LENFLAG = 0x08

ID_ALL_EXT = 0x20000000
ID_EVENT_BASE = 0x40000000


class Frame(ctypes.Structure):
    _fields_ = [
        ("id", ctypes.c_uint32),
        ("dlc", ctypes.c_uint8),
        ("flags", ctypes.c_uint8),
        ("lost", ctypes.c_uint8),
        ("reserved", ctypes.c_uint8),
        ("data", ctypes.c_uint8 * 8),
        ("wall_ns", ctypes.c_uint64),
        ("gateway_us", ctypes.c_uint64),
    ]


class Status(ctypes.Structure):
    _fields_ = [
        ("info_value1", ctypes.c_uint16),
        ("info_value2", ctypes.c_uint16),
        ("plugin_version", ctypes.c_uint16),
        ("spare", ctypes.c_uint16),
        ("status_word", ctypes.c_uint32),
        ("ident_bytes", ctypes.c_uint8 * 14),
        ("feature_bits", ctypes.c_uint16),
    ]


assert ctypes.sizeof(Frame) == 32
assert ctypes.sizeof(Status) == 28

_ENV = "VEXOCAN_LIBVEXOHOST"
_lib = None
_lib_lock = threading.Lock()


def _candidates():
    env = os.environ.get(_ENV)
    if env:
        return [env]
    here = os.path.dirname(os.path.abspath(__file__))
    build_tree = os.path.normpath(os.path.join(here, "..", "..", "lib", "libvexohost.so.1"))
    prefix_lib = os.path.normpath(os.path.join(here, "..", "..", "..", "libvexohost.so.1"))
    return [p for p in (build_tree, prefix_lib) if os.path.exists(p)] + ["libvexohost.so.1"]


def _declare(lib):
    P = ctypes.POINTER
    bus = ctypes.c_void_p
    i32 = ctypes.c_int32
    u32 = ctypes.c_uint32
    sig = {
        "vexohost_find_config": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t]),
        "vexohost_list_nets": (ctypes.c_int, [ctypes.c_char_p, P(i32), P(i32)]),
        "vexohost_open_net": (ctypes.c_int, [ctypes.c_char_p, i32, u32, i32, P(bus)]),
        "vexohost_open_gateway": (
            ctypes.c_int,
            [ctypes.c_char_p, ctypes.c_uint16, u32, u32, i32, P(bus)],
        ),
        "vexohost_bus_net": (i32, [bus]),
        "vexohost_enable": (ctypes.c_int, [bus, u32, u32]),
        "vexohost_disable": (ctypes.c_int, [bus, u32, u32]),
        "vexohost_read": (ctypes.c_int, [bus, P(Frame), P(i32), i32]),
        "vexohost_write": (ctypes.c_int, [bus, P(Frame), P(i32), i32]),
        "vexohost_send": (ctypes.c_int, [bus, P(Frame), P(i32)]),
        "vexohost_ioctl": (ctypes.c_int, [bus, u32, ctypes.c_void_p]),
        "vexohost_status": (ctypes.c_int, [bus, P(Status)]),
        "vexohost_connected": (ctypes.c_int, [bus]),
        "vexohost_shutdown": (ctypes.c_int, [bus]),
        "vexohost_close": (ctypes.c_int, [bus]),
        "vexohost_result_name": (ctypes.c_char_p, [ctypes.c_int]),
        "vexohost_result_text": (ctypes.c_char_p, [ctypes.c_int]),
        "vexohost_last_error": (ctypes.c_char_p, []),
    }
    for name, (restype, argtypes) in sig.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes


def library():
    """The loaded C interface; raises OSError naming every place tried."""
    global _lib
    with _lib_lock:
        if _lib is None:
            tried = []
            for path in _candidates():
                try:
                    # CDLL releases the GIL around every call: a read that
                    # waits does not hold up the other Python threads.
                    lib = ctypes.CDLL(path)
                except OSError as e:
                    tried.append(f"{path} ({e})")
                    continue
                _declare(lib)
                _lib = lib
                break
            else:
                raise OSError(
                    f"libvexohost not found (set ${_ENV}); tried: " + "; ".join(tried)
                )
        return _lib


def describe(code):
    """'gateway not connected [VEXO_NOT_CONNECTED, 275]'."""
    lib = library()
    name = lib.vexohost_result_name(code).decode()
    text = lib.vexohost_result_text(code).decode()
    return f"{text} [{name}, {code}]"


def last_error():
    return library().vexohost_last_error().decode(errors="replace")


def find_config():
    """The configuration file found as the tools find it, or None."""
    buf = ctypes.create_string_buffer(4096)
    if library().vexohost_find_config(buf, len(buf)) != OK:
        return None
    return buf.value.decode()


def list_nets(config):
    """The nets a configuration file configures; (code, nets, detail)."""
    lib = library()
    room = 32
    while True:
        nets = (ctypes.c_int32 * room)()
        count = ctypes.c_int32(room)
        r = lib.vexohost_list_nets(config.encode() if config else None, nets, ctypes.byref(count))
        if r != OK:
            return r, [], last_error()
        if count.value <= room:
            return OK, list(nets[: count.value]), ""
        room = count.value
