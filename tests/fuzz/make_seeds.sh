#!/usr/bin/env bash
# Builds a seed corpus for decoder_fuzz from streams of the current encoder:
# a few frames of every clip of a media folder (whatever their depth and
# sampling) coded in fixed quality, CBR, 10-bit, lossless, with tiles, with
# quantizer matrices and as screen content (palettes); inter streams of
# small synthetic clips (synth_y4m.py) with lag, hidden alt-refs and their
# overlays, shown stored frames, compound references, tiles and tile
# groups, 10 and 12 bits, 4:2:2 and 4:4:4, error resilience, frame-parallel
# coding, CBR with dropped frames, adaptive quantization, delta-q, resized
# key frames, a slow speed and each in-loop filter alone; flat pictures at
# the largest sizes the decoder takes (every stream in both fuzzer modes);
# and the streams of tools/maker_seeds (tests/fuzz/maker_seeds.cc) with
# what the encoder does not code.
# Usage: tests/fuzz/make_seeds.sh corpus_dir [media_dir]
#   ZEB_BUILD_DIR  build with zebenc and tools/maker_seeds (default build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:?usage: $0 corpus_dir [media_dir]}"
media="${2:-$root/tests/data}"
build="${ZEB_BUILD_DIR:-$root/build}"
enc="$build/zebenc"
[ -x "$enc" ] || { echo "build zebenc first" >&2; exit 1; }
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# IVF frames -> fuzz input: mode byte, then each frame behind a 2-byte
# little-endian length (frames too long for the framing are left out).
# With a fourth argument "K:S,K:S...", a frame that only shows stored slot S
# (with the frame id of the frame the slot holds) follows packet K (counted
# from 1; 0 puts it at the end).
to_seed() {
  python3 - "$@" <<'PY'
import struct, sys
src, dst, mode = sys.argv[1], sys.argv[2], int(sys.argv[3])
shows = [tuple(int(v) for v in kv.split(':')) for kv in sys.argv[4].split(',')] if len(sys.argv) > 4 else []
data = open(src, 'rb').read()
pos = struct.unpack('<H', data[6:8])[0]
frames = []
while pos + 12 <= len(data):
    size = struct.unpack('<I', data[pos:pos + 4])[0]
    frames.append(data[pos + 12:pos + 12 + size])
    pos += 12 + size

class Bits:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def get(self, n=1):
        v = 0
        for _ in range(n):
            byte = self.data[self.pos >> 3] if self.pos >> 3 < len(self.data) else 0
            v = v << 1 | (byte >> (7 - (self.pos & 7))) & 1
            self.pos += 1
        return v


def frames_of(packet):
    # A superframe index leads the packet when its first byte is 110xxxxx.
    if packet[0] & 0xE0 != 0xC0:
        return [packet]
    count, size_bytes = (packet[0] & 7) + 1, ((packet[0] >> 3) & 3) + 1
    pos, out = 1, []
    start = 1 + (count - 1) * size_bytes + 1
    for _ in range(count - 1):
        size = int.from_bytes(packet[pos:pos + size_bytes], 'little') + 1
        out.append(packet[start:start + size])
        pos, start = pos + size_bytes, start + size
    return out + [packet[start:]]


state = {'profile': 0, 'id_bits': 0, 'slot_ids': [0] * 8}


def track(frame):
    """Follows the slots' frame ids through the header fields before the
    refresh mask (key and inter frames; the encoder codes no intra-only)."""
    b = Bits(frame)
    b.get(2)
    profile = b.get() + 2 * b.get()
    if profile == 3:
        profile += b.get()
    if b.get():
        return
    is_inter, is_shown = b.get(), b.get()
    if is_inter and not is_shown and b.get():
        sys.exit('intra-only frames are not followed')
    resilient = b.get()
    if not is_inter:
        state['profile'] = profile
        state['id_bits'] = b.get(4) + 7 if b.get() else 0
        b.get(4) if state['id_bits'] else None
    frame_id = b.get(state['id_bits']) if state['id_bits'] else 0
    if not is_inter:
        refresh = 0xFF
    else:
        if not resilient and b.get():
            b.get()
        refresh = b.get(8)
    for s in range(8):
        if refresh >> s & 1:
            state['slot_ids'][s] = frame_id


def shown_stored(slot):
    p = state['profile']
    bits = [1, 0, p & 1, p >> 1 & 1] + ([0] if p == 3 else []) + [1] + [slot >> k & 1 for k in (2, 1, 0)]
    n = state['id_bits']
    bits += [state['slot_ids'][slot] >> k & 1 for k in range(n - 1, -1, -1)]
    bits += [0] * (-len(bits) % 8)
    return bytes(int(''.join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


packets = []
for k, packet in enumerate(frames, 1):
    packets.append(packet)
    for frame in frames_of(packet):
        track(frame)
    packets += [shown_stored(s) for at, s in shows if at == k]
packets += [shown_stored(s) for at, s in shows if at == 0]
out = bytearray([mode])
for frame in packets:
    if len(frame) <= 0xFFFF:
        out += struct.pack('<H', len(frame)) + frame
open(dst, 'wb').write(bytes(out))
PY
}

n=0
# emit NAME [SHOWS] -- encoder options...
emit() {
  local name="$1" shows=""; shift
  if [ "$1" != "--" ]; then shows="$1"; shift; fi
  shift
  if "$enc" --passes=1 -q -y --ivf -o "$work/$name.ivf" "$@" > /dev/null 2>&1; then
    to_seed "$work/$name.ivf" "$out/$name.m0" 0 $shows
    to_seed "$work/$name.ivf" "$out/$name.m1" 1 $shows
    n=$((n + 1))
  else
    echo "encode failed: $name" >&2
  fi
}

for clip in "$media"/*.y4m; do
  c="$(basename "$clip" .y4m)"
  base=(--limit=3 --cpu-used=4 "$clip")
  emit "$c.q" -- --end-usage=q --cq-level=40 "${base[@]}"
  emit "$c.cbr" -- --end-usage=cbr --target-bitrate=300 "${base[@]}"
  emit "$c.bd10" -- --end-usage=q --cq-level=30 --bit-depth=10 "${base[@]}"
  emit "$c.lossless" -- --lossless=1 "${base[@]}"
  emit "$c.tiles" -- --end-usage=q --cq-level=30 --tile-columns=1 --tile-rows=1 "${base[@]}"
  emit "$c.qm" -- --end-usage=q --cq-level=30 --enable-qm=1 "${base[@]}"
  emit "$c.screen" -- --end-usage=q --cq-level=20 --tune-content=screen "${base[@]}"
done

# Inter streams of synthetic clips with motion: a handful of small frames
# each, coded with the frame context adapting backwards (frame-parallel
# coding off) unless the stream is about frame-parallel coding.
synth() { python3 "$root/tests/fuzz/synth_y4m.py" "$work/$1.y4m" "${@:2}"; }
synth pan 64 48 16
synth noisy 64 48 10 420 8 20
synth pan10 64 64 8 420 10
synth pan12 64 48 6 420 12
synth pan444 64 48 6 444 8
synth pan444_10 64 48 6 444 10
synth pan422_10 64 48 6 422 10
synth wide 456 128 3
synth tall 64 256 3
inter=(--cpu-used=4 --end-usage=q --cq-level=40 --frame-parallel=0)
clip() { echo "$work/$1.y4m"; }
# Lag: a hidden alt-ref in the second packet, inter frames on it, its overlay.
emit inter.lag -- "${inter[@]}" --limit=16 --lag-in-frames=16 --auto-alt-ref=1 "$(clip pan)"
# The same with shown stored frames: the alt-ref slot right after it is
# coded, two other slots at the end.
emit inter.lag_stored 2:6,0:0,0:7 -- "${inter[@]}" --limit=16 --lag-in-frames=16 --auto-alt-ref=1 "$(clip pan)"
# Fresh noise in every frame: blocks average two references.
emit inter.compound -- "${inter[@]}" --cq-level=45 --limit=10 "$(clip noisy)"
emit inter.tiles -- "${inter[@]}" --cq-level=60 --limit=3 --tile-columns=1 --tile-rows=1 "$(clip wide)"
emit inter.tile_groups -- "${inter[@]}" --cq-level=60 --limit=3 --tile-columns=1 --tile-rows=1 --num-tile-groups=3 \
  "$(clip wide)"
emit inter.tile_rows -- "${inter[@]}" --limit=3 --tile-rows=2 --tile-loopfilter=0 "$(clip tall)"
emit inter.bd10 -- "${inter[@]}" --limit=8 --bit-depth=10 "$(clip pan10)"
emit inter.bd12 -- "${inter[@]}" --limit=6 --bit-depth=12 "$(clip pan12)"
emit inter.yuv444 -- "${inter[@]}" --limit=6 "$(clip pan444)"
emit inter.yuv444_10 -- "${inter[@]}" --limit=6 --bit-depth=10 "$(clip pan444_10)"
emit inter.yuv422_10 -- "${inter[@]}" --limit=6 --bit-depth=10 "$(clip pan422_10)"
emit inter.error_resilient -- "${inter[@]}" --limit=6 --error-resilient=1 "$(clip pan)"
emit inter.frame_parallel -- "${inter[@]}" --limit=6 --frame-parallel=1 "$(clip pan)"
# Four of the ten frames are dropped.
emit inter.cbr_drop -- "${inter[@]}" --limit=10 --end-usage=cbr --target-bitrate=20 --drop-frame=60 "$(clip pan)"
emit inter.cyclic_aq -- "${inter[@]}" --limit=6 --end-usage=cbr --target-bitrate=60 --aq-mode=3 "$(clip pan)"
emit inter.deltaq -- "${inter[@]}" --limit=6 --deltaq-mode=2 "$(clip pan)"
emit inter.resize -- "${inter[@]}" --limit=6 --resize-mode=2 "$(clip pan)"
# A slow speed: rectangular inter blocks and transform trees.
emit inter.slow -- "${inter[@]}" --cpu-used=1 --limit=4 "$(clip pan)"
# Each in-loop filter alone in inter frames (the others coded as off).
emit inter.deblock -- "${inter[@]}" --limit=6 --loop-filters-off=6 "$(clip pan)"
emit inter.cdef -- "${inter[@]}" --limit=6 --loop-filters-off=5 "$(clip pan)"
emit inter.restoration -- "${inter[@]}" --limit=6 --loop-filters-off=3 "$(clip pan)"

# Flat pictures at the largest area and the widest size (raw 4:2:0 zeros),
# and a 4:4:4 one, coded as coarsely as possible.
for size in 7680x4320 16384x2025; do
  w="${size%x*}"; h="${size#*x}"
  head -c $((w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2))) /dev/zero > "$work/flat.yuv"
  emit "flat$size" -- --limit=1 --cpu-used=8 --end-usage=q --cq-level=63 -w "$w" -h "$h" --i420 "$work/flat.yuv"
done
head -c $((1920 * 1080 * 3)) /dev/zero > "$work/flat444.yuv"
emit "flat444_1920x1080" -- --limit=1 --cpu-used=8 --end-usage=q --cq-level=63 -w 1920 -h 1080 --i444 "$work/flat444.yuv"

# What the encoder does not code (intra-only frames, predicted segment maps,
# 4:4:0, refused tools...) from the test stream maker.
if [ -x "$build/tools/maker_seeds" ]; then
  "$build/tools/maker_seeds" "$out" > /dev/null || echo "maker seeds failed" >&2
else
  echo "no $build/tools/maker_seeds: maker seeds left out" >&2
fi

echo "$n streams, $(ls "$out" | wc -l) seeds in $out"
