"""python-can's socketcan bus on vcan0, bridged to a simulated gateway.

Runs inside the test virtual machine (tests/socketcan/guest.sh) with
Debian's /usr/bin/python3 and python3-can: `python_socketcan.py VEXOCAN`.
A frame of each width sent on the bus reaches a dump on the gateway's side,
and frames sent there reach the bus. Exit status 0 when all of it held.
"""
import os
import re
import select
import subprocess
import sys
import tempfile
import time

import can

VEXOCAN = sys.argv[1]
TIMEOUT = 30.0


def read_until(stream, pattern, what):
    """The first line of stream matching pattern, within TIMEOUT."""
    deadline = time.monotonic() + TIMEOUT
    buf = ""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], 0.2)
        if not ready:
            continue
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            break
        buf += chunk.decode()
        m = re.search(pattern, buf, re.M)
        if m:
            return m
    raise SystemExit(f"{what}: no '{pattern}' within {TIMEOUT} s; got {buf!r}")


def main():
    work = tempfile.mkdtemp()
    procs = []
    try:
        gw = subprocess.Popen([VEXOCAN, "gwsim", "--port", "0"], stdout=subprocess.PIPE)
        procs.append(gw)
        port = read_until(gw.stdout, r"^listening on .*:(\d+)$", "gwsim").group(1)
        conf = os.path.join(work, "vexocan.conf")
        with open(conf, "w") as f:
            f.write(f"[gateway 0]\nnet = 1\nhost = 127.0.0.1\nport = {port}\n")
        env = dict(os.environ, VEXOCAN_CONFIG=conf)
        bridge = subprocess.Popen([VEXOCAN, "bridge", "net1", "vcan0"], stdout=subprocess.PIPE, env=env)
        procs.append(bridge)
        read_until(bridge.stdout, r"Ctrl-C stops", "bridge")

        with can.Bus(interface="socketcan", channel="vcan0") as bus:
            dump = subprocess.Popen([VEXOCAN, "dump", "net1", "-n", "2", "-L"], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, env=env)
            procs.append(dump)
            read_until(dump.stderr, r"Ctrl-C stops", "dump")
            bus.send(can.Message(arbitration_id=0x123, data=[0xDE, 0xAD], is_extended_id=False))
            bus.send(can.Message(arbitration_id=0x1ABCDEF0, data=[1, 2, 3], is_extended_id=True))
            out, _ = dump.communicate(timeout=TIMEOUT)
            lines = [l.split()[-1] for l in out.splitlines()]
            assert lines == ["123#DEAD", "1ABCDEF0#010203"], f"the gateway's side got {lines}"

            sent = subprocess.run([VEXOCAN, "send", "net1", "7FF#0102030405060708", "00000001#"],
                                  capture_output=True, text=True, env=env, timeout=TIMEOUT)
            assert sent.returncode == 0, sent.stderr
            got = [bus.recv(timeout=TIMEOUT) for _ in range(2)]
            assert all(got), f"the bus got {got}"
            assert (got[0].arbitration_id, got[0].is_extended_id, bytes(got[0].data)) == \
                (0x7FF, False, bytes(range(1, 9))), got[0]
            assert (got[1].arbitration_id, got[1].is_extended_id, len(got[1].data)) == (1, True, 0), got[1]
            # Nothing between: the bridge wrote back neither what came from
            # the bus nor the gateway's echoes of it.
            marker = subprocess.run([VEXOCAN, "send", "net1", "555#"], capture_output=True, text=True, env=env,
                                    timeout=TIMEOUT)
            assert marker.returncode == 0, marker.stderr
            nxt = bus.recv(timeout=TIMEOUT)
            assert nxt is not None and nxt.arbitration_id == 0x555, f"unexpected {nxt}"
        print("python-can socketcan: both ways, both widths")
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()


if __name__ == "__main__":
    main()
