#!/usr/bin/python3
"""Frames/s through python-can on one vexocan bus, beside the same loops on
python-can's own virtual interface as the reference.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_rate.py [--vexocan build/bin/vexocan]

Starts a gateway simulator on a free loopback port. Receive: the simulator
blasts frames of one identifier; the figure counts what bus.recv() handed
out in the time (the plug-in's queue overflows behind a slower reader; those
frames are not counted). Send: bus.send() waiting for each confirmation
(timeout None), and handing over without waiting (timeout 0; a full queue is
retried). Reports; asserts nothing.
"""

import argparse
import logging
import os
import subprocess
import sys
import time

import can


def start_sim(vexocan, *args):
    proc = subprocess.Popen([vexocan, "gwsim", "--port", "0", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    if not line.startswith("listening on "):
        proc.kill()
        sys.exit(f"simulator did not start: {line!r}")
    return proc, int(line.strip().rsplit(":", 1)[1])


def rate_recv(bus, seconds):
    n = 0
    t0 = time.perf_counter()
    end = t0 + seconds
    while time.perf_counter() < end:
        if bus.recv(1.0) is not None:
            n += 1
    return n / (time.perf_counter() - t0)


def rate_send(bus, seconds, timeout):
    msg = can.Message(arbitration_id=0x123, is_extended_id=False, data=bytes(8))
    n = 0
    t0 = time.perf_counter()
    end = t0 + seconds
    while time.perf_counter() < end:
        for _ in range(100):
            try:
                bus.send(msg, timeout=timeout)
                n += 1
            except can.CanOperationError:
                pass  # queue full on a send without waiting: try again
    return n / (time.perf_counter() - t0)


def virtual_rates(seconds):
    a = can.Bus(interface="virtual", channel="bench")
    b = can.Bus(interface="virtual", channel="bench")
    try:
        send = rate_send(a, seconds, None)
        # What a's sends left in b's queue is the receive loop's supply.
        n = 0
        t0 = time.perf_counter()
        while b.recv(0) is not None:
            n += 1
        recv = n / (time.perf_counter() - t0)
    finally:
        a.shutdown()
        b.shutdown()
    return recv, send


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--vexocan", default=os.path.join(here, "..", "build", "bin", "vexocan"))
    p.add_argument("--seconds", type=float, default=2.0, help="length of each loop")
    o = p.parse_args()
    logging.getLogger("can.vexocan").setLevel(logging.ERROR)  # lost counts of the blast

    rows = []
    sim, port = start_sim(o.vexocan, "--gen", "123:8:0")
    try:
        with can.Bus(interface="vexocan", host="127.0.0.1", port=port, rx_queue_size=16384,
                     can_filters=[{"can_id": 0x123, "can_mask": 0x7FF, "extended": False}]) as bus:
            rows.append(("receive, bus.recv()", rate_recv(bus, o.seconds)))
    finally:
        sim.kill()
        sim.wait()
    sim, port = start_sim(o.vexocan)
    try:
        with can.Bus(interface="vexocan", host="127.0.0.1", port=port,
                     can_filters=[{"can_id": 0x7FF, "can_mask": 0x7FF, "extended": False}]) as bus:
            rows.append(("send, bus.send(timeout=None), confirmed", rate_send(bus, o.seconds, None)))
            rows.append(("send, bus.send(timeout=0), handed over", rate_send(bus, o.seconds, 0)))
    finally:
        sim.kill()
        sim.wait()
    v_recv, v_send = virtual_rates(o.seconds)
    refs = [v_recv, v_send, v_send]

    print(f"python-can {can.__version__}, Python {sys.version.split()[0]}, {os.cpu_count()} CPUs")
    print(f"| loop | vexocan | virtual | vexocan / virtual |")
    print(f"| --- | ---: | ---: | ---: |")
    for (name, rate), ref in zip(rows, refs):
        print(f"| {name} | {rate:,.0f} frames/s | {ref:,.0f} frames/s | {rate / ref:.2f} |")


if __name__ == "__main__":
    main()
