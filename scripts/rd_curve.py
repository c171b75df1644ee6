#!/usr/bin/python3
"""Rate-distortion curves of zebenc against x264 and x265 on one clip.

Encodes the clip with zebenc at several --cq-level values and, when they are
installed, with x264 and x265 at matching QPs; measures PSNR-Y and SSIM-Y of
every decoded picture against the source; prints every command it runs, a
table of the points and the BD-rate of zebenc against each other encoder;
writes a PNG plot of the curves (matplotlib).

Run with the distribution's Python (python3-matplotlib, python3-numpy):
  scripts/rd_curve.py ../shared/media/city_360x200_30.y4m --out rd_city.png
  scripts/rd_curve.py clip.y4m --limit=30 --cpu-used=0 --jobs=4 --zebenc-args=--loop-filters-off=7
"""
import argparse
import copy
import concurrent.futures
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


# ---- pictures ----

class Clip:
    def __init__(self, path):
        with open(path, 'rb') as f:
            header = f.readline().decode('ascii').split()
        if not header or header[0] != 'YUV4MPEG2':
            sys.exit(f'{path}: not a Y4M file')
        self.width = self.height = 0
        self.fps = (30, 1)
        self.chroma = '420'
        self.bit_depth = 8
        for field in header[1:]:
            tag, value = field[0], field[1:]
            if tag == 'W':
                self.width = int(value)
            elif tag == 'H':
                self.height = int(value)
            elif tag == 'F':
                num, den = value.split(':')
                self.fps = (int(num), int(den))
            elif tag == 'C':
                self.chroma = value[:3]
                m = re.match(r'^\d{3}p(\d+)$', value)
                if m:
                    self.bit_depth = int(m.group(1))
        self.path = path

    def chroma_size(self):
        if self.chroma == '444':
            return self.width, self.height
        if self.chroma == '422':
            return (self.width + 1) // 2, self.height
        if self.chroma == '440':
            return self.width, (self.height + 1) // 2
        return (self.width + 1) // 2, (self.height + 1) // 2

    def sample_bytes(self):
        return 2 if self.bit_depth > 8 else 1

    def frame_bytes(self):
        cw, ch = self.chroma_size()
        return (self.width * self.height + 2 * cw * ch) * self.sample_bytes()

    def luma_of(self, buf, offset):
        n = self.width * self.height
        dtype = np.uint16 if self.sample_bytes() == 2 else np.uint8
        y = np.frombuffer(buf, dtype=dtype, count=n, offset=offset)
        return y.reshape(self.height, self.width).astype(np.float64)


def read_y4m_luma(clip, path, limit):
    """Luma planes of a Y4M file with the clip's geometry."""
    data = open(path, 'rb').read()
    pos = data.index(b'\n') + 1
    planes = []
    while pos < len(data) and (limit == 0 or len(planes) < limit):
        pos = data.index(b'\n', pos) + 1  # FRAME line
        planes.append(clip.luma_of(data, pos))
        pos += clip.frame_bytes()
    return planes


def read_raw_luma(clip, path, limit, sample_bytes=None):
    data = open(path, 'rb').read()
    frame = clip.frame_bytes()
    planes = []
    pos = 0
    while pos + frame <= len(data) and (limit == 0 or len(planes) < limit):
        planes.append(clip.luma_of(data, pos))
        pos += frame
    return planes


def psnr(ref, dec, peak):
    mse = np.mean((ref - dec) ** 2)
    return 100.0 if mse == 0 else 10 * np.log10(peak * peak / mse)


def box_sums(x, size, step):
    """Sums over size x size windows placed every step samples."""
    c = np.cumsum(np.cumsum(np.pad(x, ((1, 0), (1, 0))), axis=0), axis=1)
    h, w = x.shape
    rows = np.arange(0, h - size + 1, step)
    cols = np.arange(0, w - size + 1, step)
    r0, c0 = np.meshgrid(rows, cols, indexing='ij')
    return c[r0 + size, c0 + size] - c[r0, c0 + size] - c[r0 + size, c0] + c[r0, c0]


def ssim(ref, dec, peak):
    """Mean SSIM over 8x8 windows every 4 samples."""
    n = 64.0
    c1 = (0.01 * peak) ** 2
    c2 = (0.03 * peak) ** 2
    sa, sb = box_sums(ref, 8, 4), box_sums(dec, 8, 4)
    saa, sbb, sab = box_sums(ref * ref, 8, 4), box_sums(dec * dec, 8, 4), box_sums(ref * dec, 8, 4)
    ma, mb = sa / n, sb / n
    va = saa / n - ma * ma
    vb = sbb / n - mb * mb
    cov = sab / n - ma * mb
    s = ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2))
    return float(np.mean(s))


# ---- encoders ----

def run(cmd, log):
    print('  $ ' + ' '.join(cmd), flush=True)
    with open(log, 'wb') as f:
        r = subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        sys.exit(f'command failed (exit {r.returncode}), log: {log}')


def measure(clip, source, decoded, payload_bytes):
    frames = len(decoded)
    if frames == 0:
        sys.exit('no decoded pictures')
    peak = (1 << clip.bit_depth) - 1
    p = np.mean([psnr(s, d, peak) for s, d in zip(source, decoded)])
    q = np.mean([ssim(s, d, peak) for s, d in zip(source, decoded)])
    seconds = frames * clip.fps[1] / clip.fps[0]
    return payload_bytes * 8 / 1000 / seconds, float(p), q


def zebenc_point(args, clip, source, level, work):
    out = os.path.join(work, f'zeb_{level}.ivf')
    dec = os.path.join(work, f'zeb_{level}.y4m')
    cmd = [args.zebenc, '--passes=1', '--end-usage=q', f'--cq-level={level}', f'--cpu-used={args.cpu_used}',
           '-q', '-o', out]
    if args.limit:
        cmd.append(f'--limit={args.limit}')
    cmd += shlex.split(args.zebenc_args)
    run(cmd + [clip.path], out + '.log')
    run([args.zebdec, '--quiet', '-o', dec, out], dec + '.log')
    decoded = read_y4m_luma(clip, dec, args.limit)
    payload = os.path.getsize(out) - 32 - 12 * len(decoded)  # IVF file and frame headers
    return measure(clip, source, decoded, payload)


def even_copy(clip, work):
    """x264 and x265 take 4:2:0 pictures of even size only. For an odd-sized
    clip: a copy with the last column and row repeated, and its Clip; their
    pictures are measured on the original area again (see crop)."""
    if clip.width % 2 == 0 and clip.height % 2 == 0:
        return clip
    even = copy.copy(clip)
    even.width, even.height = clip.width + clip.width % 2, clip.height + clip.height % 2
    even.path = os.path.join(work, 'even.y4m')
    if os.path.exists(even.path):
        return even
    data = open(clip.path, 'rb').read()
    pos = data.index(b'\n') + 1
    fields = data[:pos].decode('ascii').split()
    fields = [f'W{even.width}' if f[0] == 'W' else f'H{even.height}' if f[0] == 'H' else f for f in fields]
    dtype = np.uint16 if clip.sample_bytes() == 2 else np.uint8
    sizes = [((clip.height, clip.width), (even.height, even.width))] + \
        [(clip.chroma_size()[::-1], even.chroma_size()[::-1])] * 2
    with open(even.path, 'wb') as f:
        f.write((' '.join(fields) + '\n').encode('ascii'))
        while pos < len(data):
            pos = data.index(b'\n', pos) + 1  # FRAME line
            f.write(b'FRAME\n')
            for (h, w), (h2, w2) in sizes:
                plane = np.frombuffer(data, dtype=dtype, count=w * h, offset=pos).reshape(h, w)
                f.write(np.pad(plane, ((0, h2 - h), (0, w2 - w)), mode='edge').tobytes())
                pos += w * h * clip.sample_bytes()
    return even


def crop(clip, planes):
    return [p[:clip.height, :clip.width] for p in planes]


def x264_point(args, clip, source, qp, work):
    coded = even_copy(clip, work)
    out = os.path.join(work, f'x264_{qp}.264')
    rec = os.path.join(work, f'x264_{qp}.yuv')
    cmd = ['x264', '--preset', args.x264_preset, '--tune', 'psnr', '--threads', '1', '--qp', str(qp),
           '--quiet', '-o', out, '--dump-yuv', rec]
    if clip.bit_depth > 8:
        cmd += ['--output-depth', str(clip.bit_depth)]
    if args.limit:
        cmd += ['--frames', str(args.limit)]
    run(cmd + [coded.path], out + '.log')
    decoded = crop(clip, read_raw_luma(coded, rec, args.limit))
    return measure(clip, source, decoded, os.path.getsize(out))


def x265_point(args, clip, source, qp, work):
    coded = even_copy(clip, work)
    out = os.path.join(work, f'x265_{qp}.hevc')
    rec = os.path.join(work, f'x265_{qp}.y4m')
    cmd = ['x265', '--preset', args.x265_preset, '--tune', 'psnr', '--frame-threads', '1', '--no-wpp',
           '--qp', str(qp), '--log-level', 'error', '-o', out, '--recon', rec]
    if clip.bit_depth > 8:
        cmd += ['--output-depth', str(clip.bit_depth)]
    if args.limit:
        cmd += ['--frames', str(args.limit)]
    run(cmd + ['--input', coded.path], out + '.log')
    decoded = crop(clip, read_y4m_luma(coded, rec, args.limit))
    return measure(clip, source, decoded, os.path.getsize(out))


# ---- BD-rate ----

def bd_rate(ref_points, test_points):
    """Average rate difference (%) of test against ref over their common
    PSNR range, from cubic fits of log-rate against PSNR."""
    r1 = np.log(np.array([p[0] for p in ref_points]))
    d1 = np.array([p[1] for p in ref_points])
    r2 = np.log(np.array([p[0] for p in test_points]))
    d2 = np.array([p[1] for p in test_points])
    order = min(3, len(r1) - 1, len(r2) - 1)
    if order < 1:
        return float('nan')
    p1 = np.polyfit(d1, r1, order)
    p2 = np.polyfit(d2, r2, order)
    lo = max(d1.min(), d2.min())
    hi = min(d1.max(), d2.max())
    if lo >= hi:
        return float('nan')
    i1 = np.polyval(np.polyint(p1), hi) - np.polyval(np.polyint(p1), lo)
    i2 = np.polyval(np.polyint(p2), hi) - np.polyval(np.polyint(p2), lo)
    return (np.exp((i2 - i1) / (hi - lo)) - 1) * 100


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('clip', help='Y4M input')
    ap.add_argument('--out', default='rd_curve.png', help='PNG plot to write (default rd_curve.png)')
    ap.add_argument('--levels', default='20,28,36,44', help='zebenc --cq-level values (paired with --qps)')
    ap.add_argument('--qps', default='22,27,32,37', help='x264 and x265 --qp values')
    ap.add_argument('--cpu-used', type=int, default=4, help='zebenc --cpu-used (default 4)')
    ap.add_argument('--limit', type=int, default=0, help='frames to code (default all)')
    ap.add_argument('--zebenc-args', default='', help='extra zebenc options, e.g. "--loop-filters-off=7"')
    ap.add_argument('--jobs', type=int, default=1, help='points encoded at the same time (default 1)')
    ap.add_argument('--x264-preset', default='veryslow')
    ap.add_argument('--x265-preset', default='veryslow')
    ap.add_argument('--no-x264', action='store_true')
    ap.add_argument('--no-x265', action='store_true')
    ap.add_argument('--zebenc', default=os.path.join(ROOT, 'build', 'zebenc'))
    ap.add_argument('--zebdec', default=os.path.join(ROOT, 'build', 'zebdec'))
    args = ap.parse_args()

    clip = Clip(args.clip)
    source = read_y4m_luma(clip, clip.path, args.limit)
    levels = [int(v) for v in args.levels.split(',')]
    qps = [int(v) for v in args.qps.split(',')]
    encoders = [('zebenc', f'zebenc cpu-used {args.cpu_used}', levels, zebenc_point)]
    if not args.no_x264:
        if shutil.which('x264'):
            encoders.append(('x264', f'x264 {args.x264_preset}', qps, x264_point))
        else:
            print('x264 not installed: left out')
    if not args.no_x265:
        if shutil.which('x265'):
            encoders.append(('x265', f'x265 {args.x265_preset}', qps, x265_point))
        else:
            print('x265 not installed: left out')

    results = {}
    with tempfile.TemporaryDirectory() as work:
        if any(e[0] != 'zebenc' for e in encoders):
            even_copy(clip, work)  # made once before points run side by side
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            for key, label, settings, point in encoders:
                print(f'{label}:')
                jobs = [pool.submit(point, args, clip, source, s, work) for s in settings]
                results[key] = (label, [(s,) + j.result() for s, j in zip(settings, jobs)])

    name = os.path.basename(clip.path)
    extra = f' {args.zebenc_args}' if args.zebenc_args else ''
    print(f'\n{name}, {len(source)} frames, zebenc --cpu-used={args.cpu_used}{extra}')
    print(f'| encoder | setting | kbit/s | PSNR-Y (dB) | SSIM-Y |')
    print(f'|---|---|---|---|---|')
    for key, (label, pts) in results.items():
        for s, rate, p, q in pts:
            print(f'| {label} | {s} | {rate:.1f} | {p:.3f} | {q:.4f} |')
    zeb = [(r, p) for _, r, p, _ in results['zebenc'][1]]
    if len(results) > 1:
        print('\nBD-rate of zebenc (PSNR-Y; negative: zebenc needs fewer bits):')
        for key, (label, pts) in results.items():
            if key == 'zebenc':
                continue
            print(f'  against {label}: {bd_rate([(r, p) for _, r, p, _ in pts], zeb):+.1f}%')

    import matplotlib
    matplotlib.use('Agg')
    import matplotlib.pyplot as plt
    fig, (a1, a2) = plt.subplots(1, 2, figsize=(11, 4.5))
    for key, (label, pts) in results.items():
        rates = [r for _, r, _, _ in pts]
        a1.plot(rates, [p for _, _, p, _ in pts], marker='o', label=label)
        a2.plot(rates, [q for _, _, _, q in pts], marker='o', label=label)
    a1.set_ylabel('PSNR-Y (dB)')
    a2.set_ylabel('SSIM-Y')
    for a in (a1, a2):
        a.set_xlabel('kbit/s')
        a.grid(True, alpha=0.3)
        a.legend()
    fig.suptitle(f'{name}, {len(source)} frames')
    fig.tight_layout()
    fig.savefig(args.out, dpi=100)
    print(f'\nplot: {args.out}')


if __name__ == '__main__':
    main()
