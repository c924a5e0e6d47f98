"""Own messages, can.Notifier with a logger, replaying a log through the bus,
and several threads on one bus."""

import subprocess
import sys
import threading

import can
import pytest

from conftest import recv_until


def test_receive_own_messages(config, open_bus):
    own = open_bus(channel="net1", config=config, receive_own_messages=True)
    other = open_bus(channel="net2", config=config)
    own.send(can.Message(arbitration_id=0x100, is_extended_id=False, data=b"\x01\x02"))
    echo = own.recv(5)
    assert echo is not None
    assert (echo.arbitration_id, bytes(echo.data), echo.is_rx) == (0x100, b"\x01\x02", False)
    seen = other.recv(5)
    assert seen is not None and seen.arbitration_id == 0x100 and seen.is_rx

    other.send(can.Message(arbitration_id=0x1ABCDE, is_extended_id=True, data=b"\x03"))
    msg = own.recv(5)
    assert msg is not None and (msg.arbitration_id, msg.is_rx) == (0x1ABCDE, True)


def test_own_messages_not_delivered_by_default(config, open_bus):
    plain = open_bus(channel="net1", config=config)
    other = open_bus(channel="net2", config=config)
    plain.send(can.Message(arbitration_id=0x101, is_extended_id=False))
    other.send(can.Message(arbitration_id=0x102, is_extended_id=False))
    # The other bus's frame comes; our own one before it does not.
    msg = plain.recv(5)
    assert msg is not None and msg.arbitration_id == 0x102


FRAMES = [(0x100 + i, i % 3 == 0, bytes([i] * (i % 9))) for i in range(20)]


def test_notifier_logger_and_replay(config, open_bus, tmp_path):
    tx = open_bus(channel="net1", config=config)
    rx = open_bus(channel="net2", config=config)
    path = tmp_path / "bus.log"
    logger = can.Logger(str(path))
    buffered = can.BufferedReader()
    notifier = can.Notifier(rx, [logger, buffered], timeout=0.1)
    try:
        for arbitration_id, extended, data in FRAMES:
            tx.send(can.Message(arbitration_id=arbitration_id, is_extended_id=extended, data=data))
        got = [buffered.get_message(5) for _ in FRAMES]
    finally:
        notifier.stop()
        logger.stop()
    assert [(m.arbitration_id, m.is_extended_id, bytes(m.data)) for m in got] == FRAMES

    # A candump log: "(seconds) net2 ID#DATA R", times rising.
    lines = path.read_text().splitlines()
    assert len(lines) == len(FRAMES)
    assert lines[0].split()[1:] == ["net2", "00000100#", "R"]
    assert lines[1].split()[1:] == ["net2", "101#01", "R"]
    assert lines[3].split()[1:] == ["net2", "00000103#030303", "R"]
    stamps = [float(line.split()[0].strip("()")) for line in lines]
    assert stamps == sorted(stamps)
    assert stamps[0] == pytest.approx(got[0].timestamp, abs=1e-6)

    # The log played back through the bus, with its timing.
    for msg in can.MessageSync(can.LogReader(str(path))):
        rx.send(msg)
    replayed = [tx.recv(5) for _ in FRAMES]
    assert [(m.arbitration_id, m.is_extended_id, bytes(m.data)) for m in replayed] == FRAMES


def test_player_skips_event_lines(config, open_bus, tmp_path):
    # A log with events (vexocan dump --events): can.player sends the
    # frames, and skips the events with one warning instead of sending
    # their pseudo-frames.
    path = tmp_path / "events.log"
    path.write_text("(1.000000) net1 101#01\n(1.000100) net1.ev 005#AB\n"
                    "(1.000200) net1.ev 006#\n(1.000300) net1 102#02\n")
    rx = open_bus(channel="net2", config=config)
    player = subprocess.run(
        [sys.executable, "-m", "can.player", "-i", "vexocan", "-c", "net1", f"--config={config}", str(path)],
        capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert player.returncode == 0, player.stderr
    assert player.stderr.count("skipping the log's event lines (channel net1.ev)") == 1, player.stderr
    got = [rx.recv(5) for _ in range(2)]
    assert [(m.arbitration_id, bytes(m.data)) for m in got] == [(0x101, b"\x01"), (0x102, b"\x02")]
    assert rx.recv(0.2) is None


def test_several_threads_send_on_one_bus(config, open_bus):
    tx = open_bus(channel="net1", config=config)
    rx = open_bus(channel="net2", config=config)
    buffered = can.BufferedReader()
    notifier = can.Notifier(rx, [buffered], timeout=0.1)
    errors = []

    def sender(base):
        try:
            for i in range(25):
                tx.send(can.Message(arbitration_id=base + i, is_extended_id=False, data=bytes([i])))
        except can.CanError as e:
            errors.append(e)

    threads = [threading.Thread(target=sender, args=(0x100 * (k + 1),)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    try:
        got = [buffered.get_message(5) for _ in range(100)]
    finally:
        notifier.stop()
    assert not errors
    assert None not in got
    assert sorted(m.arbitration_id for m in got) == sorted(
        0x100 * (k + 1) + i for k in range(4) for i in range(25))
    # Each thread's frames keep their order.
    for k in range(4):
        mine = [m.arbitration_id for m in got if m.arbitration_id >> 8 == k + 1]
        assert mine == sorted(mine)


def test_iteration_and_marker(config, open_bus):
    tx = open_bus(channel="net1", config=config)
    rx = open_bus(channel="net2", config=config)
    tx.send(can.Message(arbitration_id=0x10, is_extended_id=False))
    tx.send(can.Message(arbitration_id=0x11, is_extended_id=False))
    assert [m.arbitration_id for m in recv_until(rx, 0x11)] == [0x10, 0x11]
