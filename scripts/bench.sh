#!/usr/bin/env bash
# Encodes every clip of a media folder at a few speed and quality settings
# and prints one table: clip, settings, kbit/s, PSNR (Y and overall),
# encode fps with the in-loop filter stage's share of the encode time
# (searches included), decode fps with the filter stage's share of the
# decode time, and decode fps of the same stream with the filters left out.
# Usage: scripts/bench.sh [media_dir] [extra zebenc options]
#   BENCH_SPEEDS     --cpu-used values (default "0 4 8")
#   BENCH_CQ_LEVELS  --cq-level values of the fixed-quality runs (default "20 40")
#   BENCH_LAGS       --lag-in-frames values (default "0 25"; 25 codes alt-refs)
#   BENCH_VBR        also a VBR run per speed and lag at about a bit per luma
#                    sample and second (default 1; 0 = none)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
media="${1:-$root/../shared/media}"
shift || true
extra=("$@")
build="${ZEB_BUILD_DIR:-$root/build}"
enc="$build/zebenc"
dec="$build/zebdec"
if [ ! -x "$enc" ] || [ ! -x "$dec" ]; then
  echo "build first: cmake -S . -B build && cmake --build build -j" >&2
  exit 1
fi
speeds=(${BENCH_SPEEDS:-0 4 8})
levels=(${BENCH_CQ_LEVELS:-20 40})
lags=(${BENCH_LAGS:-0 25})
vbr="${BENCH_VBR:-1}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

printf '%-24s %-22s %10s %8s %8s %9s %6s %9s %6s %9s\n' clip settings kbit/s PSNR-Y PSNR enc-fps filt% \
  dec-fps filt% dec-nolf
for clip in "$media"/*.y4m; do
  name="$(basename "$clip" .y4m)"
  fps="$(head -c 200 "$clip" | tr ' ' '\n' | sed -n 's/^F\([0-9]*\):\([0-9]*\).*/\1 \2/p' | head -n1)"
  read -r fnum fden <<< "${fps:-30 1}"
  header="$(head -c 200 "$clip" | head -n 1)"
  w="$(sed -E 's/.* W([0-9]+).*/\1/' <<<"$header")"
  h="$(sed -E 's/.* H([0-9]+).*/\1/' <<<"$header")"
  target=$(( w * h * fnum / fden / 1000 ))
  [ "$target" -lt 50 ] && target=50
  for speed in "${speeds[@]}"; do
    for lag in "${lags[@]}"; do
      runs=()
      for cq in "${levels[@]}"; do runs+=("q$cq"); done
      [ "$vbr" != 0 ] && runs+=("vbr$target")
      for run in "${runs[@]}"; do
        case "$run" in
          q*) rc_args=(--end-usage=q --cq-level="${run#q}") ;;
          vbr*) rc_args=(--end-usage=vbr --target-bitrate="${run#vbr}") ;;
        esac
        settings="cpu$speed $run lag$lag"
        out="$work/$name.ivf"
        log="$work/enc.log"
        if ! "$enc" --passes=1 "${rc_args[@]}" --cpu-used="$speed" --lag-in-frames="$lag" --psnr -v \
            "${extra[@]}" -o "$out" "$clip" 2> "$log"; then
          printf '%-24s %-22s encode failed\n' "$name" "$settings"
          continue
        fi
        frames="$(tr '\r' '\n' < "$log" | sed -n 's/.*frame *\([0-9]*\)\/\([0-9]*\).*/\2/p' | tail -n1)"
        efps="$(tr '\r' '\n' < "$log" | sed -n 's/.*(\([0-9.]*\) fps).*/\1/p' | tail -n1)"
        psnr="$(sed -n 's/^Stream 0 PSNR (Overall\/Avg\/Y\/U\/V) \([0-9.]*\) [0-9.]* \([0-9.]*\).*/\1 \2/p' "$log" | tail -n1)"
        read -r p_all p_y <<< "${psnr:-0 0}"
        bytes="$(stat -c %s "$out")"
        kbps="$(awk -v b="$bytes" -v n="${frames:-1}" -v fn="$fnum" -v fd="$fden" \
          'BEGIN { if (n < 1) n = 1; printf "%.1f", (b - 32 - 12 * n) * 8 / 1000 / (n * fd / fn) }')"
        # "filter stage: <us> us of <us> us (<share>%)" on both sides.
        eshare="$(sed -n 's/^Stream 0 filter stage: .* (\([0-9.]*\)%).*/\1/p' "$log" | tail -n1)"
        dlog="$("$dec" -v --md5 "$out" 2>&1 >/dev/null | tr '\r' '\n')"
        dfps="$(sed -n 's/.*(\([0-9.]*\) fps).*/\1/p' <<<"$dlog" | tail -n1)"
        dshare="$(sed -n 's/^Filter stage: .* (\([0-9.]*\)%).*/\1/p' <<<"$dlog" | tail -n1)"
        nfps="$("$dec" --skip-loop-filter --md5 "$out" 2>&1 >/dev/null | tr '\r' '\n' |
          sed -n 's/.*(\([0-9.]*\) fps).*/\1/p' | tail -n1)"
        printf '%-24s %-22s %10s %8s %8s %9s %6s %9s %6s %9s\n' "$name" "$settings" "$kbps" "$p_y" "$p_all" \
          "${efps:-?}" "${eshare:-?}" "${dfps:-?}" "${dshare:-?}" "${nfps:-?}"
      done
    done
  done
done
