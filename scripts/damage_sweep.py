#!/usr/bin/env python3
"""Damaged-stream sweep for zebdec.

Encodes a few frames of every clip of a media folder in several formats
(8- and 10-bit, 4:2:0, 4:2:2 and 4:4:4, lossless, tiles, quantizer
matrices) and inter codings (lag with a hidden alt-ref, error resilience,
backward adaptation, CBR with dropped frames, each in-loop filter alone),
damages each stream in many ways (bit flips, truncations, frames
cut short, duplicated and removed frames, edited frame and file headers) and
decodes every variant with zebdec. Prints how many end in a clean error and
how many decode, and fails when any variant crashes (a signal or a sanitizer
report), hangs (timeout), or exits 0 on a frame whose data ran out: a frame
cut by 8 bytes or more, or by 2 to 7 bytes when it still decodes to the
intact pictures (the same symbols read from data that is not there). A cut
of a few bytes may instead change the last symbols into others that fit the
shorter data, which no decoder can tell from a valid frame; those are
counted apart.

Usage: scripts/damage_sweep.py [options] media_dir
  --dec PATH       zebdec to test (default build-san/zebdec)
  --enc PATH       zebenc that makes the streams (default build/zebenc)
  --frames N       frames per stream (default 3)
  --settings LIST  comma-separated codings to run (default all: q, lossless,
                   tiles, qm, bd10, lag, resilient, adaptive, cbr, deblock,
                   cdef, restoration)
  --per-stream N   variants per stream (default 60)
  --jobs N         parallel decodes (default 4)
  --timeout S      seconds before a decode counts as hung (default 60)
  --seed N         random seed (default 1)
  --keep DIR       keep the failing variants in DIR
"""
import argparse
import concurrent.futures
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ASAN_CODE, UBSAN_CODE = 86, 87
CUT_ALWAYS = 8  # bytes taken from a frame that no valid decode survives
SANITIZER_TEXT = re.compile(r"AddressSanitizer|LeakSanitizer|runtime error:|UndefinedBehaviorSanitizer")


def y4m_info(path):
    with open(path, 'rb') as f:
        line = f.readline().decode('ascii', 'replace').split()
    tags = {t[0]: t[1:] for t in line[1:]}
    chroma = tags.get('C', '420jpeg')
    depth = 10 if 'p10' in chroma else 12 if 'p12' in chroma else 8
    sampling = chroma[:3] if chroma[:3] in ('420', '422', '444') else '420'
    return int(tags['W']), int(tags['H']), depth, sampling


def resample_y4m(src, dst, sampling, frames):
    """An 8-bit 4:2:0 clip as 4:2:2 or 4:4:4 (chroma repeated)."""
    data = open(src, 'rb').read()
    end = data.index(b'\n')
    fields = [f for f in data[:end].split(b' ') if not f.startswith(b'C')] + [b'C' + sampling.encode()]
    w = int([f for f in fields if f.startswith(b'W')][0][1:])
    h = int([f for f in fields if f.startswith(b'H')][0][1:])
    cw, ch = (w + 1) // 2, (h + 1) // 2
    out = [b' '.join(fields) + b'\n']
    pos, n = end + 1, 0
    while pos < len(data) and n < frames:
        pos = data.index(b'\n', pos) + 1
        out.append(b'FRAME\n' + data[pos:pos + w * h])
        pos += w * h
        for _ in range(2):
            plane = data[pos:pos + cw * ch]
            pos += cw * ch
            for r in range(h):
                row = plane[(r // 2) * cw:(r // 2) * cw + cw]
                out.append(bytes(row[c // 2] for c in range(w)) if sampling == '444' else row)
        n += 1
    open(dst, 'wb').write(b''.join(out))


def read_ivf(path):
    data = open(path, 'rb').read()
    header_size = struct.unpack('<H', data[6:8])[0]
    header, frames, pos = data[:header_size], [], header_size
    while pos + 12 <= len(data):
        size = struct.unpack('<I', data[pos:pos + 4])[0]
        frames.append((data[pos + 4:pos + 12], data[pos + 12:pos + 12 + size]))
        pos += 12 + size
    return header, frames


def write_ivf(header, frames):
    out = bytearray(header)
    for stamp, frame in frames:
        out += struct.pack('<I', len(frame)) + stamp + frame
    return bytes(out)


def variants(header, frames, rng, count):
    """(kind, bytes, cut) triples; cut is the largest number of bytes taken
    from one frame while its size field was kept consistent."""
    out = []
    total = len(write_ivf(header, frames))
    kinds = ['flip'] * 16 + ['truncate'] * 8 + ['cut'] * 12 + ['duplicate'] * 4 + ['remove'] * 4 + \
            ['frame-header'] * 8 + ['file-header'] * 4 + ['cut-one'] * 4
    # The mix above for every 60 variants, a random part of it for the rest,
    # in random order.
    plan = kinds * (count // len(kinds)) + rng.sample(kinds, count % len(kinds))
    rng.shuffle(plan)
    for kind in plan:
        fs = [list(f) for f in frames]
        i = rng.randrange(len(fs))
        cut = 0
        if kind == 'flip':
            frame = bytearray(fs[i][1])
            # Half of the flips land in the headers, where one bit matters most.
            pos = rng.randrange(min(len(frame), 24)) if rng.random() < 0.5 else rng.randrange(len(frame))
            frame[pos] ^= 1 << rng.randrange(8)
            fs[i][1] = bytes(frame)
        elif kind == 'truncate':
            data = write_ivf(header, [tuple(f) for f in fs])
            out.append((kind, data[:rng.randrange(1, total)], 0))
            continue
        elif kind in ('cut', 'cut-one'):
            size = len(fs[i][1])
            keep = size - 1 if kind == 'cut-one' else rng.choice([size // 2, rng.randrange(1, max(2, size)), size - 2])
            keep = max(1, min(keep, size - 1))
            fs[i][1] = fs[i][1][:keep]
            cut = size - keep
        elif kind == 'duplicate':
            fs.insert(rng.randrange(len(fs) + 1), list(fs[i]))
        elif kind == 'remove':
            if len(fs) > 1:
                del fs[i]
        elif kind == 'frame-header':
            frame = bytearray(fs[i][1])
            frame[rng.randrange(min(len(frame), 12))] = rng.randrange(256)
            fs[i][1] = bytes(frame)
        else:  # file-header: fourcc, sizes, rate, frame count
            data = bytearray(write_ivf(header, [tuple(f) for f in fs]))
            data[rng.choice([8, 9, 10, 11, 12, 13, 14, 15, 16, 20, 24])] = rng.randrange(256)
            out.append((kind, bytes(data), 0))
            continue
        out.append((kind, write_ivf(header, [tuple(f) for f in fs]), cut))
    return out


def decode(dec, path, timeout):
    env = dict(os.environ)
    env['ASAN_OPTIONS'] = 'exitcode=%d:detect_leaks=1' % ASAN_CODE
    env['UBSAN_OPTIONS'] = 'halt_on_error=1:print_stacktrace=1:exitcode=%d' % UBSAN_CODE
    try:
        p = subprocess.run([dec, '--quiet', '--md5', path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return 'hang', '', ''
    err = p.stderr.decode('utf-8', 'replace')
    md5 = p.stdout.decode('ascii', 'replace').split(' ')[0]
    if p.returncode < 0 or p.returncode >= 128 or p.returncode in (ASAN_CODE, UBSAN_CODE) or \
            SANITIZER_TEXT.search(err):
        return 'crash', err, md5
    if p.returncode == 0:
        return 'decoded', err, md5
    if p.returncode == 1 and err.strip():
        return 'error', err, md5
    return 'other', err, md5


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('media')
    ap.add_argument('--dec', default=os.path.join(ROOT, 'build-san', 'zebdec'))
    ap.add_argument('--enc', default=os.path.join(ROOT, 'build', 'zebenc'))
    ap.add_argument('--frames', type=int, default=3)
    ap.add_argument('--settings')
    ap.add_argument('--per-stream', type=int, default=60)
    ap.add_argument('--jobs', type=int, default=4)
    ap.add_argument('--timeout', type=float, default=60)
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--keep')
    args = ap.parse_args()
    for tool in (args.dec, args.enc):
        if not os.access(tool, os.X_OK):
            sys.exit('not found: %s' % tool)
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix='damage_sweep.')
    try:
        # Streams: every clip in fixed quality, lossless, with tiles and with
        # quantizer matrices; 8-bit clips also coded at 10 bits, and one 8-bit
        # 4:2:0 clip resampled to 4:2:2 and 4:4:4.
        clips = sorted(os.path.join(args.media, f) for f in os.listdir(args.media) if f.endswith('.y4m'))
        jobs = []
        eight_bit_420 = [c for c in clips if y4m_info(c)[2] == 8 and y4m_info(c)[3] == '420']
        if eight_bit_420:
            src = eight_bit_420[0]
            for s in ('422', '444'):
                dst = os.path.join(work, '%s.%s.y4m' % (os.path.basename(src)[:-4], s))
                resample_y4m(src, dst, s, args.frames)
                clips.append(dst)
        base = ['--passes=1', '--limit=%d' % args.frames, '--cpu-used=4', '-q', '-y', '--ivf']
        # Inter codings adapt the frame context backwards (frame-parallel
        # coding off) unless they are about the default.
        q = ['--end-usage=q', '--cq-level=32']
        adaptive = q + ['--frame-parallel=0']
        all_settings = {'q': q, 'lossless': ['--lossless=1'],
                        'tiles': ['--end-usage=q', '--cq-level=24', '--tile-columns=1', '--tile-rows=1'],
                        'qm': q + ['--enable-qm=1'], 'bd10': q + ['--bit-depth=10'],
                        'lag': adaptive + ['--lag-in-frames=16', '--auto-alt-ref=1'],
                        'resilient': q + ['--error-resilient=1'], 'adaptive': adaptive,
                        'cbr': ['--end-usage=cbr', '--target-bitrate=100', '--drop-frame=50', '--frame-parallel=0'],
                        'deblock': adaptive + ['--loop-filters-off=6'], 'cdef': adaptive + ['--loop-filters-off=5'],
                        'restoration': adaptive + ['--loop-filters-off=3']}
        chosen = args.settings.split(',') if args.settings else list(all_settings)
        for tag in chosen:
            if tag not in all_settings:
                sys.exit('unknown setting: %s' % tag)
        for clip in clips:
            name = os.path.basename(clip)[:-4]
            depth = y4m_info(clip)[2]
            for tag in chosen:
                if tag == 'bd10' and depth != 8:
                    continue
                jobs.append(('%s.%s' % (name, tag), all_settings[tag] + [clip]))
        streams = []
        for name, opts in jobs:
            out = os.path.join(work, name + '.ivf')
            r = subprocess.run([args.enc] + base + ['-o', out] + opts, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
            if r.returncode != 0:
                sys.exit('encode failed: %s: %s' % (name, r.stderr.decode('utf-8', 'replace')[-300:]))
            header, frames = read_ivf(out)
            streams.append((name, header, frames))

        cases = []
        for name, header, frames in streams:
            # The intact stream must decode.
            cases.append((name, 'intact', write_ivf(header, frames), 0))
            for kind, data, cut in variants(header, frames, rng, args.per_stream):
                cases.append((name, kind, data, cut))

        def run(index):
            name, kind, data, cut = cases[index]
            path = os.path.join(work, 'v%05d.ivf' % index)
            with open(path, 'wb') as f:
                f.write(data)
            return index, path, decode(args.dec, path, args.timeout)

        # The intact streams first: their pictures tell a cut frame that still
        # decodes to them from one that turned into other data.
        intact_md5 = {}
        counts, by_kind, faults, other_data = {}, {}, [], 0
        order = [i for i, c in enumerate(cases) if c[1] == 'intact'] + \
                [i for i, c in enumerate(cases) if c[1] != 'intact']
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            for stage in (order[:len(streams)], order[len(streams):]):
                for index, path, (result, err, md5) in pool.map(run, stage):
                    name, kind, data, cut = cases[index]
                    if kind == 'intact':
                        intact_md5[name] = md5
                    counts[result] = counts.get(result, 0) + 1
                    by_kind.setdefault(kind, {}).setdefault(result, 0)
                    by_kind[kind][result] += 1
                    ran_out = result == 'decoded' and (cut >= CUT_ALWAYS or (cut >= 2 and md5 == intact_md5[name]))
                    if result == 'decoded' and cut >= 2 and not ran_out:
                        other_data += 1
                    bad = result in ('crash', 'hang', 'other') or ran_out or (kind == 'intact' and result != 'decoded')
                    if bad:
                        why = 'exit 0 with a frame cut by %d bytes' % cut if result == 'decoded' else result
                        faults.append('%s %s (v%05d): %s %s' % (name, kind, index, why, err.strip()[-400:]))
                        if args.keep:
                            os.makedirs(args.keep, exist_ok=True)
                            shutil.copy(path, args.keep)
                    os.remove(path)

        print('streams: %d, variants: %d (plus %d intact)' %
              (len(streams), len(cases) - len(streams), len(streams)))
        print('clean error: %d, decoded: %d, crash: %d, hang: %d, other exit: %d' %
              (counts.get('error', 0), counts.get('decoded', 0), counts.get('crash', 0), counts.get('hang', 0),
               counts.get('other', 0)))
        for kind in sorted(by_kind):
            print('  %-13s %s' % (kind, ', '.join('%s %d' % kv for kv in sorted(by_kind[kind].items()))))
        print('frames cut by 2..%d bytes that decoded to other pictures: %d' % (CUT_ALWAYS - 1, other_data))
        for f in faults:
            print('FAULT ' + f)
        print('damage_sweep: %s' % ('FAILED' if faults else 'passed'))
        return 1 if faults else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
