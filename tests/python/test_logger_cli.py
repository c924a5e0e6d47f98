"""python-can's own command-line logger on a vexocan net: the interface's
extra arguments go as --name=value (python-can 4.1's form)."""

import os
import select
import signal
import subprocess
import sys
import time

import can


def read_until(proc, text, timeout=20.0):
    """Standard output of proc up to the first line containing text."""
    seen = ""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.1)
        if ready:
            line = proc.stdout.readline()
            if not line:
                break
            seen += line
            if text in line:
                return seen
    raise AssertionError(f"{text!r} not printed; got:\n{seen}")


def test_can_logger_prints_frames(config, open_bus):
    # Printed to standard output (unbuffered), so that the test sees each
    # message as the logger handles it.
    logger = subprocess.Popen(
        [sys.executable, "-m", "can.logger", "-i", "vexocan", "-c", "net1", f"--config={config}"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
        text=True, env=dict(os.environ, PYTHONUNBUFFERED="1"),
    )
    try:
        assert "Connected to VexocanBus: vexocan net1" in read_until(logger, "Connected to")
        sender = open_bus(channel="net2", config=config)
        for i in range(10):
            sender.send(can.Message(arbitration_id=0x300 + i, is_extended_id=False, data=bytes([i, i])))
        sender.send(can.Message(arbitration_id=0x1234567, is_extended_id=True, data=b"\xff"))
        printed = read_until(logger, "01234567").splitlines()
    finally:
        logger.send_signal(signal.SIGINT)
        try:
            logger.wait(20)
        except subprocess.TimeoutExpired:
            logger.kill()
            logger.wait(10)
    frames = [line for line in printed if "ID:" in line]
    assert len(frames) == 11, printed
    for i, line in enumerate(frames[:10]):
        fields = line.split()
        assert fields[fields.index("ID:") + 1] == f"{0x300 + i:04x}"
        assert "Channel: net1" in line and " Rx " in line
        assert f"DL:  2    {i:02x} {i:02x}" in line
    assert "ID: 01234567    X Rx" in frames[10]
    assert logger.returncode == 0, logger.stderr.read()
