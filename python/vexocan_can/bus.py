"""The python-can interface "vexocan": a CAN net behind a CAN-to-Ethernet
gateway, through the host library's C interface.

    can.Bus(interface="vexocan", channel="net1")                 # configuration found as the tools find it
    can.Bus(interface="vexocan", channel=2, config="gw.conf")    # a named configuration file
    can.Bus(interface="vexocan", host="127.0.0.1", port=19227)   # one gateway, no file

Error frames: gateway events, when asked for with events=, arrive as
messages with is_error_frame=True and the event number (0..255) in
arbitration_id. They are not subject to can_filters.

fileno() is not offered: the plug-in delivers messages through blocking
reads, not through a file descriptor, so python-can's asyncio reader and
other select()-based users cannot wait on this bus.
"""

import collections
import ctypes
import logging
import math
import struct
import threading

import can
from can import BusABC, BusState, Message

from . import _capi
from .filters import gateway_ids

log = logging.getLogger("can.vexocan")

# A read that may wait forever is cut into slices, so that a Ctrl-C in the
# main thread is seen within one of them.
_FOREVER_SLICE_MS = 500
_BATCH = 64
# vexohost_frame, unpacked in one go: much cheaper than ctypes field access.
_FRAME = struct.Struct("<IBBBx8sQQ")
assert _FRAME.size == ctypes.sizeof(_capi.Frame)


def _parse_net(channel):
    """'net1', '1' or 1 -> 1; None for anything else."""
    if isinstance(channel, int) and not isinstance(channel, bool):
        return channel if channel > 0 else None
    if isinstance(channel, str):
        text = channel.strip().lower()
        if text.startswith("net"):
            text = text[3:]
        if text.isdigit() and int(text) > 0:
            return int(text)
    return None


def _ms(timeout):
    """A time-out in seconds as whole milliseconds, rounded up (0 stays 0)."""
    if timeout <= 0:
        return 0
    return max(1, min(2**31 - 1, math.ceil(timeout * 1000)))


class VexocanBus(BusABC):
    """A net of a CAN-to-Ethernet gateway.

    :param channel: the net, ``"net1"`` or ``1``. With ``host`` and ``port``
        it only names the messages' channel.
    :param config: configuration file; default: $VEXOCAN_CONFIG, else the
        first of ./vexocan.conf, $XDG_CONFIG_HOME/vexocan/vexocan.conf and
        /etc/vexocan.conf.
    :param host: a single gateway's address, with ``port``: no file needed.
    :param port: its TCP port.
    :param connect_timeout: seconds the first connection to a gateway opened
        by address may take (default 2).
    :param receive_own_messages: deliver this bus's frames, once the gateway
        confirmed them, with ``is_rx=False``.
    :param events: gateway events as error frames: True for all, or the
        event numbers to receive (an int or an iterable of ints).
    :param rx_queue_size: the plug-in's receive queue (default 4096).
    """

    def __init__(
        self,
        channel=None,
        can_filters=None,
        config=None,
        host=None,
        port=None,
        connect_timeout=None,
        receive_own_messages=False,
        events=False,
        rx_queue_size=4096,
        **kwargs,
    ):
        if kwargs.get("fd"):
            raise can.CanInterfaceNotImplementedError(
                "vexocan: the gateway carries classic CAN frames only, not CAN FD"
            )
        if kwargs.get("bitrate"):
            log.warning(
                "vexocan: bitrate=%s ignored; the gateway's baud rate is set with "
                "`vexocan baud NET CODE`",
                kwargs["bitrate"],
            )
        try:
            self._lib = _capi.library()
        except OSError as e:
            raise can.CanInterfaceNotImplementedError(f"vexocan: {e}") from None

        self._lock = threading.Lock()  # guards _handle and _calls
        self._idle = threading.Condition(self._lock)
        self._calls = 0
        self._handle = None
        self._buffer = collections.deque()
        self._frames = (_capi.Frame * _BATCH)()
        self._ids = None
        self.lost_count = 0
        self.receive_own_messages = bool(receive_own_messages)

        flags = _capi.OPEN_OWN_MESSAGES if receive_own_messages else 0
        handle = ctypes.c_void_p()
        if host is not None or port is not None:
            if host is None or port is None:
                raise can.CanInitializationError("vexocan: a gateway needs both host and port")
            label_net = _parse_net(channel) if channel is not None else None
            if channel is not None and label_net is None:
                raise can.CanInitializationError(
                    f"vexocan: channel {channel!r} is not a net (expected 'net1' or 1)"
                )
            cto = 0 if connect_timeout is None else _ms(connect_timeout)
            r = self._lib.vexohost_open_gateway(
                str(host).encode(), int(port), cto, flags, int(rx_queue_size), ctypes.byref(handle)
            )
            where = f"gateway {host}:{port}"
        else:
            if config is None:
                config = _capi.find_config()
                if config is None:
                    raise can.CanInitializationError(
                        "vexocan: no configuration file found ($VEXOCAN_CONFIG, ./vexocan.conf, "
                        "$XDG_CONFIG_HOME/vexocan/vexocan.conf, /etc/vexocan.conf); give "
                        "config=FILE or host= and port="
                    )
            config = str(config)
            if channel is None:
                code, nets, detail = _capi.list_nets(config)
                if code != _capi.OK:
                    raise self._open_error(code, detail)
                if not nets:
                    raise can.CanInitializationError(f"vexocan: {config} configures no net")
                channel = nets[0]
            label_net = _parse_net(channel)
            if label_net is None:
                raise can.CanInitializationError(
                    f"vexocan: unknown net {channel!r} (expected 'net1' or 1)"
                )
            r = self._lib.vexohost_open_net(
                config.encode(), label_net, flags, int(rx_queue_size), ctypes.byref(handle)
            )
            where = config
        if r != _capi.OK:
            raise self._open_error(r, _capi.last_error())
        self._handle = handle.value
        self.net = self._lib.vexohost_bus_net(self._handle)
        self.channel = f"net{label_net or self.net}"
        self.channel_info = f"vexocan {self.channel} ({where})"

        try:
            super().__init__(channel=self.channel, can_filters=can_filters, **kwargs)
            if events:
                self._enable_events(events)
        except Exception:
            self.shutdown()
            raise

    # --- calls into the library -------------------------------------------------

    def _open_error(self, code, detail):
        # The library's reason may already say what the code's text says,
        # or for a gateway not brought up (384) why ("...: connection
        # refused"); the code's text is not added then.
        name = self._lib.vexohost_result_name(code).decode()
        text = self._lib.vexohost_result_text(code).decode()
        if detail and (code == _capi.THREAD_START or text in detail):
            text = f"vexocan: {detail} ({name})"
        else:
            text = f"vexocan: {detail}: " if detail else "vexocan: "
            text += f"{self._describe(code)}"
        if code == _capi.E_LOAD:
            return can.CanInterfaceNotImplementedError(text, error_code=code)
        return can.CanInitializationError(text, error_code=code)

    def _describe(self, code):
        name = self._lib.vexohost_result_name(code).decode()
        return f"{self._lib.vexohost_result_text(code).decode()} ({name})"

    def _error(self, what, code, cls=can.CanOperationError):
        detail = _capi.last_error()
        text = f"vexocan {self.channel}: {what}: {self._describe(code)}"
        if detail:
            text += f": {detail}"
        return cls(text, error_code=code)

    def _enter(self):
        with self._lock:
            if self._handle is None:
                raise can.CanOperationError(f"vexocan {self.channel}: the bus is shut down")
            self._calls += 1
            return self._handle

    def _leave(self):
        with self._lock:
            self._calls -= 1
            if self._calls == 0:
                self._idle.notify_all()

    # --- identifiers --------------------------------------------------------------

    def _change(self, handle, enable, first, last):
        fn = self._lib.vexohost_enable if enable else self._lib.vexohost_disable
        r = fn(handle, first, last)
        if r in (_capi.NOT_CONNECTED, 385, _capi.EINTR):
            # Kept by the plug-in, announced to the gateway on reconnection.
            log.warning("vexocan %s: identifiers changed while the gateway is unreachable",
                        self.channel)
        elif r != _capi.OK:
            raise self._error("cannot change the enabled identifiers", r)

    def _apply_filters(self, filters):
        ids = gateway_ids(filters)
        handle = self._enter()
        try:
            # Off first, then on: an identifier in both lists is never touched.
            for first, last in ids.runs(0):
                self._change(handle, False, first, last)
            if not ids.ext:
                self._change(handle, False, _capi.ID_ALL_EXT, _capi.ID_ALL_EXT)
            for first, last in ids.runs(1):
                self._change(handle, True, first, last)
            if ids.ext:
                self._change(handle, True, _capi.ID_ALL_EXT, _capi.ID_ALL_EXT)
        finally:
            self._leave()
        self._ids = ids

    def _enable_events(self, events):
        if events is True:
            numbers = range(256)
        elif isinstance(events, int):
            numbers = [events]
        else:
            numbers = list(events)
        handle = self._enter()
        try:
            for n in numbers:
                if not 0 <= int(n) <= 255:
                    raise ValueError(f"vexocan: event {n} is outside 0..255")
                self._change(handle, True, _capi.ID_EVENT_BASE + int(n), _capi.ID_EVENT_BASE + int(n))
        finally:
            self._leave()

    # --- receiving ------------------------------------------------------------------

    def _message(self, arbitration_id, dlc, flags, lost, data, wall_ns):
        event = bool(flags & _capi.FRAME_EVENT)
        ext = bool(flags & _capi.FRAME_EXT)
        if lost:
            self.lost_count += lost
            log.warning("vexocan %s: %d message(s) lost before this one", self.channel, lost)
        msg = Message(
            timestamp=wall_ns / 1e9,
            arbitration_id=arbitration_id,
            is_extended_id=ext,
            is_error_frame=event,
            dlc=dlc,
            data=data[:dlc],
            channel=self.channel,
            is_rx=not (flags & _capi.FRAME_OWN),
            check=False,
        )
        if event:
            exact = True
        elif ext:
            exact = self._ids is not None and self._ids.ext_exact
        else:
            # Exact for what the gateway forwards now; a frame queued before
            # a change of filters is checked again by python-can.
            exact = self._ids is not None and self._ids.std[arbitration_id] == 1
        return msg, exact

    def _recv_internal(self, timeout):
        if self._buffer:
            return self._buffer.popleft()
        handle = self._enter()
        try:
            while True:
                ms = _FOREVER_SLICE_MS if timeout is None else _ms(timeout)
                count = ctypes.c_int32(_BATCH)
                r = self._lib.vexohost_read(handle, self._frames, ctypes.byref(count), ms)
                if r == _capi.OK and count.value > 0:
                    break
                if r in (_capi.OK, _capi.RX_TIMEOUT, _capi.NO_ID, _capi.NOT_CONNECTED):
                    if timeout is None:
                        continue
                    return None, False
                if r in (_capi.CLOSED, _capi.EBADFD):
                    raise can.CanOperationError(f"vexocan {self.channel}: the bus was shut down")
                raise self._error("read failed", r)
        finally:
            self._leave()
        raw = ctypes.string_at(ctypes.addressof(self._frames), count.value * _FRAME.size)
        for arbitration_id, dlc, flags, lost, data, wall_ns, _ in _FRAME.iter_unpack(raw):
            self._buffer.append(self._message(arbitration_id, dlc, flags, lost, data, wall_ns))
        return self._buffer.popleft()

    # --- sending ----------------------------------------------------------------------

    def send(self, msg, timeout=None):
        """Writes msg. timeout None: waits for the gateway's confirmation; > 0:
        at most that long (can.CanTimeoutError); 0: hands it over without
        waiting."""
        if isinstance(msg.channel, str) and msg.channel.endswith(".ev"):
            # An event line of a log (vexocan dump --events) read back by a
            # player: not a frame, and sent as one it would put a made-up
            # frame on the bus.
            self.skipped_events = getattr(self, "skipped_events", 0) + 1
            if self.skipped_events == 1:
                log.warning("vexocan %s: skipping the log's event lines (channel %s): an event is not "
                            "a CAN frame and is not sent", self.channel, msg.channel)
            return
        if msg.is_fd:
            raise can.CanInterfaceNotImplementedError(
                "vexocan: CAN FD frames cannot be sent; the gateway carries classic CAN only"
            )
        if msg.is_remote_frame:
            raise can.CanInterfaceNotImplementedError(
                "vexocan: remote frames cannot be sent; the gateway has no remote request"
            )
        if msg.is_error_frame:
            raise can.CanInterfaceNotImplementedError("vexocan: error frames cannot be sent")
        if len(msg.data) > 8:
            raise can.CanOperationError(
                f"vexocan: a classic CAN frame carries at most 8 data bytes, not {len(msg.data)}"
            )
        if not 0 <= msg.arbitration_id <= 0xFFFFFFFF:
            raise can.CanOperationError(f"vexocan: identifier {msg.arbitration_id:X} is out of range")
        f = _capi.Frame.from_buffer_copy(_FRAME.pack(
            msg.arbitration_id, len(msg.data),
            _capi.FRAME_EXT if msg.is_extended_id else 0, 0, bytes(msg.data), 0, 0))
        count = ctypes.c_int32(1)
        handle = self._enter()
        try:
            if timeout is not None and timeout <= 0:
                r = self._lib.vexohost_send(handle, ctypes.byref(f), ctypes.byref(count))
            else:
                ms = -1 if timeout is None else _ms(timeout)
                r = self._lib.vexohost_write(handle, ctypes.byref(f), ctypes.byref(count), ms)
        finally:
            self._leave()
        if r == _capi.TX_TIMEOUT:
            raise self._error(f"send of {msg.arbitration_id:X} not confirmed", r, can.CanTimeoutError)
        if r != _capi.OK:
            raise self._error(f"send of {msg.arbitration_id:X} failed", r)
        if count.value != 1:
            raise can.CanOperationError(
                f"vexocan {self.channel}: send of {msg.arbitration_id:X}: the transmit queue is full"
            )

    # --- state and shutdown --------------------------------------------------------------

    @property
    def state(self):
        """ACTIVE while the gateway is connected, ERROR while it is not."""
        with self._lock:
            if self._handle is None:
                return BusState.ERROR
            self._calls += 1
            handle = self._handle
        try:
            return BusState.ACTIVE if self._lib.vexohost_connected(handle) == 1 else BusState.ERROR
        finally:
            self._leave()

    @state.setter
    def state(self, new_state):
        if new_state != BusState.ACTIVE:
            raise can.CanInterfaceNotImplementedError(
                "vexocan: the gateway has no passive (listen-only) mode"
            )

    def gateway_status(self):
        """The gateway's status record as a dict (one command to the gateway)."""
        st = _capi.Status()
        handle = self._enter()
        try:
            r = self._lib.vexohost_status(handle, ctypes.byref(st))
        finally:
            self._leave()
        if r != _capi.OK:
            raise self._error("status failed", r)
        return {
            "plugin_version": st.plugin_version,
            "info_values": (st.info_value1, st.info_value2),
            "status_word": st.status_word,
            "ident": bytes(st.ident_bytes).rstrip(b"\0").decode(errors="replace"),
            "feature_bits": st.feature_bits,
        }

    def fileno(self):
        raise NotImplementedError(
            "vexocan: no file descriptor; messages come through blocking reads"
        )

    def shutdown(self):
        with self._lock:
            handle, self._handle = self._handle, None
        if handle is None:
            return
        try:
            super().shutdown()
        finally:
            # Ends reads and writes waiting in other threads; the bus is
            # freed once the last of them has left the library.
            self._lib.vexohost_shutdown(handle)
            with self._lock:
                idle = self._idle.wait_for(lambda: self._calls == 0, timeout=30)
            if idle:
                self._lib.vexohost_close(handle)

    @staticmethod
    def _detect_available_configs():
        try:
            config = _capi.find_config()
            if config is None:
                return []
            code, nets, _ = _capi.list_nets(config)
        except OSError:
            return []
        if code != _capi.OK:
            return []
        return [{"interface": "vexocan", "channel": f"net{n}", "config": config} for n in nets]
