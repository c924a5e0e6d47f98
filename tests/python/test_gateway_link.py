"""The link to the gateway: bus.state through an outage and the
reconnection, recv going on across it, lost counts, and gateway events as
error frames."""

import logging
import threading
import time

import can

from conftest import Sim


def wait_state(bus, state, timeout=10.0):
    deadline = time.monotonic() + timeout
    while bus.state != state:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def test_gateway_dropped_and_back(open_bus):
    sim = Sim("--gen", "123:2:2000")
    port = sim.port
    try:
        bus = open_bus(host="127.0.0.1", port=port, can_filters=[{"can_id": 0x123, "can_mask": 0x7FF}])
        first = bus.recv(5)
        assert first is not None and first.arbitration_id == 0x123
        assert bus.state == can.BusState.ACTIVE

        sim.stop()
        assert wait_state(bus, can.BusState.ERROR)
        bus.recv(0)  # drain what came before the outage
        while bus.recv(0) is not None:
            pass
        assert bus.recv(0.1) is None

        # A recv that starts during the outage goes on after it.
        got = []
        reader = threading.Thread(target=lambda: got.append(bus.recv(15)))
        reader.start()
        sim = Sim("--gen", "123:2:2000", port=port)
        reader.join(20)
        assert not reader.is_alive()
        assert got and got[0] is not None and got[0].arbitration_id == 0x123
        assert got[0].timestamp >= first.timestamp
        assert bus.state == can.BusState.ACTIVE
    finally:
        sim.stop()


def test_lost_messages_are_reported(open_bus, caplog):
    # A blast into a queue of 16 entries that nobody reads for a moment.
    sim = Sim("--gen", "321:1:0")
    try:
        bus = open_bus(host="127.0.0.1", port=sim.port, rx_queue_size=16,
                       can_filters=[{"can_id": 0x321, "can_mask": 0x7FF}])
        caplog.set_level(logging.WARNING, logger="can.vexocan")
        deadline = time.monotonic() + 10
        while bus.lost_count == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
            while bus.recv(0) is not None:
                pass
        assert bus.lost_count > 0
        assert any("lost before this one" in r.getMessage() for r in caplog.records)
    finally:
        sim.stop()


def test_events_as_error_frames(open_bus):
    sim = Sim("--gen", "ev5:0:1000", "--gen", "200:1:1000")
    try:
        plain = open_bus(host="127.0.0.1", port=sim.port)
        with_events = open_bus(host="127.0.0.1", port=sim.port, events=[5],
                               can_filters=[{"can_id": 0x7FF, "can_mask": 0x7FF, "extended": False}])
        # Off by default: only data frames.
        seen = [plain.recv(5) for _ in range(20)]
        assert all(m is not None and not m.is_error_frame for m in seen)
        # Asked for: error frames with the event number, whatever the filters.
        msg = with_events.recv(5)
        assert msg is not None and msg.is_error_frame and msg.arbitration_id == 5
    finally:
        sim.stop()
