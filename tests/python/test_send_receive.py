"""Opening, sending and receiving, time-outs and errors of the vexocan
python-can interface against the simulator."""

import json
import socket
import threading
import time

import can
import pytest

from conftest import Sim, write_config

FRAMES = [
    (0x123, False, b"\xde\xad\xbe\xef"),
    (0x7FF, False, bytes(range(8))),
    (0x000, False, b""),
    (0x12345678, True, b"\x00\x11\x22"),
    (0x1FFFFFFF, True, bytes(range(8, 16))),
    (0x7FF, True, b"\x01"),  # a 29-bit identifier with a small value stays 29-bit
]


@pytest.mark.parametrize("direction", ["net1 to net2", "net2 to net1"])
def test_frames_both_ways(config, open_bus, direction):
    a = open_bus(channel="net1", config=config)
    b = open_bus(channel="net2", config=config)
    sender, receiver = (a, b) if direction == "net1 to net2" else (b, a)
    for arbitration_id, extended, data in FRAMES:
        before = time.time()
        sender.send(can.Message(arbitration_id=arbitration_id, is_extended_id=extended, data=data))
        msg = receiver.recv(5)
        after = time.time()
        assert msg is not None, f"{arbitration_id:X} not received"
        assert (msg.arbitration_id, msg.is_extended_id, bytes(msg.data), msg.dlc) == (
            arbitration_id,
            extended,
            data,
            len(data),
        )
        assert msg.channel == receiver.channel
        assert msg.is_rx and not msg.is_error_frame and not msg.is_remote_frame
        # Host wall-clock seconds, as the tools' logs; the mapping keeps the
        # gateway's spacing, so allow a little either side.
        assert before - 0.1 <= msg.timestamp <= after + 0.1


@pytest.mark.parametrize("channel", ["net2", "2", 2, "NET2"])
def test_channel_forms(config, open_bus, channel):
    bus = open_bus(channel=channel, config=config)
    assert bus.channel == "net2"
    assert bus.net == 2


def test_single_gateway_without_file(sim, open_bus, tmp_path, monkeypatch):
    # No configuration anywhere: only host and port.
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    monkeypatch.delenv("VEXOCAN_CONFIG", raising=False)
    a = open_bus(host="127.0.0.1", port=sim.port)
    b = open_bus(host="127.0.0.1", port=sim.port)
    assert a.channel == "net1" and a.state == can.BusState.ACTIVE
    a.send(can.Message(arbitration_id=0x42, is_extended_id=False, data=b"\x42"))
    msg = b.recv(5)
    assert msg is not None and msg.arbitration_id == 0x42


def test_configuration_found_as_the_tools_find_it(config, open_bus, monkeypatch):
    monkeypatch.setenv("VEXOCAN_CONFIG", config)
    bus = open_bus(channel="net1")
    assert bus.channel == "net1"
    assert config in bus.channel_info
    found = can.detect_available_configs("vexocan")
    assert [(c["channel"], c["config"]) for c in found] == [("net1", config), ("net2", config)]
    assert all(c["interface"] == "vexocan" for c in found)


def test_python_can_environment_configuration(config, monkeypatch):
    # python-can's own configuration: the interface, the channel and the
    # extra arguments come from the environment.
    monkeypatch.setenv("CAN_INTERFACE", "vexocan")
    monkeypatch.setenv("CAN_CHANNEL", "net2")
    monkeypatch.setenv("CAN_CONFIG", json.dumps({"config": config}))
    with can.Bus() as bus:
        assert bus.channel == "net2"
        assert bus.state == can.BusState.ACTIVE


def test_receive_time_outs(config, open_bus):
    a = open_bus(channel="net1", config=config)
    b = open_bus(channel="net2", config=config)
    t0 = time.monotonic()
    assert b.recv(0) is None
    assert time.monotonic() - t0 < 1.0
    t0 = time.monotonic()
    assert b.recv(0.1) is None
    waited = time.monotonic() - t0
    assert 0.1 <= waited < 2.0

    # None waits for a message however long it takes.
    got = []
    reader = threading.Thread(target=lambda: got.append(b.recv(None)))
    reader.start()
    a.send(can.Message(arbitration_id=0x321, is_extended_id=False, data=b"\x01"))
    reader.join(10)
    assert not reader.is_alive()
    assert got and got[0].arbitration_id == 0x321


def test_send_time_outs(config, open_bus):
    a = open_bus(channel="net1", config=config)
    b = open_bus(channel="net2", config=config)
    for timeout in (None, 0, 0.5):
        a.send(can.Message(arbitration_id=0x10, is_extended_id=False, data=b"\x07"), timeout=timeout)
        msg = b.recv(5)
        assert msg is not None and bytes(msg.data) == b"\x07", timeout


def test_send_not_confirmed_in_time(tmp_path, open_bus):
    # The gateway holds every echo for a second: no confirmation within 50 ms.
    slow = Sim("--echo-delay", "1000000")
    try:
        bus = open_bus(host="127.0.0.1", port=slow.port)
        with pytest.raises(can.CanTimeoutError, match="VEXO_TX_TIMEOUT"):
            bus.send(can.Message(arbitration_id=0x11, is_extended_id=False), timeout=0.05)
    finally:
        slow.stop()


def test_unknown_net(config):
    with pytest.raises(can.CanInitializationError) as e:
        can.Bus(interface="vexocan", channel="net7", config=config)
    assert "net 7 is not configured" in str(e.value)
    assert "configured: net1, net2" in str(e.value)
    assert e.value.error_code == 19
    with pytest.raises(can.CanInitializationError, match="unknown net 'eth0'"):
        can.Bus(interface="vexocan", channel="eth0", config=config)


def test_bad_configuration_file(tmp_path):
    bad = tmp_path / "bad.conf"
    bad.write_text("[gateway 0]\nnet = 1\nhots = 127.0.0.1\n")
    with pytest.raises(can.CanInitializationError, match="bad.conf:3"):
        can.Bus(interface="vexocan", channel="net1", config=str(bad))
    with pytest.raises(can.CanInitializationError, match="cannot open"):
        can.Bus(interface="vexocan", channel="net1", config=str(tmp_path / "missing.conf"))


class RawGateway:
    """A gateway that fails the open, on a loopback port of its own:
    "refuse" is bound but not listening; "full" listens with a backlog of one
    that a first connection fills, so further SYNs go unanswered; "mute"
    listens and never accepts, so the connect completes and nobody answers
    the handshake."""

    def __init__(self, kind):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.filler = None
        if kind != "refuse":
            self.sock.listen(0 if kind == "full" else 8)
        if kind == "full":
            self.filler = socket.create_connection(("127.0.0.1", self.port))

    def close(self):
        if self.filler:
            self.filler.close()
        self.sock.close()


@pytest.mark.parametrize(
    "kind, timeout, code, reason",
    [
        ("refuse", 0.4, 384, "connection refused (VEXO_THREAD_START)"),
        ("full", 0.4, 384, "no answer to the connect within 400 ms (VEXO_THREAD_START)"),
        ("mute", 0.4, 384, "connected, but no answer to the handshake within 400 ms (VEXO_THREAD_START)"),
    ],
    ids=["refused", "backlog full", "never answers"],
)
def test_gateway_open_failures(kind, timeout, code, reason):
    gw = RawGateway(kind)
    try:
        started = time.monotonic()
        with pytest.raises(can.CanInitializationError) as e:
            can.Bus(interface="vexocan", host="127.0.0.1", port=gw.port, connect_timeout=timeout)
        # Given up once the connect time-out has run out, not before.
        waited = time.monotonic() - started
        assert timeout - 0.02 <= waited < timeout + 5
    finally:
        gw.close()
    assert e.value.error_code == code
    assert str(e.value) == (
        f"vexocan: cannot open net 1 (gateway 127.0.0.1:{gw.port}): {reason} [Error Code {code}]"
    )


@pytest.mark.parametrize(
    "msg, error, text",
    [
        (can.Message(arbitration_id=0x800, is_extended_id=False, check=False), can.CanOperationError, "at most 0x7FF"),
        (can.Message(arbitration_id=0x20000000, is_extended_id=True, check=False), can.CanOperationError, "at most 0x1FFFFFFF"),
        (can.Message(arbitration_id=0x1, is_remote_frame=True, is_extended_id=False), can.CanInterfaceNotImplementedError, "remote frames"),
        (can.Message(arbitration_id=0x1, is_fd=True, data=bytes(12), is_extended_id=False), can.CanInterfaceNotImplementedError, "CAN FD"),
        (can.Message(arbitration_id=0x1, is_error_frame=True), can.CanInterfaceNotImplementedError, "error frames"),
    ],
    ids=["11-bit id too large", "29-bit id too large", "remote", "fd", "error frame"],
)
def test_bad_frames(config, open_bus, msg, error, text):
    bus = open_bus(channel="net1", config=config)
    with pytest.raises(error, match=text):
        bus.send(msg)


def test_fd_bus_refused(config):
    with pytest.raises(can.CanInterfaceNotImplementedError, match="CAN FD"):
        can.Bus(interface="vexocan", channel="net1", config=config, fd=True)


def test_shutdown(config):
    with can.Bus(interface="vexocan", channel="net1", config=config) as bus:
        assert bus.state == can.BusState.ACTIVE
    assert bus.state == can.BusState.ERROR
    with pytest.raises(can.CanOperationError, match="shut down"):
        bus.send(can.Message(arbitration_id=1, is_extended_id=False))
    bus.shutdown()  # a second time does nothing
    with pytest.raises(NotImplementedError, match="no file descriptor"):
        bus.fileno()


def test_shutdown_ends_a_waiting_recv(config):
    bus = can.Bus(interface="vexocan", channel="net2", config=config)
    errors = []

    def wait():
        try:
            bus.recv(None)
        except can.CanOperationError as e:
            errors.append(e)

    reader = threading.Thread(target=wait)
    reader.start()
    bus.shutdown()
    reader.join(10)
    assert not reader.is_alive()
    assert errors and "shut down" in str(errors[0])
