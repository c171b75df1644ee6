#!/usr/bin/python3
"""What each in-loop filter of zebenc gains: BD-rate of zebenc with its
filters on against zebenc with some of them coded as off.

For every clip and --cpu-used value, encodes the clip at the --cq-level
values (one pass, fixed quality) once with the filters on and once per
--loop-filters-off mask, decodes every stream, measures PSNR-Y against the
source and prints the points and, per mask, the BD-rate of filters-on
against filters-off (negative: the filters save bits at equal PSNR-Y).
Uses the measuring functions of rd_curve.py.

Run with the distribution's Python (python3-numpy):
  scripts/filter_gain.py ../shared/media/city_360x200_30.y4m --cpu-used=4,8 --jobs=4
  scripts/filter_gain.py clip.y4m --masks=7 --limit=10 --zebenc-args=--lag-in-frames=0
"""
import argparse
import concurrent.futures
import os
import sys
import tempfile
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rd_curve  # noqa: E402

MASK_NAMES = {1: 'deblock', 2: 'cdef', 4: 'restoration'}


def mask_label(mask):
    if mask == 0:
        return 'all on'
    if mask == 7:
        return 'all off'
    return '+'.join(name for bit, name in MASK_NAMES.items() if mask & bit) + ' off'


def config_args(args, cpu_used, mask):
    """The rd_curve point settings of one configuration."""
    extra = args.zebenc_args + (f' --loop-filters-off={mask}' if mask else '')
    return types.SimpleNamespace(zebenc=args.zebenc, zebdec=args.zebdec, cpu_used=cpu_used, limit=args.limit,
                                 zebenc_args=extra.strip())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('clips', nargs='+', help='Y4M inputs')
    ap.add_argument('--levels', default='20,28,36,44', help='--cq-level values (default 20,28,36,44)')
    ap.add_argument('--cpu-used', default='4', help='comma-separated --cpu-used values (default 4)')
    ap.add_argument('--masks', default='1,2,4,7', help='--loop-filters-off masks to compare with (default 1,2,4,7)')
    ap.add_argument('--limit', type=int, default=0, help='frames to code (default all)')
    ap.add_argument('--zebenc-args', default='', help='extra zebenc options for every configuration')
    ap.add_argument('--jobs', type=int, default=1, help='points encoded at the same time (default 1)')
    ap.add_argument('--zebenc', default=os.path.join(rd_curve.ROOT, 'build', 'zebenc'))
    ap.add_argument('--zebdec', default=os.path.join(rd_curve.ROOT, 'build', 'zebdec'))
    args = ap.parse_args()

    levels = [int(v) for v in args.levels.split(',')]
    speeds = [int(v) for v in args.cpu_used.split(',')]
    masks = [int(v) for v in args.masks.split(',')]
    if any(m < 1 or m > 7 for m in masks):
        sys.exit('masks are 1..7')
    configs = [0] + masks

    rows = []
    with tempfile.TemporaryDirectory() as work, \
            concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for path in args.clips:
            clip = rd_curve.Clip(path)
            source = rd_curve.read_y4m_luma(clip, clip.path, args.limit)
            name = os.path.splitext(os.path.basename(path))[0]
            jobs = {}
            for speed in speeds:
                for mask in configs:
                    folder = os.path.join(work, f'{name}_cpu{speed}_m{mask}')
                    os.makedirs(folder)
                    a = config_args(args, speed, mask)
                    jobs[speed, mask] = [pool.submit(rd_curve.zebenc_point, a, clip, source, lv, folder)
                                         for lv in levels]
            points = {k: [j.result() for j in js] for k, js in jobs.items()}
            rows.append((name, len(source), points))

    extra = f', {args.zebenc_args}' if args.zebenc_args else ''
    print(f'\nPoints (--passes=1 --end-usage=q{extra}):')
    print('| clip | cpu-used | filters | ' + ' | '.join(f'cq {lv}: kbit/s, PSNR-Y' for lv in levels) + ' |')
    print('|---|---|---|' + '---|' * len(levels))
    for name, frames, points in rows:
        for (speed, mask), pts in points.items():
            cells = ' | '.join(f'{r:.1f}, {p:.3f}' for r, p, _ in pts)
            print(f'| {name} ({frames} frames) | {speed} | {mask_label(mask)} | {cells} |')

    print('\nBD-rate of filters on against the filters off (PSNR-Y; negative: the filters save bits):')
    print('| clip | cpu-used | ' + ' | '.join(f'vs {mask_label(m)}' for m in masks) + ' |')
    print('|---|---|' + '---|' * len(masks))
    for name, _, points in rows:
        for speed in speeds:
            on = [(r, p) for r, p, _ in points[speed, 0]]
            cells = ' | '.join(f'{rd_curve.bd_rate([(r, p) for r, p, _ in points[speed, m]], on):+.2f}%'
                               for m in masks)
            print(f'| {name} | {speed} | {cells} |')


if __name__ == '__main__':
    main()
