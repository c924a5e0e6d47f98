"""python-can's own command-line logger on a vexocan net: the interface's
extra arguments go as --name=value (python-can 4.1's form)."""

import os
import select
import signal
import subprocess
import sys
import time

import can


class Output:
    """A child's standard output, read straight from the pipe (a buffered
    reader would hold lines that select() then no longer reports)."""

    def __init__(self, proc):
        self.fd = proc.stdout.fileno()
        self.text = ""

    def read_until(self, text, timeout=20.0):
        """Everything read so far, once a line with text has come."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            done = [line for line in self.text.splitlines(keepends=True)
                    if text in line and line.endswith("\n")]
            if done:
                return self.text
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                chunk = os.read(self.fd, 65536)
                if not chunk:
                    break
                self.text += chunk.decode(errors="replace")
        raise AssertionError(f"{text!r} not printed; got:\n{self.text}")


def test_can_logger_prints_frames(config, open_bus):
    # Printed to standard output (unbuffered), so that the test sees each
    # message as the logger handles it.
    logger = subprocess.Popen(
        [sys.executable, "-m", "can.logger", "-i", "vexocan", "-c", "net1", f"--config={config}"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
        env=dict(os.environ, PYTHONUNBUFFERED="1"),
    )
    out = Output(logger)
    try:
        assert "Connected to VexocanBus: vexocan net1" in out.read_until("Connected to")
        sender = open_bus(channel="net2", config=config)
        for i in range(10):
            sender.send(can.Message(arbitration_id=0x300 + i, is_extended_id=False, data=bytes([i, i])))
        sender.send(can.Message(arbitration_id=0x1234567, is_extended_id=True, data=b"\xff"))
        printed = out.read_until("01234567").splitlines()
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
    assert logger.returncode == 0, logger.stderr.read().decode(errors="replace")
