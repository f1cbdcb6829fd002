#!/usr/bin/env python3
"""Draws the wxTarvik icon: a photo squeezed by two arrows above the smaller
bar it turns into. Writes icon-<size>.pam (RGBA) for each size given; the
PNG, XPM and ICO files beside this script are made from them (see
regenerate-icons.sh)."""
import sys

SS = 4  # samples per pixel along each axis


def rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def lerp(c0, c1, t):
    return tuple(c0[i] + (c1[i] - c0[i]) * t for i in range(3))


ORANGE = (255, 138, 31)


def sample(x, y):
    """Colour (r, g, b, a) at a point of the unit square."""
    if triangle(x, y, (0.05, 0.33), (0.05, 0.59), (0.21, 0.46)):
        return ORANGE + (255,)
    if triangle(x, y, (0.95, 0.33), (0.95, 0.59), (0.79, 0.46)):
        return ORANGE + (255,)
    if not rounded_rect(x, y, 0.03, 0.03, 0.97, 0.97, 0.18):
        return (0, 0, 0, 0)
    if rounded_rect(x, y, 0.36, 0.79, 0.64, 0.87, 0.04):
        return ORANGE + (255,)
    if rounded_rect(x, y, 0.24, 0.18, 0.76, 0.70, 0.035):
        if 0.28 <= x <= 0.72 and 0.22 <= y <= 0.60:
            if (x - 0.635) ** 2 + (y - 0.31) ** 2 <= 0.045 ** 2:
                return (255, 211, 77, 255)
            if triangle(x, y, (0.47, 0.60), (0.60, 0.40), (0.73, 0.60)):
                return (63, 154, 95, 255)
            if triangle(x, y, (0.27, 0.60), (0.43, 0.33), (0.59, 0.60)):
                return (36, 110, 66, 255)
            return lerp((120, 185, 235), (190, 225, 248), (y - 0.22) / 0.38) + (255,)
        return (246, 243, 234, 255)
    return lerp((38, 104, 160), (14, 50, 84), y) + (255,)


def render(size):
    out = bytearray()
    for py in range(size):
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    r, g, b, a = sample((px + (sx + 0.5) / SS) / size, (py + (sy + 0.5) / SS) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if alpha > 0:
                out += bytes(int(acc[i] / acc[3] + 0.5) for i in range(3))
            else:
                out += b"\0\0\0"
            out.append(int(alpha + 0.5))
    return bytes(out)


for arg in sys.argv[1:]:
    size = int(arg)
    with open(f"icon-{size}.pam", "wb") as f:
        f.write(f"P7\nWIDTH {size}\nHEIGHT {size}\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n".encode())
        f.write(render(size))
