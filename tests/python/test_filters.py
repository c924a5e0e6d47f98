"""can_filters on the gateway's identifiers: the covering set, what arrives,
and a change at run time."""

import can
import pytest

from conftest import recv_until
from vexocan_can.filters import gateway_ids

MARKER = 0x7FE  # sent last in every case, always let through
MARKER_FILTER = {"can_id": MARKER, "can_mask": 0x7FF, "extended": False}

# Every case sends the same frames: (id, extended).
SENT = [
    (0x123, False),
    (0x124, False),
    (0x100, False),
    (0x1FF, False),
    (0x200, False),
    (0x123, True),
    (0x100, True),
    (0x12345678, True),
    (0x12345679, True),
]

CASES = [
    # name, filters, received (in the order sent), 11-bit ids enabled, 29-bit group, exact for 29-bit
    ("exact 11-bit", [{"can_id": 0x123, "can_mask": 0x7FF, "extended": False}],
     [(0x123, False)], 1, False, False),
    ("mask, either kind", [{"can_id": 0x100, "can_mask": 0x700}],
     [(0x123, False), (0x124, False), (0x100, False), (0x1FF, False), (0x123, True), (0x100, True)],
     256, True, False),
    ("exact 29-bit", [{"can_id": 0x12345678, "can_mask": 0x1FFFFFFF, "extended": True}],
     [(0x12345678, True)], 0, True, False),
    ("several", [{"can_id": 0x124, "can_mask": 0x7FF, "extended": False},
                 {"can_id": 0x200, "can_mask": 0x7FF, "extended": False},
                 {"can_id": 0x12345679, "can_mask": 0x1FFFFFFF, "extended": True}],
     [(0x124, False), (0x200, False), (0x12345679, True)], 2, True, False),
    ("all 11-bit only", [{"can_id": 0, "can_mask": 0, "extended": False}],
     [s for s in SENT if not s[1]], 0x800, False, False),
    ("all 29-bit only", [{"can_id": 0, "can_mask": 0, "extended": True}],
     [s for s in SENT if s[1]], 0, True, True),
    ("an 11-bit filter wider than 11 bits matches no 11-bit id",
     [{"can_id": 0x923, "can_mask": 0xFFF, "extended": False}], [], 0, False, False),
    ("no filters", None, SENT, 0x800, True, True),
]


@pytest.mark.parametrize("name, filters, received, n_std, ext, ext_exact", CASES,
                         ids=[c[0] for c in CASES])
def test_covering_set(name, filters, received, n_std, ext, ext_exact):
    ids = gateway_ids(filters)
    assert sum(ids.std) == n_std
    assert (ids.ext, ids.ext_exact) == (ext, ext_exact)
    # Every frame a filter takes is in the covering set.
    for arbitration_id, extended in received:
        assert ids.ext if extended else ids.std[arbitration_id] == 1


def send_all(sender):
    for arbitration_id, extended in SENT:
        sender.send(can.Message(arbitration_id=arbitration_id, is_extended_id=extended, data=b"\x01"))
    sender.send(can.Message(arbitration_id=MARKER, is_extended_id=False))


def received_ids(receiver):
    return [(m.arbitration_id, m.is_extended_id) for m in recv_until(receiver, MARKER)][:-1]


@pytest.mark.parametrize("name, filters, received, n_std, ext, ext_exact", CASES,
                         ids=[c[0] for c in CASES])
def test_what_arrives(config, open_bus, name, filters, received, n_std, ext, ext_exact):
    sender = open_bus(channel="net1", config=config)
    with_marker = None if filters is None else filters + [MARKER_FILTER]
    receiver = open_bus(channel="net2", config=config, can_filters=with_marker)
    send_all(sender)
    assert received_ids(receiver) == received


def test_gateway_filters_exactly_where_it_can(config, open_bus):
    sender = open_bus(channel="net1", config=config)
    receiver = open_bus(channel="net2", config=config, can_filters=[
        {"can_id": 0x123, "can_mask": 0x7FF, "extended": False},
        {"can_id": 0x12345678, "can_mask": 0x1FFFFFFF, "extended": True},
    ])
    sender.send(can.Message(arbitration_id=0x123, is_extended_id=False))
    sender.send(can.Message(arbitration_id=0x12345678, is_extended_id=True))
    results = []
    while len(results) < 2:
        msg, exact = receiver._recv_internal(5)
        assert msg is not None
        results.append((msg.arbitration_id, exact))
    # 11-bit identifiers one by one; 29-bit ones only as a group.
    assert results == [(0x123, True), (0x12345678, False)]


def test_filters_changed_at_run_time(config, open_bus):
    sender = open_bus(channel="net1", config=config)
    receiver = open_bus(channel="net2", config=config, can_filters=[
        {"can_id": 0x123, "can_mask": 0x7FF, "extended": False}, MARKER_FILTER])
    send_all(sender)
    assert received_ids(receiver) == [(0x123, False)]

    receiver.set_filters([{"can_id": 0x200, "can_mask": 0x7FF}, MARKER_FILTER])
    send_all(sender)
    assert received_ids(receiver) == [(0x200, False)]

    receiver.set_filters(None)
    send_all(sender)
    assert received_ids(receiver) == SENT
