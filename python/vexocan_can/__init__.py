"""python-can interface "vexocan" for CAN-to-Ethernet gateways.

python-can finds it through the ``can.interface`` entry point
``vexocan = vexocan_can.bus:VexocanBus``:

    import can
    with can.Bus(interface="vexocan", channel="net1") as bus:
        bus.send(can.Message(arbitration_id=0x123, data=b"\\x01\\x02", is_extended_id=False))
        print(bus.recv(1.0))
"""

from .bus import VexocanBus

__all__ = ["VexocanBus"]
