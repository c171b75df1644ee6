#!/usr/bin/env bash
# Builds a seed corpus for decoder_fuzz from streams of the current encoder:
# a few frames of every clip of a media folder (whatever their depth and
# sampling) coded in fixed quality, CBR, 10-bit, lossless, with tiles, with
# quantizer matrices and as screen content (palettes), each written in both
# fuzzer modes, plus flat pictures at the largest sizes the decoder takes.
# Usage: tests/fuzz/make_seeds.sh corpus_dir [media_dir]
#   ZEB_BUILD_DIR  build with zebenc (default build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:?usage: $0 corpus_dir [media_dir]}"
media="${2:-$root/tests/data}"
enc="${ZEB_BUILD_DIR:-$root/build}/zebenc"
[ -x "$enc" ] || { echo "build zebenc first" >&2; exit 1; }
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# IVF frames -> fuzz input: mode byte, then each frame behind a 2-byte
# little-endian length (frames too long for the framing are left out).
to_seed() {
  python3 - "$1" "$2" "$3" <<'PY'
import struct, sys
src, dst, mode = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(src, 'rb').read()
pos = struct.unpack('<H', data[6:8])[0]
out = bytearray([mode])
while pos + 12 <= len(data):
    size = struct.unpack('<I', data[pos:pos + 4])[0]
    frame = data[pos + 12:pos + 12 + size]
    pos += 12 + size
    if len(frame) <= 0xFFFF:
        out += struct.pack('<H', len(frame)) + frame
open(dst, 'wb').write(bytes(out))
PY
}

n=0
emit() {
  local name="$1"; shift
  if "$enc" --passes=1 -q -y --ivf -o "$work/$name.ivf" "$@" > /dev/null 2>&1; then
    to_seed "$work/$name.ivf" "$out/$name.m0" 0
    to_seed "$work/$name.ivf" "$out/$name.m1" 1
    n=$((n + 1))
  else
    echo "encode failed: $name" >&2
  fi
}

for clip in "$media"/*.y4m; do
  c="$(basename "$clip" .y4m)"
  base=(--limit=3 --cpu-used=4 "$clip")
  emit "$c.q" --end-usage=q --cq-level=40 "${base[@]}"
  emit "$c.cbr" --end-usage=cbr --target-bitrate=300 "${base[@]}"
  emit "$c.bd10" --end-usage=q --cq-level=30 --bit-depth=10 "${base[@]}"
  emit "$c.lossless" --lossless=1 "${base[@]}"
  emit "$c.tiles" --end-usage=q --cq-level=30 --tile-columns=1 --tile-rows=1 "${base[@]}"
  emit "$c.qm" --end-usage=q --cq-level=30 --enable-qm=1 "${base[@]}"
  emit "$c.screen" --end-usage=q --cq-level=20 --tune-content=screen "${base[@]}"
done

# Flat pictures at the largest area and the widest size (raw 4:2:0 zeros),
# and a 4:4:4 one, coded as coarsely as possible.
for size in 7680x4320 16384x2025; do
  w="${size%x*}"; h="${size#*x}"
  head -c $((w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2))) /dev/zero > "$work/flat.yuv"
  emit "flat$size" --limit=1 --cpu-used=8 --end-usage=q --cq-level=63 -w "$w" -h "$h" --i420 "$work/flat.yuv"
done
head -c $((1920 * 1080 * 3)) /dev/zero > "$work/flat444.yuv"
emit "flat444_1920x1080" --limit=1 --cpu-used=8 --end-usage=q --cq-level=63 -w 1920 -h 1080 --i444 "$work/flat444.yuv"

echo "$n streams, $(ls "$out" | wc -l) seeds in $out"
