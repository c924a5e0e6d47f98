"""Fixtures for the python-can interface tests: a gateway simulator
(vexocan gwsim) on a free loopback port, configuration files for it, and
buses that are shut down after each test.

ctest sets PYTHONPATH to the build's python/ copy and VEXOCAN_BIN to the
vexocan tool of the same build."""

import os
import select
import subprocess
import time

import pytest

VEXOCAN_BIN = os.environ.get("VEXOCAN_BIN", "")


class Sim:
    """One `vexocan gwsim` child process."""

    def __init__(self, *args, port=0):
        if not os.access(VEXOCAN_BIN, os.X_OK):
            pytest.fail(f"VEXOCAN_BIN does not name the vexocan tool: {VEXOCAN_BIN!r}")
        self.proc = subprocess.Popen(
            [VEXOCAN_BIN, "gwsim", "--port", str(port), *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            stdin=subprocess.DEVNULL,
            text=True,
        )
        line = ""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.1)
            if ready:
                line = self.proc.stdout.readline()
                break
        if not line.startswith("listening on "):
            self.stop()
            pytest.fail(f"the simulator did not start: {line!r}")
        self.port = int(line.strip().rsplit(":", 1)[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)


def write_config(path, port, nets=(1, 2)):
    """A configuration with the given nets, all on the simulator at port."""
    text = ""
    for index, net in enumerate(nets):
        text += (
            f"[gateway {index}]\nnet = {net}\nhost = 127.0.0.1\nport = {port}\n"
            "connect_timeout_ms = 2000\n"
        )
    path.write_text(text)
    return str(path)


@pytest.fixture
def sim():
    s = Sim()
    yield s
    s.stop()


@pytest.fixture
def config(tmp_path, sim):
    """Nets 1 and 2 on one simulator: what one sends, the other receives."""
    return write_config(tmp_path / "vexocan.conf", sim.port)


@pytest.fixture
def open_bus():
    """can.Bus(...) that is shut down at the end of the test."""
    import can

    buses = []

    def make(**kwargs):
        bus = can.Bus(interface="vexocan", **kwargs)
        buses.append(bus)
        return bus

    yield make
    for b in buses:
        b.shutdown()


def recv_until(bus, marker_id, timeout=5.0):
    """Messages received up to and including the one with marker_id."""
    got = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        msg = bus.recv(max(0.0, deadline - time.monotonic()))
        if msg is None:
            break
        got.append(msg)
        if msg.arbitration_id == marker_id and not msg.is_error_frame:
            return got
    raise AssertionError(f"marker {marker_id:X} not received; got {got}")
