#!/usr/bin/python3
"""Decodes frames with canmatrix, the reference the DBC decoder is held to.

usage: dbc_reference.py FILE.dbc FRAMES
FRAMES has one frame a line, "ID EXT HEXDATA" (ID in hex, EXT 0 or 1).
Prints one JSON list a frame: [[signal, physical value, value name or null], ...].
"""
import json
import math
import sys

import canmatrix
import canmatrix.formats


def main():
    db = canmatrix.formats.loadp_flat(sys.argv[1])
    with open(sys.argv[2]) as frames:
        for line in frames:
            ident, ext, data = line.split()
            frame = db.frame_by_id(canmatrix.ArbitrationId(int(ident, 16), extended=ext == "1"))
            decoded = frame.decode(bytearray.fromhex(data))
            row = []
            for name, value in decoded.items():
                named = value.named_value
                phys = float(value.phys_value)
                # JSON has no NaN: a float signal's NaN travels as a string.
                row.append([name, phys if math.isfinite(phys) else str(phys),
                            named if isinstance(named, str) else None])
            print(json.dumps(row))


if __name__ == "__main__":
    main()
