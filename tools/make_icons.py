#!/usr/bin/env python3
"""Draws the application icon (a ring with a quill stroke on a rounded square) and writes
icons/icon.png (512 x 512) and icons/icon.icns (PNG entries of 16 to 512 pixels)."""
import math
import struct
import sys
import zlib
from pathlib import Path


def render(size):
    rows = []
    r_corner = size * 0.22
    cx = cy = size / 2
    ring_r, ring_w = size * 0.27, size * 0.075
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            # Rounded square mask with a soft edge.
            dx = max(abs(px - cx) - (size / 2 - r_corner), 0)
            dy = max(abs(py - cy) - (size / 2 - r_corner), 0)
            edge = r_corner - math.hypot(dx, dy)
            a = max(0.0, min(1.0, edge))
            t = py / size
            r, g, b = 58 + 40 * t, 72 + 20 * t, 160 + 50 * t
            # The ring of the Q.
            d = abs(math.hypot(px - cx, py - cy) - ring_r)
            ink = max(0.0, min(1.0, ring_w / 2 - d + 0.5))
            # The quill stroke crossing the ring's lower right.
            ux, uy = (px - cx) / size, (py - cy) / size
            along = (ux + uy) / math.sqrt(2)
            across = abs(ux - uy) / math.sqrt(2)
            if 0.05 < along < 0.40:
                width = 0.045 * (0.40 - along) / 0.35 + 0.008
                ink = max(ink, max(0.0, min(1.0, (width - across) * size + 0.5)))
            r, g, b = (r * (1 - ink) + 250 * ink, g * (1 - ink) + 246 * ink, b * (1 - ink) + 236 * ink)
            row += bytes([int(r), int(g), int(b), int(255 * a)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(render(size), 9)) + chunk(b"IEND", b""))


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "icons")
    out.mkdir(parents=True, exist_ok=True)
    big = png(512)
    (out / "icon.png").write_bytes(big)
    entries = [(b"icp4", png(16)), (b"icp5", png(32)), (b"icp6", png(64)), (b"ic07", png(128)),
               (b"ic08", png(256)), (b"ic09", big)]
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    (out / "icon.icns").write_bytes(b"icns" + struct.pack(">I", len(body) + 8) + body)


if __name__ == "__main__":
    main()
