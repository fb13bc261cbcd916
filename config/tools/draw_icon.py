#!/usr/bin/env python3
"""Draws the window icon (config/icons/window-icon.png): the Lumoria mark, a
violet-to-blue speech bubble with two small eyes, on a black square whose rounded
corners are transparent. Edge pixels that are partly transparent are black, as the
window icon format wants. Run it again after changing the drawing."""
import math, struct, sys, zlib

N = 32
SS = 4  # supersampling per axis


def rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def bubble(x, y):
    if rounded_rect(x, y, 5.5, 6.5, 26.5, 22.5, 6.0):
        return True
    # the tail, down-left from the body
    ax, ay, bx, by, cx, cy = 9.0, 20.0, 15.0, 21.0, 7.5, 27.0
    d = (by - cy) * (ax - cx) + (cx - bx) * (ay - cy)
    l1 = ((by - cy) * (x - cx) + (cx - bx) * (y - cy)) / d
    l2 = ((cy - ay) * (x - cx) + (ax - cx) * (y - cy)) / d
    return l1 >= 0 and l2 >= 0 and 1 - l1 - l2 >= 0


def eye(x, y):
    return any((x - ex) ** 2 + (y - 13.5) ** 2 <= 2.1 ** 2 for ex in (12.5, 19.5))


def pixel(px, py):
    cover = 0
    r = g = b = 0.0
    for sy in range(SS):
        for sx in range(SS):
            x = px + (sx + 0.5) / SS
            y = py + (sy + 0.5) / SS
            if not rounded_rect(x, y, 0.0, 0.0, 32.0, 32.0, 6.0):
                continue
            cover += 1
            if bubble(x, y) and not eye(x, y):
                t = max(0.0, min(1.0, (x + y - 12.0) / 40.0))
                r += (0x9B * (1 - t) + 0x3B * t) / 255
                g += (0x5C * (1 - t) + 0x82 * t) / 255
                b += (0xF6 * (1 - t) + 0xF6 * t) / 255
    if cover == 0:
        return (0, 0, 0, 0)
    a = round(255 * cover / (SS * SS))
    if a < 255:
        return (0, 0, 0, a)  # partly transparent: black
    n = SS * SS
    return (round(255 * r / n), round(255 * g / n), round(255 * b / n), 255)


def png(rows):
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "config/icons/window-icon.png"
    with open(out, "wb") as f:
        f.write(png([[pixel(x, y) for x in range(N)] for y in range(N)]))
