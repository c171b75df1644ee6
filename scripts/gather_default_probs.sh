#!/usr/bin/env bash
# Rebuilds the default probability tables (entropy/default_probs.cc) from
# symbol statistics of real streams: encodes every clip of a media folder at
# several speeds and quality levels with backward adaptation on (so the
# decoder gathers counts), sums the decoder's per-frame symbol counts and
# hands them to scripts/gen_default_probs.py.
# Usage: scripts/gather_default_probs.sh [media_dir]   (then rebuild and run the tests)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
media="${1:-$root/../shared/media}"
build="${ZEB_BUILD_DIR:-$root/build}"
cmake --build "$build" -j "$(nproc)" --target zebenc symbol_counts >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

levels=(${GATHER_CQ_LEVELS:-8 20 32 44 56})
speeds=(${GATHER_SPEEDS:-1 4})
limit="${GATHER_LIMIT:-10}"
stats=()
for clip in "$media"/*.y4m; do
  name="$(basename "$clip" .y4m)"
  for speed in "${speeds[@]}"; do
    for cq in "${levels[@]}"; do
      out="$work/${name}_s${speed}_q${cq}.ivf"
      "$build/zebenc" --passes=1 --frame-parallel=0 --end-usage=q --cq-level="$cq" --cpu-used="$speed" \
        --limit="$limit" -q -o "$out" "$clip" 2>/dev/null
      "$build/tools/symbol_counts" "$out" > "$out.counts"
      stats+=(--stats "$out.counts")
    done
  done
  echo "counted $name" >&2
done
python3 "$root/scripts/gen_default_probs.py" "${stats[@]}" -o "$root/entropy/default_probs.cc"
echo "wrote entropy/default_probs.cc from $(( ${#stats[@]} / 2 )) streams" >&2
