#!/usr/bin/env bash
# Encodes a fixed matrix of settings on every clip of a media folder and
# prints one MD5 per stream, so that a change that must not alter the output
# can be checked by comparing two runs line by line:
#   scripts/stream_lock.sh ../shared/media > before.txt
#   ... change, rebuild ...
#   scripts/stream_lock.sh ../shared/media > after.txt && diff before.txt after.txt
# Matrix per clip: --cpu-used 0, 4, 8 in Q, VBR and CBR mode; at --cpu-used 4
# also 10-bit coding, lossless, tiles, quantizer matrices, screen content,
# and a 4:4:4 copy of 8-bit 4:2:0 clips (chroma doubled by repetition).
# Usage: scripts/stream_lock.sh [media_dir]
#   LOCK_LIMIT0  frames per clip at --cpu-used 0 (default 2)
#   LOCK_LIMIT   frames per clip otherwise (default 10; 0 = whole clip)
#   LOCK_JOBS    parallel encodes (default: number of processors)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
media="${1:-$root/tests/data}"
build="${ZEB_BUILD_DIR:-$root/build}"
enc="$build/zebenc"
[ -x "$enc" ] || { echo "build first: cmake -S . -B build && cmake --build build -j" >&2; exit 1; }
limit0="${LOCK_LIMIT0:-2}"
limit="${LOCK_LIMIT:-10}"
jobs="${LOCK_JOBS:-$(nproc)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One line per stream: name, clip, options.
jobs_file="$work/jobs"
: > "$jobs_file"
for clip in "$media"/*.y4m; do
  name="$(basename "$clip" .y4m)"
  header="$(head -c 200 "$clip" | head -n 1)"
  w="$(sed -E 's/.* W([0-9]+).*/\1/' <<<"$header")"
  h="$(sed -E 's/.* H([0-9]+).*/\1/' <<<"$header")"
  target=$(( w * h * 30 / 1000 ))
  [ "$target" -lt 50 ] && target=50
  for speed in 0 4 8; do
    lim="$limit"; [ "$speed" = 0 ] && lim="$limit0"
    base="--passes=1 --cpu-used=$speed --limit=$lim"
    echo "$name.cpu$speed.q $clip $base --end-usage=q --cq-level=32" >> "$jobs_file"
    echo "$name.cpu$speed.vbr $clip $base --end-usage=vbr --target-bitrate=$target" >> "$jobs_file"
    echo "$name.cpu$speed.cbr $clip $base --end-usage=cbr --target-bitrate=$target" >> "$jobs_file"
  done
  base="--passes=1 --cpu-used=4 --limit=$limit --end-usage=q --cq-level=32"
  echo "$name.cpu4.lossless $clip --passes=1 --cpu-used=4 --limit=$limit --lossless=1" >> "$jobs_file"
  echo "$name.cpu4.tiles $clip $base --tile-columns=1 --tile-rows=1" >> "$jobs_file"
  echo "$name.cpu4.qm $clip $base --enable-qm=1" >> "$jobs_file"
  echo "$name.cpu4.screen $clip $base --tune-content=screen" >> "$jobs_file"
  if ! grep -q ' C[0-9a-z]*p1[02]' <<<"$header"; then
    echo "$name.cpu4.bd10 $clip $base --bit-depth=10" >> "$jobs_file"
  fi
  # 4:4:4 copy of 8-bit 4:2:0 clips.
  if ! grep -qE ' C(422|444|440)| C[0-9a-z]*p1[02]' <<<"$header" && command -v python3 >/dev/null; then
    python3 - "$clip" "$work/$name.444.y4m" "$limit" <<'PY'
import sys
src, dst, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(src, 'rb').read()
end = data.index(b'\n')
fields = data[:end].split(b' ')
w = int([f for f in fields if f.startswith(b'W')][0][1:])
h = int([f for f in fields if f.startswith(b'H')][0][1:])
fields = [f for f in fields if not f.startswith(b'C')] + [b'C444']
out = [b' '.join(fields) + b'\n']
cw, ch = (w + 1) // 2, (h + 1) // 2
pos, n = end + 1, 0
while pos < len(data) and (limit == 0 or n < limit):
    pos = data.index(b'\n', pos) + 1
    y = data[pos:pos + w * h]; pos += w * h
    out.append(b'FRAME\n' + y)
    for _ in range(2):
        p = data[pos:pos + cw * ch]; pos += cw * ch
        rows = []
        for r in range(h):
            row = p[(r // 2) * cw:(r // 2) * cw + cw]
            rows.append(bytes(row[c // 2] for c in range(w)))
        out.append(b''.join(rows))
    n += 1
open(dst, 'wb').write(b''.join(out))
PY
    echo "$name.cpu4.444 $work/$name.444.y4m $base" >> "$jobs_file"
  fi
done

run_one() {
  local name="$1" clip="$2"; shift 2
  local out="$work/$name.ivf"
  if "$enc" "$@" -q -o "$out" "$clip" > "$work/$name.log" 2>&1; then
    echo "$(md5sum < "$out" | cut -d' ' -f1) $name"
  else
    echo "encode-failed $name"
  fi
}
export -f run_one
export enc work
xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' _ < "$jobs_file" | sort -k2
