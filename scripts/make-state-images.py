#!/usr/bin/env python3
"""Draws the "Connection control" screen's state images into resources/.

One colour per state: a dot for down (red), up (green) and waiting (yellow),
a blue disc with a question mark while the state is not known, and a grey disc
with a bar when the device cannot be controlled. Run it again after changing a
shape or a colour; the images are plain RGBA PNG files.
"""
import math
import os
import struct
import zlib

SIZE = 64
SAMPLES = 4  # per axis, for smooth edges
CENTRE = SIZE / 2
RADIUS = 28.0


def png(path, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in pixels)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", header))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def polyline_distance(px, py, points):
    return min(segment_distance(px, py, *points[i], *points[i + 1]) for i in range(len(points) - 1))


def question_mark():
    # The hook: an arc over the top ending at the bottom of its circle, then the stem.
    cx, cy, r = CENTRE, 24.0, 9.0
    points = []
    steps = 40
    start, end = math.radians(200), math.radians(-90)
    for i in range(steps + 1):
        a = start + (end - start) * i / steps
        points.append((cx + r * math.cos(a), cy - r * math.sin(a)))
    points.append((CENTRE, 38.0))

    def inside(x, y):
        return polyline_distance(x, y, points) <= 3.4 or math.hypot(x - CENTRE, y - 46.5) <= 3.8

    return inside


def bar():
    def inside(x, y):
        return segment_distance(x, y, 16.0, 48.0, 48.0, 16.0) <= 4.0

    return inside


def draw(path, colour, mark=None):
    rim = tuple(int(c * 0.75) for c in colour)
    pixels = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    fx = x + (sx + 0.5) / SAMPLES
                    fy = y + (sy + 0.5) / SAMPLES
                    d = math.hypot(fx - CENTRE, fy - CENTRE)
                    if d > RADIUS:
                        continue
                    if mark and mark(fx, fy):
                        c = (255, 255, 255)
                    elif d > RADIUS - 2.0:
                        c = rim
                    else:
                        # A soft light from the upper left.
                        light = max(0.0, 1.0 - math.hypot(fx - 24, fy - 22) / (RADIUS * 1.6))
                        c = tuple(min(255, int(v + (255 - v) * 0.35 * light)) for v in colour)
                    acc[0] += c[0]
                    acc[1] += c[1]
                    acc[2] += c[2]
                    acc[3] += 1
            n = SAMPLES * SAMPLES
            if acc[3] == 0:
                row += [0, 0, 0, 0]
            else:
                row += [int(acc[0] / acc[3]), int(acc[1] / acc[3]), int(acc[2] / acc[3]),
                        int(255 * acc[3] / n)]
        pixels.append(row)
    png(path, pixels)


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")
    draw(os.path.join(out, "redDot.png"), (211, 47, 47))
    draw(os.path.join(out, "greenDot.png"), (46, 160, 67))
    draw(os.path.join(out, "yellowDot.png"), (240, 180, 0))
    draw(os.path.join(out, "QuestionMark.png"), (66, 104, 196), question_mark())
    draw(os.path.join(out, "noControl.png"), (110, 110, 110), bar())


if __name__ == "__main__":
    main()
