#!/usr/bin/env python3
"""Draws the program's icon (elvoconnect.ico beside this file): the logo's rounded blue square
with a white tooth outline, in six images: 16, 24, 32, 48 and 64 pixels as bitmaps and 256 pixels
as PNG (as Windows keeps its large icons). Run it again after changing the drawing; the .ico is
committed so the build needs no image tools."""
import math
import os
import struct
import zlib

BLUE = (0x25, 0x63, 0xEB)
WHITE = (0xFF, 0xFF, 0xFF)


def coverage(inside, x, y, n=4):
    hits = 0
    for i in range(n):
        for j in range(n):
            if inside(x + (i + 0.5) / n, y + (j + 0.5) / n):
                hits += 1
    return hits / (n * n)


def rounded_square(size):
    r = size * 0.22

    def inside(px, py):
        cx = min(max(px, r), size - r)
        cy = min(max(py, r), size - r)
        return (px - cx) ** 2 + (py - cy) ** 2 <= r * r
    return inside


def tooth(size):
    s = size

    def inside(px, py):
        u, v = px / s, py / s
        # crown: two lobes and a body; roots: two tapering legs
        crown = ((u - 0.38) ** 2 + (v - 0.36) ** 2 <= 0.16 ** 2 or
                 (u - 0.62) ** 2 + (v - 0.36) ** 2 <= 0.16 ** 2 or
                 (0.24 <= u <= 0.76 and 0.36 <= v <= 0.52))
        leg = 0.52 <= v <= 0.82 and (
            abs(u - (0.34 + (v - 0.52) * 0.15)) <= 0.10 - (v - 0.52) * 0.2 or
            abs(u - (0.66 - (v - 0.52) * 0.15)) <= 0.10 - (v - 0.52) * 0.2)
        return crown or leg
    return inside


def rgba_rows(size):
    """Top-down rows of (r, g, b, a) pixels."""
    sq, th = rounded_square(size), tooth(size)
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            a = coverage(sq, x, y)
            t = coverage(th, x, y)
            rgb = [round(BLUE[k] * (1 - t) + WHITE[k] * t) for k in range(3)]
            row.append((rgb[0], rgb[1], rgb[2], round(255 * a)))
        rows.append(row)
    return rows


def bitmap(size):
    # A DIB: bottom-up rows of BGRA, then an empty AND mask.
    pixels = b"".join(bytes(c for r, g, b, a in row for c in (b, g, r, a)) for row in reversed(rgba_rows(size)))
    mask = b"\0" * (((size + 31) // 32) * 4 * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + pixels + mask


def png(size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rgba_rows(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    sizes = [16, 24, 32, 48, 64, 256]
    blobs = [png(s) if s >= 256 else bitmap(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, b in zip(sizes, blobs):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(b), offset)
        offset += len(b)
    out += b"".join(blobs)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "elvoconnect.ico")
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
