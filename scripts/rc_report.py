#!/usr/bin/env python3
"""Rate-control report: runs zebenc with --rate-log and prints, per encode,
the per-frame table (kind, q-index and range, target, size, buffer level)
and the figures that tell whether the rate control lands: bitrate against
the target, the spread of inter-frame sizes against their targets, the
buffer level over time, dropped frames and q-indices outside the range.

  scripts/rc_report.py [--zebenc PATH] [--table] [--jobs N] CLIP -- ARGS...
  scripts/rc_report.py --log FILE --fps F     (a saved --rate-log output)

--frames N encodes N frames of the clip played forwards and backwards in
turn (a longer stream without scene cuts, for landing over many groups).

ARGS are zebenc options (without -o and the input); --rate-log, -q, --ivf
and an output path are added. The build directory defaults to
$ZEB_BUILD_DIR or build/.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

LINE = re.compile(r"^rate (.*)$")


def parse_log(text):
    frames = []
    for line in text.splitlines():
        m = LINE.match(line.strip())
        if not m:
            continue
        rec = {}
        for field in m.group(1).split():
            k, _, v = field.partition("=")
            rec[k] = v if k == "type" else int(v)
        frames.append(rec)
    return frames


def y4m_rate(path):
    with open(path, "rb") as f:
        header = f.readline().decode("ascii", "replace").split()
    for tok in header:
        if tok.startswith("F") and ":" in tok:
            n, d = tok[1:].split(":")
            return int(n) / int(d)
    return 30.0


def frame_bytes(header):
    """Bytes of one picture of a Y4M stream header."""
    fields = header.decode("ascii", "replace").split()
    w = int(next(f[1:] for f in fields if f.startswith("W")))
    h = int(next(f[1:] for f in fields if f.startswith("H")))
    c = next((f[1:] for f in fields if f.startswith("C")), "420")
    sample = 2 if "p1" in c else 1
    cw, ch = ((w + 1) // 2, (h + 1) // 2) if c.startswith("420") else \
        ((w + 1) // 2, h) if c.startswith("422") else (w, h)
    mono = c.startswith("mono")
    return (w * h + (0 if mono else 2 * cw * ch)) * sample


def ping_pong(src, dst, count):
    """Writes count frames of src, forwards then backwards and so on."""
    with open(src, "rb") as f:
        data = f.read()
    end = data.index(b"\n") + 1
    header, size, frames, pos = data[:end], frame_bytes(data[:end]), [], end
    while pos < len(data):
        body = data.index(b"\n", pos) + 1
        frames.append(data[pos:body + size])
        pos = body + size
    order = list(range(len(frames))) + list(range(len(frames) - 2, 0, -1))
    with open(dst, "wb") as f:
        f.write(header)
        for i in range(count):
            f.write(frames[order[i % len(order)]])


def percentiles(values):
    if not values:
        return "-"
    s = sorted(values)
    return "min %d median %d max %d" % (s[0], int(statistics.median(s)), s[-1])


def summarize(frames, fps, target_kbps=None, label="", table=False, q_range=None):
    out = []
    if table:
        out.append("%5s %-8s %4s %9s %4s %9s %9s %7s %12s" %
                   ("frame", "type", "q", "range", "rec", "target", "size", "size/t", "buffer"))
        for r in frames:
            ratio = "%.2f" % (r["size"] / r["target"]) if r["target"] > 0 else "-"
            rng = "%d..%d" % (r["floor"], r["ceiling"]) if r["q"] >= 0 else "-"
            out.append("%5d %-8s %4d %9s %4d %9d %9d %7s %12d" %
                       (r["frame"], r["type"], r["q"], rng, r["recodes"], r["target"], r["size"], ratio,
                        r["buffer"]))
    shown = [r for r in frames if r["shown"]]
    bits = sum(r["size"] for r in frames)
    seconds = len(shown) / fps if fps else 0
    kbps = bits / seconds / 1000 if seconds else 0
    head = "%s: %d frames (%d shown, %d dropped), %d bytes, %.1f kbit/s" % (
        label, len(frames), len(shown), sum(r["type"] == "dropped" for r in frames), bits // 8, kbps)
    if target_kbps:
        head += " against %d (%+.1f%%)" % (target_kbps, 100.0 * (kbps - target_kbps) / target_kbps)
    out.append(head)
    coded = [r for r in frames if r["type"] != "dropped"]
    targets = sum(r["target"] for r in coded)
    if targets:
        out.append("  all frames against their own targets: %.2f" % (bits / targets))
    if len(shown) > 1 and coded and coded[0]["type"] == "key":
        rest = bits - coded[0]["size"]
        rest_kbps = rest / ((len(shown) - 1) / fps) / 1000
        line = "  after the first key frame: %.1f kbit/s" % rest_kbps
        if target_kbps:
            line += " (%+.1f%%)" % (100.0 * (rest_kbps - target_kbps) / target_kbps)
        out.append(line)
    inter = [r for r in coded if r["type"] == "inter"]
    if inter:
        out.append("  inter sizes: %s bits; targets: %s bits" %
                   (percentiles([r["size"] for r in inter]), percentiles([r["target"] for r in inter])))
        ratios = [r["size"] / r["target"] for r in inter if r["target"] > 0]
        if ratios:
            s = sorted(ratios)
            out.append("  inter size/target: min %.2f median %.2f max %.2f" % (s[0], statistics.median(s), s[-1]))
    for kind in ("key", "golden", "altref", "overlay"):
        ks = [r for r in coded if r["type"] == kind]
        if ks:
            out.append("  %s: %d, sizes %s bits, targets %s bits" % (
                kind, len(ks), percentiles([r["size"] for r in ks]), percentiles([r["target"] for r in ks])))
    if frames:
        levels = [r["buffer"] for r in frames]
        opt = frames[0]["optimal"]
        step = max(1, len(frames) // 10)
        trace = " ".join("%d:%.0f%%" % (r["frame"], 100.0 * r["buffer"] / opt if opt else 0)
                         for r in frames[::step])
        out.append("  buffer (bits): min %d end %d max %d, optimal %d, size %d" % (
            min(levels), levels[-1], max(levels), opt, frames[0]["max"]))
        out.append("  buffer over time (frame:%% of optimal): %s" % trace)
    qs = [r["q"] for r in coded]
    if qs:
        out.append("  q-index: min %d max %d" % (min(qs), max(qs)))
        bad = [r for r in coded if not (0 <= r["q"] <= 255) or r["q"] < r["floor"] or r["q"] > r["ceiling"]]
        if q_range:
            bad += [r for r in coded if not (q_range[0] <= r["q"] <= q_range[1])]
        if bad:
            out.append("  OUT OF RANGE: frames %s" % sorted({r["frame"] for r in bad}))
    return "\n".join(out), kbps


def qindex_of(quantizer):
    # The 0..63 quantizer scale onto q-indices, as the encoder maps it.
    return 0 if quantizer <= 0 else 255 if quantizer >= 63 else quantizer * 4


def option_value(args, name, default=None):
    for a in args:
        if a.startswith("--%s=" % name):
            return a.split("=", 1)[1]
    return default


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--zebenc", default=None)
    ap.add_argument("--table", action="store_true", help="print the per-frame table")
    ap.add_argument("--log", help="summarise a saved --rate-log output instead of encoding")
    ap.add_argument("--fps", type=float, default=None)
    ap.add_argument("--target", type=int, default=None, help="kbit/s, for --log")
    ap.add_argument("--frames", type=int, default=0, help="ping-pong the clip to this many frames")
    ap.add_argument("clip", nargs="?")
    ap.add_argument("args", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    if a.log:
        with open(a.log) as f:
            frames = parse_log(f.read())
        text, _ = summarize(frames, a.fps or 30.0, a.target, os.path.basename(a.log), a.table)
        print(text)
        return 0
    if not a.clip:
        ap.error("a clip or --log is needed")
    args = [x for x in a.args if x != "--"]
    build = os.environ.get("ZEB_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
    zebenc = a.zebenc or os.path.join(build, "zebenc")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.ivf")
        clip = a.clip
        if a.frames:
            clip = os.path.join(tmp, "long.y4m")
            ping_pong(a.clip, clip, a.frames)
        cmd = [zebenc, "-q", "--ivf", "--rate-log", "-o", out] + args + [clip]
        p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    frames = parse_log(p.stderr)
    errors = [l for l in p.stderr.splitlines() if l and not l.startswith("rate ")]
    fps = a.fps or y4m_rate(a.clip)
    target = option_value(args, "target-bitrate")
    q_range = (qindex_of(int(option_value(args, "min-q", 0))), qindex_of(int(option_value(args, "max-q", 63))))
    label = "%s%s %s" % (os.path.basename(a.clip), " x%d frames" % a.frames if a.frames else "", " ".join(args))
    text, _ = summarize(frames, fps, int(target) if target else 256, label, a.table, q_range)
    print(text)
    if p.returncode != 0 or errors:
        print("  EXIT %d: %s" % (p.returncode, " | ".join(errors[:3])))
    return 0 if p.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
