"""python-can's can_filters on the gateway's identifiers.

The gateway forwards 11-bit identifiers one by one and 29-bit identifiers as
one group. A filter list becomes the smallest set that covers it: every
11-bit identifier some filter matches, and the 29-bit group when some filter
can match a 29-bit identifier. 11-bit frames are then filtered exactly; 29-bit
frames only when a filter takes every 29-bit identifier, otherwise python-can
checks them in software.
"""

STD_COUNT = 0x800
EXT_MASK = 0x1FFFFFFF


class GatewayIds:
    """What the gateway is asked to forward for a filter list."""

    __slots__ = ("std", "ext", "ext_exact")

    def __init__(self, std, ext, ext_exact):
        self.std = std  # bytes of STD_COUNT, 1 for an enabled identifier
        self.ext = ext  # the 29-bit group
        self.ext_exact = ext_exact  # every 29-bit identifier is wanted

    def runs(self, value):
        """(first, last) of each run of 11-bit identifiers whose flag is value."""
        out = []
        start = None
        for i in range(STD_COUNT + 1):
            on = i < STD_COUNT and self.std[i] == value
            if on and start is None:
                start = i
            elif not on and start is not None:
                out.append((start, i - 1))
                start = None
        return out


def gateway_ids(filters):
    """The covering set of a python-can filter list (None or empty: all)."""
    if not filters:
        return GatewayIds(bytes([1]) * STD_COUNT, True, True)
    std = bytearray(STD_COUNT)
    ext = False
    ext_exact = False
    for f in filters:
        can_id = int(f["can_id"])
        mask = int(f["can_mask"])
        extended = f.get("extended")  # absent: both kinds
        if extended is not True and (can_id & mask) & ~0x7FF == 0:
            fixed = mask & 0x7FF
            want = can_id & fixed
            for i in range(STD_COUNT):
                if i & fixed == want:
                    std[i] = 1
        if extended is not False and (can_id & mask) & ~EXT_MASK == 0:
            ext = True
            if mask & EXT_MASK == 0:
                ext_exact = True
    return GatewayIds(bytes(std), ext, ext_exact)
