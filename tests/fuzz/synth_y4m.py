#!/usr/bin/env python3
"""Writes a small synthetic Y4M clip with motion, for fuzz seeds.

A textured background pans one way while a bright square crosses the other
way, so inter frames find vectors, references that differ (the square
uncovers background that an earlier or later frame shows) and residuals.

Usage: synth_y4m.py out.y4m WIDTH HEIGHT FRAMES [SAMPLING [DEPTH [NOISE]]]
  SAMPLING  420 (default), 422 or 444
  DEPTH     8 (default), 10 or 12
  NOISE     amplitude of fresh noise in every frame (default 0); averaging
            two references cancels part of it, which makes compound
            prediction pay
"""
import random
import struct
import sys


def texture(x, y, depth):
    # Integer-only pattern: stripes of two periods and a checker, all smooth
    # enough for prediction and busy enough for residuals.
    v = ((x * 7 + y * 3) % 64) * 2 + ((x // 8 + y // 8) % 2) * 48 + ((x * x + y * 5) % 23)
    return (v % 256) << (depth - 8)


def plane(w, h, t, depth, chroma, sx, sy, noise, rng):
    maxv = (1 << depth) - 1
    rows = []
    sq = max(8, min(w, h) // 3)
    sq_x = (w - sq) - (t * 3) % max(1, w - sq)
    sq_y = (t * 2) % max(1, h - sq)
    for y in range(h):
        row = []
        for x in range(w):
            fx, fy = (x << sx), (y << sy)
            if sq_x <= fx < sq_x + sq and sq_y <= fy < sq_y + sq:
                v = (200 if not chroma else 90) << (depth - 8)
            else:
                v = texture(fx + 2 * t, fy + t, depth)
                if chroma:
                    v = (v >> 1) + (64 << (depth - 8))
            if noise:
                v += rng.randint(-noise, noise) << (depth - 8)
            row.append(max(0, min(maxv, v)))
        rows.append(row)
    return rows


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    out, w, h, frames = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    sampling = sys.argv[5] if len(sys.argv) > 5 else '420'
    depth = int(sys.argv[6]) if len(sys.argv) > 6 else 8
    noise = int(sys.argv[7]) if len(sys.argv) > 7 else 0
    rng = random.Random(1)
    sx, sy = {'420': (1, 1), '422': (1, 0), '444': (0, 0)}[sampling]
    tag = ('420jpeg' if sampling == '420' else sampling) if depth == 8 else '%sp%d' % (sampling, depth)
    cw, ch = (w + sx) >> sx, (h + sy) >> sy
    with open(out, 'wb') as f:
        f.write(b'YUV4MPEG2 W%d H%d F30:1 Ip A1:1 C%s\n' % (w, h, tag.encode()))
        for t in range(frames):
            f.write(b'FRAME\n')
            for p, (pw, ph) in enumerate(((w, h), (cw, ch), (cw, ch))):
                rows = plane(pw, ph, t, depth, p > 0, 0 if p == 0 else sx, 0 if p == 0 else sy, noise, rng)
                for row in rows:
                    if depth == 8:
                        f.write(bytes(row))
                    else:
                        f.write(struct.pack('<%dH' % len(row), *row))


if __name__ == '__main__':
    main()
