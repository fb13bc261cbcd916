#!/usr/bin/env python3
"""Draws the Lumoria mark: a violet-to-blue speech bubble with two small eyes, on a
black square whose rounded corners are transparent. Edge pixels that are partly
transparent are black, as the window icon format wants. The drawing is on a 32-unit
square; the same shapes give the window icon (config/icons/window-icon.png, 32 pixels),
the desktop icons at any size and a scalable SVG.
  draw_icon.py [out.png]                window icon (run again after changing the drawing)
  draw_icon.py --png SIZE out.png       the mark at SIZE x SIZE pixels
  draw_icon.py --svg out.svg            the scalable mark"""
import math, struct, sys, zlib

UNITS = 32.0

# The shapes, in units; the SVG below draws the same ones.
CORNER = 6.0
BODY = (5.5, 6.5, 26.5, 22.5, 6.0)
TAIL = (9.0, 20.0, 15.0, 21.0, 7.5, 27.0)
EYES = ((12.5, 13.5), (19.5, 13.5))
EYE_R = 2.1
FROM, TO = (0x9B, 0x5C, 0xF6), (0x3B, 0x82, 0xF6)  # along x + y, from 12 to 52


def rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def bubble(x, y):
    if rounded_rect(x, y, *BODY):
        return True
    # the tail, down-left from the body
    ax, ay, bx, by, cx, cy = TAIL
    d = (by - cy) * (ax - cx) + (cx - bx) * (ay - cy)
    l1 = ((by - cy) * (x - cx) + (cx - bx) * (y - cy)) / d
    l2 = ((cy - ay) * (x - cx) + (ax - cx) * (y - cy)) / d
    return l1 >= 0 and l2 >= 0 and 1 - l1 - l2 >= 0


def eye(x, y):
    return any((x - ex) ** 2 + (y - ey) ** 2 <= EYE_R ** 2 for ex, ey in EYES)


def pixel(px, py, n):
    scale = UNITS / n
    SS = 4 if n <= 64 else 2  # supersampling per axis; large pixels need less
    cover = 0
    r = g = b = 0.0
    for sy in range(SS):
        for sx in range(SS):
            x = (px + (sx + 0.5) / SS) * scale
            y = (py + (sy + 0.5) / SS) * scale
            if not rounded_rect(x, y, 0.0, 0.0, UNITS, UNITS, CORNER):
                continue
            cover += 1
            if bubble(x, y) and not eye(x, y):
                t = max(0.0, min(1.0, (x + y - 12.0) / 40.0))
                r += (FROM[0] * (1 - t) + TO[0] * t) / 255
                g += (FROM[1] * (1 - t) + TO[1] * t) / 255
                b += (FROM[2] * (1 - t) + TO[2] * t) / 255
    if cover == 0:
        return (0, 0, 0, 0)
    a = round(255 * cover / (SS * SS))
    if a < 255:
        return (0, 0, 0, a)  # partly transparent: black
    n = SS * SS
    return (round(255 * r / n), round(255 * g / n), round(255 * b / n), 255)


def png(rows):
    n = len(rows)
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def svg():
    x0, y0, x1, y1, br = BODY
    ax, ay, bx, by, cx, cy = TAIL
    eyes = "".join(f'<circle cx="{ex}" cy="{ey}" r="{EYE_R}" fill="#000"/>' for ex, ey in EYES)
    hexc = lambda c: "#%02x%02x%02x" % c
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{UNITS:g}" height="{UNITS:g}" '
            f'viewBox="0 0 {UNITS:g} {UNITS:g}">'
            f'<defs><linearGradient id="g" gradientUnits="userSpaceOnUse" x1="6" y1="6" x2="26" y2="26">'
            f'<stop offset="0" stop-color="{hexc(FROM)}"/><stop offset="1" stop-color="{hexc(TO)}"/>'
            f'</linearGradient></defs>'
            f'<rect width="{UNITS:g}" height="{UNITS:g}" rx="{CORNER}" fill="#000"/>'
            f'<rect x="{x0}" y="{y0}" width="{x1 - x0}" height="{y1 - y0}" rx="{br}" fill="url(#g)"/>'
            f'<path d="M{ax} {ay}L{bx} {by}L{cx} {cy}Z" fill="url(#g)"/>{eyes}</svg>\n')


def draw(n):
    return png([[pixel(x, y, n) for x in range(n)] for y in range(n)])


if __name__ == "__main__":
    args = sys.argv[1:]
    if args[:1] == ["--svg"] and len(args) == 2:
        with open(args[1], "w") as f:
            f.write(svg())
    elif args[:1] == ["--png"] and len(args) == 3:
        with open(args[2], "wb") as f:
            f.write(draw(int(args[1])))
    elif len(args) <= 1:
        with open(args[0] if args else "config/icons/window-icon.png", "wb") as f:
            f.write(draw(32))
    else:
        sys.exit(__doc__)
